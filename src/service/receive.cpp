#include "service/receive.hpp"

#include "core/http/server/errors.hpp"
#include "core/http/server/incoming.hpp"
#include "core/log/log.hpp"
#include "core/runtime/race.hpp"
#include "core/util/filename.hpp"
#include "core/util/interface.hpp"
#include "core/util/saturating.hpp"
#include "core/util/utf8.hpp"
#include "service/devices.hpp"
#include "service/files.hpp"
#include "service/receive_progress.hpp"
#include "service/errors.hpp"
#include "service/send.hpp"
#include "service/stop_notice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace tidewren::service {

namespace asio = boost::asio;
namespace server = http::server;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::service");
    return instance;
}

constexpr std::string_view fallback_file_name = "received.bin";

// What "receive_request" shows of a file's preview at most: a text sent with "send" whole.
constexpr std::size_t max_preview_bytes = max_text_bytes;

// A text (a "text/plain" file that carries its text as preview) is kept as a ".txt" file
// whatever its name says, so that opening it shows the text.
std::string kept_file_name(std::string name, const model::FileDto& file) {
    if (file.file_type != "text/plain" || !file.preview)
        return name;
    const auto dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    for (auto& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".txt")
        name += ".txt";
    return name;
}

namespace incoming = server::incoming;

// The name a file of `session_id` is stored under, as its last upload began.
std::string stored_name(ServiceState& state, const std::string& session_id, const std::string& file_id) {
    std::lock_guard lock(state.sessions.mutex);
    const auto it = state.sessions.value.find(session_id);
    if (it == state.sessions.value.end())
        return std::string(fallback_file_name);
    const auto name = it->second.names.find(file_id);
    return name == it->second.names.end() ? std::string(fallback_file_name) : name->second;
}

// Removes the staged files whose removal failed before, as far as the inbox lets them go.
asio::awaitable<void> sweep_inbox(std::shared_ptr<ServiceState> state) {
    const auto removed = co_await files::sweep(*state->file_pool, state->inbox);
    if (removed > 0)
        logger()->info("Removed {} partial file(s) that could not be removed before", removed);
}

// A staged file that is not placed goes; when it cannot, it is kept for the next sweep and
// `error` says so, the one time it is reported.
asio::awaitable<void> remove_staged(std::shared_ptr<ServiceState> state, files::StagedFile staged, std::string& error) {
    auto left = co_await files::remove_or_keep(*state->file_pool, state->inbox, std::move(staged));
    if (!left)
        co_return;
    logger()->warn("{}", *left);
    error += "; " + *left;
}

// Carries out the machine's actions that need nothing but the service: answers to the
// waiting requests, the front end's events, the sessions' ends. The file work (staging,
// placing, discarding) is done by whoever holds the file, and never reaches here.
asio::awaitable<void> carry_out(std::shared_ptr<ServiceState> state, incoming::Actions actions) {
    for (auto& action : actions) {
        if (auto* answer = std::get_if<incoming::AnswerOffer>(&action)) {
            auto pending = state->receiving.pending.extract(answer->id);
            if (pending.empty())
                continue;
            if (!answer->accepted) {
                pending.mapped().responder.send(std::nullopt);
                continue;
            }
            {
                std::lock_guard lock(state->sessions.mutex);
                IncomingSession session;
                session.sender = std::move(pending.mapped().sender);
                state->sessions.value.insert_or_assign(answer->id, std::move(session));
            }
            if (pending.mapped().responder.send(std::move(answer->accepted)))
                continue;
            // The request ended before the answer reached it (the sender cancelled or
            // went away): the accept never took effect.
            auto lost = state->receiving.machine.feed(incoming::AnswerLost{answer->id});
            co_await carry_out(state, std::move(lost));
        } else if (auto* done = std::get_if<incoming::FileDone>(&action)) {
            state->outbox->emit(control::event::ReceiveFileDone{done->id, stored_name(*state, done->id, done->file_id),
                                                                std::move(done->path), std::move(done->error)});
        } else if (auto* closed = std::get_if<incoming::OfferClosed>(&action)) {
            state->receiving.pending.erase(closed->id);
            {
                std::lock_guard lock(state->sessions.mutex);
                state->sessions.value.erase(closed->id);
            }
            state->outbox->emit(control::event::ReceiveRequestClosed{closed->id});
        } else if (auto* ended = std::get_if<incoming::Ended>(&action)) {
            {
                std::lock_guard lock(state->sessions.mutex);
                state->sessions.value.erase(ended->id);
            }
            // What could not be removed before goes now if it can, and the inbox, if empty,
            // before the end is reported, so that a front end reading it finds the
            // download directory as it stays.
            co_await sweep_inbox(state);
            co_await files::remove_if_empty(*state->file_pool, state->inbox);
            state->outbox->emit(control::event::ReceiveEnd{
                ended->id, ended->cancelled ? control::event::EndReason::cancelled : control::event::EndReason::finished,
                ended->received, ended->failed});
        }
    }
}

