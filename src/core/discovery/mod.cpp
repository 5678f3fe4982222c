/*
 * Turns heard multicast announcements into stored device records. start_discovery wires it up: the
 * multicast tasks feed a channel, discovery_loop reads it, and an answer coroutine per admitted
 * event registers with the peer through register_in_time, then writes to the store. AnswerSlots
 * decides whether an event is answered now, kept waiting or dropped; waiting events come back
 * through answer_waiting, which runs beside the loop and ends with it. The context is shared
 * read-only between these coroutines, and a slot travels with its event into the answer.
 */
#include "core/discovery/mod.hpp"

#include "core/http/client/v2.hpp"
#include "core/log/log.hpp"
#include "core/runtime/race.hpp"
#include "core/util/interface.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <atomic>

namespace tidewren::discovery {

namespace asio = boost::asio;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::discovery");
    return instance;
}

// "{protocol}://{address}:{port}", how log lines name the peer an answer goes to.
std::string base_address(const AnswerTarget& target) {
    return fmt::format("{}://{}:{}", model::to_text(target.protocol), target.address, target.port);
}

AnswerTarget answer_target(const multicast::MulticastEvent& event) {
    // The address comes from where the message was received from, while port and protocol are what
    // the message claims. An announcement can thus choose the port it is answered on, but not
    // direct the answer to another address.
    return AnswerTarget{util::scoped_address_text(event.source.address()), event.message.port,
                        event.message.protocol};
}

// The numbers in the text are the configured bounds, not live counts: with answers_per_address at
// 2, a third answer to one address reads "already 2 answers to ... under way".
std::string refusal_reason(Admission admission, const DiscoveryContext& context, const AnswerTarget& target) {
    switch (admission) {
        case Admission::target_busy:
            return "already answering it";
        case Admission::address_busy:
            return fmt::format("already {} answers to {} under way", context.answers_per_address, target.address);
        case Admission::all_busy:
            return fmt::format("already {} answers under way", context.answers);
        case Admission::fingerprint_busy:
            return fmt::format("already {} answers to its fingerprint under way", context.answers_per_fingerprint);
        case Admission::suspects_busy:
            return fmt::format("already {} answers under way to devices that did not answer", context.suspect_answers);
        // Nothing was refused, so the text is empty; discovery_loop does not ask in this case.
        case Admission::admitted:
            break;
    }
    return {};
}

}  // namespace

// Address, port and protocol come from the target that was actually called, and the fingerprint
// from the caller; the peer's own answer supplies the descriptive fields.
DeviceRecord device_record(const model::RegisterResponseDtoV2& info, std::string fingerprint,
                           const http::client::v2::CallTarget& target) {
    DeviceRecord record;
    record.alias = info.alias;
    record.version = info.version;
    record.device_model = info.device_model;
    record.device_type = info.device_type;
    record.download = info.download;
    record.fingerprint = std::move(fingerprint);
    record.address = target.host;
    record.port = target.port;
    record.protocol = target.protocol;
    return record;
}

// A timer and the request run side by side: the timer fires a token the request listens to, and a
// flag remembers that it was the timer, so that the failure can be reported as a missing answer.
asio::awaitable<http::client::ClientResult<http::client::v2::RegisterResult>> register_in_time(
    http::client::PeerClient client, http::client::v2::CallTarget target, model::RegisterDtoV2 own,
    std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> connect_timeout) {
    // The register request gives up when the peer has not answered in time.
    const auto executor = co_await asio::this_coro::executor;
    runtime::CancellationToken give_up;
    auto timer = std::make_shared<asio::steady_timer>(executor, timeout);
    // Shared with the timer's handler, which can still run after this coroutine has returned and
    // its frame is gone.
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([give_up, timed_out](boost::system::error_code ec) {
        // The wait was cancelled because the request ended first, so there is nothing to give up.
        if (ec)
            return;
        // Set before the token fires: the request may resume as soon as it does, and the check
        // below must then already see the flag.
        timed_out->store(true);
        give_up.cancel();
    });
    std::optional<runtime::CancellationToken> cancel(give_up);
    // Connecting never gets longer than the whole request: a connect bound of 3 s under a timeout
    // of 2 s becomes 2 s.
    if (connect_timeout)
        connect_timeout = std::min(*connect_timeout, timeout);
    auto registered = co_await http::client::v2::register_device(std::move(client), std::move(target), std::move(own),
                                                                 std::move(cancel), connect_timeout);
    timer->cancel();
    // An answer that arrived counts even if the timer fired at the same moment, and a failure
    // before the timeout keeps its own error. Just a failure after the timer fired is replaced
    // below.
    if (registered || !timed_out->load())
        co_return std::move(registered);
    // The count is in milliseconds, so the default of 10 s reads "no answer within 10000 ms".
    co_return http::client::ClientError::Other{{http::client::Errc::no_answer, std::to_string(timeout.count())}};
}

