#pragma once
// The receiving side stopping: before its server goes, the service tells the sender of
// each accepted session still under way that the session is over, through the sender's
// own cancel endpoint (the receiver's cancel). The sender then ends its transfer as
// cancelled, instead of seeing only a connection that broke.

#include "core/http/server/events.hpp"
#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace tidewren::service {

/// How long a stopping service spends telling its senders, all of them together.
inline constexpr std::chrono::seconds stop_notice_bound{1};

/// Where the sender of `request` is told that its session is over: its address as it
/// connected (with the scope of a link-local one), the port and protocol of its own
/// server as its offer states them, pinned to the fingerprint its client certificate
/// proved (or, without one, the one it claims). Nothing when the offer names no server
/// (port 0, as a browser's does).
std::optional<SenderEndpoint> sender_endpoint(const http::server::TransferRequest& request);

/// Calls the cancel endpoint of the sender of every accepted session still running,
/// with the session's id, and waits for the answers, `stop_notice_bound` at most in all.
/// Failures are logged only: stopping goes on whatever the senders do.
boost::asio::awaitable<void> tell_senders_of_stop(std::shared_ptr<ServiceState> state);

}  // namespace tidewren::service