// What the server's writer left of the placement it ran for the service, from its last
// pool job (TargetPath::place): read once the server reported the success, which comes
// after that job.
struct EarlyPlacement {
    std::optional<files::Placed> placed;
};

// The placement the server's writer runs itself: the same move as the service's own,
// answered as `placed` would be.
std::function<server::FileResult()> placement_for(std::shared_ptr<EarlyPlacement> early, const files::StagedFile& staged,
                                    const files::Directory& download, const std::string& name,
                                    const std::vector<std::string>& folders,
                                    std::shared_ptr<files::NameNumbers> numbers,
                                    std::shared_ptr<files::SessionFolders> made) {
    return [early = std::move(early), staged, download, name, folders, numbers = std::move(numbers),
            made = std::move(made)] {
        if (folders.empty())
            early->placed.emplace(files::place(staged, download, name, numbers.get()));
        else
            early->placed.emplace(files::place_in_folders(staged, download, folders, name, *made));
        const auto& where = *early->placed;
        if (where)
            return server::FileResult();
        return server::FileResult(boost::system::in_place_error, util::Error(where.error().cause));
    };
}

template <class T>
bool has_action(const incoming::Actions& actions) {
    return std::any_of(actions.begin(), actions.end(), [](const auto& a) { return std::holds_alternative<T>(a); });
}

