#pragma once

#include "core/http/server/app_state.hpp"
#include "core/http/server/exchange.hpp"
#include "core/runtime/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>

namespace tidewren::http::server {

/// How long a stopping server lets a connection finish the exchange in progress: an
/// answer already decided (a refusal, say) still reaches the peer.
inline constexpr std::chrono::milliseconds connection_stop_grace{500};

/// Serves one accepted connection until the peer leaves, serving fails, `stop` fires
/// (at once when the connection is idle, else once it is or after connection_stop_grace)
/// or `watchdog` expires: the TLS handshake when `tls` is given, the client info, then the
/// engine (engine::serve_http) with the routes as its handler. Runs on the
/// loop `watchdog` was made with, and holds `entry`, its place in the server's table,
/// until it ends. Logs its own failures.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<boost::asio::ssl::context> tls, AppState state,
                                              runtime::CancellationToken stop, std::shared_ptr<Watchdog> watchdog,
                                              ConnectionTable::Entry entry);

}  // namespace tidewren::http::server