namespace {

AnswerBounds bounds_of(const DiscoveryContext& context) {
    AnswerBounds bounds;
    bounds.per_address = context.answers_per_address;
    bounds.per_fingerprint = context.answers_per_fingerprint;
    bounds.overall = context.answers;
    bounds.suspects = context.suspect_answers;
    return bounds;
}

// Fires `token` however the loop that holds it ends.
struct FireOnExit {
    runtime::CancellationToken token;
    // Runs on a normal return, on an exception and when a suspended coroutine's frame is
    // destroyed. A copy of this struct would fire the token at its own end, so it is kept in place
    // and the token alone is handed out.
    ~FireOnExit() { token.cancel(); }
};

// Answers the announcements that waited, each time an answer gives its slot back, until
// `ended` fires (the discovery loop is over: nothing more comes to wait).
asio::awaitable<void> answer_waiting(std::shared_ptr<const DiscoveryContext> context, AnswerSlots slots,
                                     runtime::TaskGroup answers, runtime::CancellationToken ended) {
    using namespace runtime;  // the race operator
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        const auto woke = co_await (slots.freed().ready() || ended.cancelled());
        if (woke.index() == 1)
            co_return;
        // The signal is taken before the waiting events are fetched. In the opposite order, a slot
        // freed between the two steps would lose its signal, and an event could wait on although
        // there is room.
        slots.freed().try_take();
        for (auto& admitted : slots.next()) {
            // The payload must be exactly the type discovery_loop wrapped in its offer; another
            // type makes this cast throw std::bad_any_cast.
            auto event = std::any_cast<multicast::MulticastEvent>(std::move(admitted.payload));
            answers.spawn(executor, "answer", answer(context, std::move(event), std::move(admitted.slot)));
        }
    }
}

}  // namespace

asio::awaitable<void> discovery_loop(std::shared_ptr<multicast::MulticastEventChannel> events,
                                     std::shared_ptr<const DiscoveryContext> context, runtime::TaskGroup answers) {
    const auto executor = co_await asio::this_coro::executor;
    AnswerSlots slots(bounds_of(*context));
    const FireOnExit ended{runtime::CancellationToken()};
    // This task joins the same group as the answers, so a join on that group completes only after
    // `ended` has fired.
    answers.spawn(executor, "waiting answers", answer_waiting(context, slots, answers, ended.token));
    for (;;) {
        auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
        // A closed channel shows up as an error code, since as_tuple keeps it from being thrown;
        // an empty event marks the end of the stream.
        if (ec || !event)
            co_return;
        const auto target = answer_target(*event);
        // A reference into the event, valid for use only until the event is moved into its answer
        // below.
        const auto& fingerprint = event->message.fingerprint;
        const AnswerRequest request{target, fingerprint, context->store->get_device(fingerprint).has_value()};
        // The offer gets a copy, because the event itself is still needed here, for the log lines
        // or for an immediate answer.
        auto claim = slots.offer(request, std::any(*event));
        if (claim.admission != Admission::admitted) {
            // A flood of announcements is what this guards against: not worth more than DEBUG.
            if (claim.waiting)
                logger()->debug("Answering later {} ({}): {}", event->message.alias, base_address(target),
                                refusal_reason(claim.admission, *context, target));
            else
                logger()->debug("Not answering {} ({}): {}", event->message.alias, base_address(target),
                                refusal_reason(claim.admission, *context, target));
            // A waiting event now lives in the slots and is answered by answer_waiting; a refused
            // one is dropped here.
            continue;
        }
        answers.spawn(executor, "answer", answer(context, std::move(*event), std::move(claim.slot)));
    }
}