// One upload of a received file, from its staging to its end: it waits for the server's
// result, tells the machine, and does what that calls for with the staged file. It runs
// on the event loop's strand, as everything that touches the machine does.
asio::awaitable<void> finish_file(std::shared_ptr<ServiceState> state, std::string session_id, std::string file_id,
                                  std::uint8_t attempt, std::string name, std::vector<std::string> folders,
                                  files::StagedFile staged, std::shared_ptr<files::NameNumbers> numbers,
                                  std::shared_ptr<files::SessionFolders> made,
                                  runtime::OneshotReceiver<server::FileResult> result,
                                  runtime::OneshotSender<server::FileResult> placed,
                                  std::shared_ptr<EarlyPlacement> early,
                                  std::optional<std::list<FollowedUpload>::iterator> followed) {
    {
        // The upload is over once its result is in, however that wait ends.
        struct Unfollow {
            ServiceState& state;
            std::optional<std::list<FollowedUpload>::iterator>& upload;
            ~Unfollow() {
                if (upload)
                    unfollow_receive_progress(state, *upload);
            }
        } unfollow{*state, followed};
        co_await result.ready();
    }
    auto received = co_await result.receive();
    server::FileResult outcome = received ? std::move(*received) : server::FileResult(Errc::upload_aborted);
    incoming::UploadEnds ends{session_id, file_id, attempt, server::FileOutcome::success, {}, {}};
    if (!outcome) {
        const bool mismatch = outcome.error().code == server::Errc::checksum_mismatch;
        ends.outcome = mismatch ? server::FileOutcome::checksum_mismatch : server::FileOutcome::failure;
        ends.error = outcome.error().message();
    }
    // A complete upload goes into the download directory, durably, before the server is
    // told it may answer the sender and before it is reported; anything else removes the
    // staged file, whatever the machine makes of it (always a Discard).
    if (!outcome)
        co_await remove_staged(state, std::move(staged), ends.error);
    auto actions = state->receiving.machine.feed(std::move(ends));
    if (has_action<incoming::Place>(actions)) {
        incoming::Placed done{session_id, file_id, std::nullopt, {}, true};
        const bool placed_early = outcome && early->placed.has_value();
        if (!placed_early && !placed.is_connected()) {
            // The server no longer waits to answer the sender: the file is not kept.
            done.error = util::Error(Errc::upload_aborted).message();
            co_await remove_staged(state, std::move(staged), done.error);
        } else {
            // A move that fails removes the staged file, or leaves it when that fails too.
            const auto kept = staged;
            std::optional<files::Placed> placement;
            if (placed_early)
                placement = std::move(early->placed);
            else if (folders.empty())
                placement.emplace(co_await files::place(*state->file_pool, std::move(staged),
                                                        state->inbox->download(), name, std::move(numbers)));
            else
                placement.emplace(co_await files::place_in_folders(*state->file_pool, std::move(staged),
                                                                 state->inbox->download(), std::move(folders), name,
                                                                 std::move(made)));
            auto& where = *placement;
            if (where) {
                done.path = util::to_valid_utf8(where->string());
                // A file the writer placed is answered by the server from that placement.
                done.answered = placed.send(server::FileResult()) || placed_early;
                if (!done.answered)
                    done.error = util::Error(Errc::upload_aborted).message();
            } else {
                done.error = where.error().error.message();
                placed.send(server::FileResult(boost::system::in_place_error, util::Error(where.error().cause)));
                co_await remove_staged(state, kept, done.error);
            }
        }
        actions = state->receiving.machine.feed(std::move(done));
    }
    co_await carry_out(state, std::move(actions));
}

void on_register(ServiceState& state, server::Register& event) {
    const auto& info = event.info;
    if (info.fingerprint == state.identity.fingerprint)
        return;
    discovery::DeviceRecord record;
    record.alias = info.alias;
    record.version = info.version;
    record.fingerprint = info.fingerprint;
    record.address = event.address.text();
    record.port = info.port;
    record.protocol = info.protocol;
    record.device_model = info.device_model;
    record.device_type = info.device_type;
    record.download = info.download;
    const auto proof = event.proven ? discovery::Proof::proven : discovery::Proof::unproven;
    // Recorded first: a register without a certificate that the store turns away because
    // the device proved its fingerprint must not hide or show that device either.
    if (!state.store->upsert_device(record, std::chrono::system_clock::now(), proof)) {
        logger()->debug("Ignoring register from {}: without a certificate it cannot displace a proven device",
                        record.address);
        return;
    }
    std::lock_guard lock(state.hidden.mutex);
    if (info.port == 0)
        state.hidden.value[info.fingerprint] = std::chrono::system_clock::now();
    else
        state.hidden.value.erase(info.fingerprint);
}

