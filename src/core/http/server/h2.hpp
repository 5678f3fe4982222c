#pragma once
// HTTP/2 on one established connection whose peer opened with the client connection
// preface (prior knowledge: no ALPN is ever offered), over plain TCP or TLS alike.

#include "core/http/server/message.hpp"
#include "core/http/server/watchdog.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/util/memory_stream.hpp"
#include "core/util/tls_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tidewren::http::server {

/// The request-body bytes one stream may send ahead of its handler (the
/// SETTINGS_INITIAL_WINDOW_SIZE we announce). Credit is given back only as the handler
/// takes chunks, so a slow handler holds its peer back instead of filling memory.
inline constexpr std::uint32_t http2_stream_receive_window = 4U << 20;

/// The request-body bytes all streams of one connection together may send ahead of
/// their handlers: room for a few uploads at full speed.
inline constexpr std::uint32_t http2_connection_receive_window = 8U << 20;

/// Serves an HTTP/2 connection until the peer closes it, it fails, or `stop` fires.
/// `initial` holds bytes already read from the connection (at least the 24-byte preface
/// sniffed by the caller), fed to the session first. Each request runs `handler` as a
/// coroutine of its own on the connection's strand, so the streams of a connection are
/// served concurrently; a handler whose stream is reset, or whose connection ends, is
/// cancelled. When `stop` fires the peer gets a GOAWAY and the connection is closed.
/// On return the connection is shut down both ways; the caller closes it.
/// Returns an error only when serving failed (a broken or hostile peer, an I/O error);
/// a clean close by the peer (EOF, GOAWAY), `stop`, or cancellation of the caller is
/// success.
/// With `watchdog`, its limits apply: a connection without an open stream for keep-alive
/// gets a GOAWAY and is closed, a stream whose body stalls is reset, and the watchdog is
/// kept told whether the connection is idle (it is otherwise not armed: the caller's race
/// on its expiry only ends the connection when the server needs its place). An answer
/// given before its request body ended is followed by a reset of the stream (NO_ERROR),
/// so the peer stops sending it.
boost::asio::awaitable<boost::system::error_code> serve_http2(boost::asio::ip::tcp::socket& stream,
                                                              std::string initial, Handler handler,
                                                              runtime::CancellationToken stop,
                                                              Watchdog* watchdog = nullptr);
boost::asio::awaitable<boost::system::error_code> serve_http2(
    util::TlsStream& stream, std::string initial, Handler handler,
    runtime::CancellationToken stop, Watchdog* watchdog = nullptr);
/// A connection from bytes alone, for the fuzz targets.
boost::asio::awaitable<boost::system::error_code> serve_http2(util::MemoryStream& stream, std::string initial,
                                                              Handler handler, runtime::CancellationToken stop,
                                                              Watchdog* watchdog = nullptr);

namespace detail {

/// Test hook for flow control: the most request-body bytes any one stream has held
/// received but not yet taken by its handler, since the process started.
std::size_t peak_unconsumed_body_bytes();

}  // namespace detail

}  // namespace tidewren::http::server
