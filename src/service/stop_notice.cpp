/*
 * Tells the senders of sessions still being received that this device is stopping.
 * tell_senders_of_stop copies the running sessions out of the shared table, then races the cancel
 * calls, made one by one, against a timer. The calls use the endpoint that sender_endpoint built
 * from the sender's request, so a session without one is passed over. Failures end up in the log
 * only.
 */
#include "service/stop_notice.hpp"

#include "core/http/client/v2.hpp"
#include "core/log/log.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tidewren::service {

namespace asio = boost::asio;
namespace client = http::client;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::service::stop_notice");
    return instance;
}

// A session still coming in, and whom to tell.
struct RunningSession {
    std::string session_id;
    SenderEndpoint sender;
};

// Returns copies, so the sessions' mutex is released before the first network call suspends; the
// table may change meanwhile without touching this list.
std::vector<RunningSession> running_sessions(ServiceState& state) {
    std::vector<RunningSession> running;
    std::lock_guard lock(state.sessions.mutex);
    for (const auto& [id, session] : state.sessions.value)
        if (session.end == SessionEnd::running && session.sender)
            running.push_back(RunningSession{id, *session.sender});
    return running;
}

// One after another: the server holds one session at a time, so there is one sender at
// most, and the bound covers them all.
asio::awaitable<void> tell_each(std::shared_ptr<ServiceState> state, std::vector<RunningSession> sessions) {
    for (auto& session : sessions) {
        // Stays empty over plain http, where no certificate exists to compare with the
        // fingerprint.
        std::optional<std::string> expected;
        if (session.sender.target.protocol == model::ProtocolType::https)
            expected = session.sender.fingerprint;
        auto made = client::PeerClient::create(state->executor, state->identity, std::move(expected));
        if (!made) {
            logger()->warn("Not telling the sender of {} that this device stops: {}", session.session_id,
                           made.error().message());
            // A client that can't be made costs only this session its notice; the loop goes on to
            // the next.
            continue;
        }
        logger()->info("Telling the sender at {} that this device stops receiving {}", session.sender.target.host,
                       session.session_id);
        auto told = co_await client::v2::cancel(std::move(*made), session.sender.target, session.session_id);
        if (!told)
            logger()->warn("The sender of {} could not be told: {}", session.session_id, told.error().text());
    }
}

}  // namespace

std::optional<SenderEndpoint> sender_endpoint(const http::server::TransferRequest& request) {
    if (request.info.port == 0)
        return std::nullopt;
    SenderEndpoint sender;
    sender.target.protocol = request.info.protocol;
    sender.target.host = request.address.text();
    sender.target.port = request.info.port;
    // The certificate's fingerprint wins over the one stated in the offer, which is used only when
    // the request carries none.
    sender.fingerprint = request.fingerprint.value_or(request.info.fingerprint);
    return sender;
}

asio::awaitable<void> tell_senders_of_stop(std::shared_ptr<ServiceState> state) {
    using namespace runtime;  // the race operator
    auto sessions = running_sessions(*state);
    if (sessions.empty())
        co_return;
    // The timer spans the whole loop: with a bound of 1 s, a first sender that takes 0.9 s leaves
    // 0.1 s for the next. Index 1 means the timer ended first.
    auto told = co_await (tell_each(state, std::move(sessions)) || sleep_for(stop_notice_bound));
    if (told.index() == 1)
        logger()->warn("Stopping without waiting longer for the senders' answers");
}

}  // namespace tidewren::service