void on_transfer_request(ServiceState& state, server::TransferRequest& event) {
    control::event::ReceiveRequest request;
    request.session_id = event.session_id;
    // Only what the handshake proved names the sender: the fingerprint in its info is its word.
    const bool trusted = event.fingerprint && state.trusted && state.trusted->contains(*event.fingerprint);
    request.sender = control::event::Sender{event.info.alias, event.info.device_model,
                                            util::address_text(event.address.ip), event.fingerprint, trusted};
    for (const auto& [id, file] : event.files) {
        std::optional<std::string> preview;
        if (file.preview)
            preview = file.preview->substr(0, util::utf8_prefix_length(*file.preview, max_preview_bytes));
        request.files.push_back(control::event::OfferedFile{file.id, file.file_name, file.size, std::move(preview)});
        request.total_size = util::saturating_add(request.total_size, file.size);
    }
    auto sender = sender_endpoint(event);
    const auto actions =
        state.receiving.machine.feed(incoming::Offer{event.session_id, event.address, std::move(event.files)});
    if (actions.empty())
        return;
    state.receiving.pending.insert_or_assign(event.session_id,
                                             PendingRequest{std::move(event.responder), std::move(sender)});
    state.outbox->emit(request);
}

// The handlers that touch the disk are coroutines the event loop awaits, so the events
// are still handled one after another in the order they came; each event lives in the
// loop until its handler is over.

// Stages an upload of an accepted session: the file is under way from here on, and its
// staged file is created, and open, before the server is told to write it. A file that
// cannot be staged fails at once.
asio::awaitable<void> on_file_request(std::shared_ptr<ServiceState> state, server::FileRequest& event) {
    auto begun = state->receiving.machine.feed(
        incoming::UploadBegins{event.session_id, event.file_id, {}, {}, event.attempt, event.file});
    if (!has_action<incoming::Reserve>(begun))
        co_return;  // not accepted: dropping the responder fails the upload
    const auto name = kept_file_name(received_file_name(event.file.file_name), event.file);
    std::shared_ptr<files::NameNumbers> staging;
    std::shared_ptr<files::NameNumbers> placing;
    std::shared_ptr<files::SessionFolders> made;
    {
        std::lock_guard lock(state->sessions.mutex);
        auto& session = state->sessions.value[event.session_id];
        session.names.insert_or_assign(event.file_id, name);
        staging = session.staging_numbers;
        placing = session.placing_numbers;
        made = session.folders;
    }
    // Staged flat in the inbox all the same: only the final placement keeps the folders.
    auto folders = state->keep_folders ? files::received_folders(event.file.file_name) : std::vector<std::string>();
    // What an earlier session could not remove goes before anything new is staged.
    co_await sweep_inbox(state);
    auto staged = co_await files::stage(*state->file_pool, state->inbox, name, std::move(staging));
    incoming::Staged made_file{event.session_id, event.file_id, event.attempt, std::nullopt};
    if (!staged) {
        logger()->warn("Could not stage {}: {}", name, staged.error().message());
        made_file.error = staged.error().message();
    }
    auto actions = state->receiving.machine.feed(std::move(made_file));
    co_await carry_out(state, std::move(actions));
    if (!staged)
        co_return;  // the responder is dropped on the way out: the server fails the upload

    auto [result_sender, result_receiver] = runtime::oneshot<server::FileResult>();
    auto [placed_sender, placed_receiver] = runtime::oneshot<server::FileResult>();
    server::TargetPath target{staged->file, staged->path(), std::move(result_sender), std::move(placed_receiver)};
    auto early = std::make_shared<EarlyPlacement>();
    target.place = placement_for(early, *staged, state->inbox->download(), name, folders, placing, made);
    auto loop = co_await asio::this_coro::executor;
    std::optional<std::list<FollowedUpload>::iterator> followed;
    if (state->receive_progress) {
        target.received = std::make_shared<std::atomic<std::uint64_t>>(0);
        followed = follow_receive_progress(
            state, loop, FollowedUpload{event.session_id, event.file_id, name, event.file.size, target.received});
    }
    state->tasks.spawn(loop, "received file",
                       finish_file(state, event.session_id, event.file_id, event.attempt, name, std::move(folders),
                                   std::move(*staged), std::move(placing), std::move(made), std::move(result_receiver),
                                   std::move(placed_sender), std::move(early), std::move(followed)));
    event.responder.send(std::move(target));
}

