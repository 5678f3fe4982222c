#pragma once
// Serving HTTP on an established connection: HTTP/2 when the peer opens with the client
// connection preface, HTTP/1.1 otherwise (no ALPN is ever offered).

#include "core/http/engine/message.hpp"
#include "core/http/engine/watchdog.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/util/tls_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace tidewren::http::engine {

/// The first bytes of every HTTP/2 connection.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// Reads until the bytes either are the HTTP/2 preface or cannot become it, then serves
/// the connection with the engine they name (serve_http2 or serve_http1, with
/// `answers_at_once` for HTTP/1.1) until it ends. A peer that leaves before sending
/// anything is success. Returns what the engine returned.
boost::asio::awaitable<boost::system::error_code> serve_http(boost::asio::ip::tcp::socket& stream, Handler handler,
                                                             runtime::CancellationToken stop, Watchdog& watchdog,
                                                             AnswersAtOnce answers_at_once);
boost::asio::awaitable<boost::system::error_code> serve_http(util::TlsStream& stream, Handler handler,
                                                             runtime::CancellationToken stop, Watchdog& watchdog,
                                                             AnswersAtOnce answers_at_once);

}  // namespace tidewren::http::engine