asio::awaitable<void> answer(std::shared_ptr<const DiscoveryContext> context, multicast::MulticastEvent event,
                             AnswerSlot slot) {
    const auto& message = event.message;
    const auto peer = answer_target(event);
    const auto& address = peer.address;
    const bool https = message.protocol == model::ProtocolType::https;

    std::optional<std::string> expected;
    // Over plain http there is no certificate to compare, so nothing is pinned.
    if (https)
        expected = message.fingerprint;
    const auto executor = co_await asio::this_coro::executor;
    // The expected fingerprint is fixed when a client is created, so every answer builds its own.
    auto client = http::client::PeerClient::create(executor, context->identity, std::move(expected));
    if (!client) {
        logger()->error("Could not create the client to answer {}: {}", address, client.error().message());
        co_return;
    }

    const http::client::v2::CallTarget target{message.protocol, address, message.port};
    auto own = context->announcement->get();
    // The target is copied, not moved, because the record below is built from it.
    auto registered = co_await register_in_time(std::move(*client), target, std::move(own), context->answer_timeout,
                                                context->answer_connect_timeout);
    // The connection is over: an announcement heard once the peer is recorded must find
    // the slot free again. A peer that did not answer is answered last for a while.
    slot.release(registered ? AnswerOutcome::answered : AnswerOutcome::failed);
    if (!registered) {
        logger()->debug("Could not register with announcing device {} ({}): {}", message.alias,
                        base_address(peer), registered.error().text());
        co_return;
    }

    const auto record = device_record(registered->info, message.fingerprint, target);
    // Over https the handshake pinned the announced fingerprint, and the certificate the
    // peer presented says so again; over http nothing proved the announcement.
    const bool proven = https && registered->fingerprint == message.fingerprint;
    // The time is when the answer came in, not when the announcement was heard. A refused sighting
    // is logged and not tried again.
    if (!context->store->upsert_device(record, std::chrono::system_clock::now(),
                                       proven ? Proof::proven : Proof::unproven))
        logger()->debug("Not recording {} ({}): an answer over http cannot displace a proven peer",
                        message.alias, base_address(peer));
}

namespace {

asio::awaitable<void> fire_when_ended(runtime::TaskGroup tasks, runtime::CancellationToken ended) {
    // The caller must run this outside the group it joins, or it would wait for itself.
    co_await tasks.join();
    ended.cancel();
}

}  // namespace

runtime::CancellationToken start_discovery(const asio::any_io_executor& executor,
                                           std::vector<multicast::MulticastSocket> sockets,
                                           std::shared_ptr<const DiscoveryContext> context,
                                           runtime::CancellationToken stop) {
    auto events =
        std::make_shared<multicast::MulticastEventChannel>(executor, multicast::multicast_event_capacity);
    runtime::CancellationToken finished;
    runtime::TaskGroup tasks("discovery");
    // Kept apart from the other group so that its end can be awaited alone: answers still under
    // way do not delay the returned token.
    runtime::TaskGroup multicast("multicast");
    // The loop gets its own group to spawn into, so answers and the loop are tasks of one group.
    tasks.spawn(executor, "discovery loop", discovery_loop(events, context, tasks));
    // Sockets and stop token are copied here because the announcer, spawned next, takes them by
    // move; swapping the two spawns would hand the supervisor moved-from values.
    multicast.spawn(executor, "multicast supervisor",
                    multicast::supervise(sockets, context->identity.fingerprint, events, stop));
    multicast.spawn(executor, "announcer", multicast::announce(std::move(sockets), context->announcement, std::move(stop)));
    tasks.spawn(executor, "multicast end", fire_when_ended(multicast, finished));
    // Returned at once, while the tasks run on; the watcher spawned above fires it later.
    return finished;
}

}  // namespace tidewren::discovery