// The server's side ended an accepted session; the machine ends it once no file is under way.
asio::awaitable<void> on_session_ended(std::shared_ptr<ServiceState> state, const server::SessionEnded& event) {
    auto actions = state->receiving.machine.feed(incoming::PeerEnded{event.session_id, event.cancelled});
    {
        std::lock_guard lock(state->sessions.mutex);
        if (auto it = state->sessions.value.find(event.session_id); it != state->sessions.value.end())
            it->second.end = event.cancelled ? SessionEnd::cancelled : SessionEnd::finished;
    }
    co_await carry_out(state, std::move(actions));
}

// The request's handler ended without starting its session. Still waiting for the
// controller: the request is closed. Accepted already (the sender cancelled or went away
// between the accept and the session's start): the accepted session ends, cancelled.
asio::awaitable<void> on_request_closed(std::shared_ptr<ServiceState> state, const server::RequestClosed& event) {
    auto actions = state->receiving.machine.feed(incoming::RequestClosed{event.session_id});
    {
        std::lock_guard lock(state->sessions.mutex);
        if (auto it = state->sessions.value.find(event.session_id); it != state->sessions.value.end())
            it->second.end = SessionEnd::cancelled;
    }
    co_await carry_out(state, std::move(actions));
}

asio::awaitable<void> run_on_loop(std::shared_ptr<ServiceState> state, incoming::Event event) {
    auto actions = state->receiving.machine.feed(std::move(event));
    co_await carry_out(state, std::move(actions));
}

// Runs `event` through the machine on the event loop's strand, from wherever the front
// end's command came.
void post_to_loop(ServiceState& state, incoming::Event event) {
    std::optional<asio::any_io_executor> loop;
    {
        std::lock_guard lock(state.receiving.loop.mutex);
        loop = state.receiving.loop.executor;
    }
    // Without a loop there is no request to answer yet.
    if (!loop)
        return;
    auto shared = state.shared_from_this();
    shared->tasks.spawn(*loop, "front end's answer", run_on_loop(shared, std::move(event)));
}

}  // namespace

std::string received_file_name(std::string_view offered) {
    const auto pieces = files::offered_name_pieces(offered);
    auto name = util::sanitize_file_name(pieces.empty() ? std::string_view() : pieces.back());
    if (name.empty())
        return std::string(fallback_file_name);
    return name;
}

asio::awaitable<void> event_loop(std::shared_ptr<ServiceState> state,
                                 std::shared_ptr<server::ServerEventChannel> events) {
    const auto loop = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(state->receiving.loop.mutex);
        state->receiving.loop.executor = loop;
    }
    for (;;) {
        auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        if (auto* e = std::get_if<server::Register>(&event)) {
            on_register(*state, *e);
        } else if (auto* e = std::get_if<server::TransferRequest>(&event)) {
            on_transfer_request(*state, *e);
        } else if (auto* e = std::get_if<server::FileRequest>(&event)) {
            co_await on_file_request(state, *e);
        } else if (auto* e = std::get_if<server::SessionEnded>(&event)) {
            co_await on_session_ended(state, *e);
        } else if (auto* e = std::get_if<server::RequestClosed>(&event)) {
            co_await on_request_closed(state, *e);
        } else if (auto* e = std::get_if<server::PeerCancelled>(&event)) {
            peer_cancelled(*state, e->session_id, e->address);
        } else if (auto* e = std::get_if<server::ServerStopped>(&event)) {
            logger()->error("Tidewren server stopped: {}", e->error);
            state->outbox->emit(control::event::Error{fmt::format("Tidewren server stopped: {}", e->error)});
        }
    }
}

void accept(ServiceState& state, const std::string& session_id) { post_to_loop(state, incoming::Accept{session_id, {}, {}}); }

void decline(ServiceState& state, const std::string& session_id) { post_to_loop(state, incoming::Decline{session_id}); }

}  // namespace tidewren::service
