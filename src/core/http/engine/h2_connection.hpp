#pragma once
// HTTP/2 on one established connection whose peer opened with the client connection
// preface (prior knowledge: no ALPN is ever offered), over plain TCP or TLS alike.

#include "core/http/engine/message.hpp"
#include "core/http/engine/watchdog.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/util/memory_stream.hpp"
#include "core/util/tls_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace tidewren::http::engine {

/// Serves an HTTP/2 connection until the peer closes it, it fails, or `stop` fires.
/// `initial` holds bytes already read from the connection (at least the 24-byte preface
/// sniffed by the caller), fed to the session first. Each request runs `handler` as a
/// coroutine of its own on the caller's executor, which is serial (its loop, or a
/// strand), so the streams of a connection are served concurrently; a handler
/// whose stream is reset, or whose connection ends, is cancelled. When `stop` fires the
/// peer gets a GOAWAY and the connection is closed. On return the connection is shut down
/// both ways; the caller closes it.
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
boost::asio::awaitable<boost::system::error_code> serve_http2(util::TlsStream& stream, std::string initial,
                                                              Handler handler, runtime::CancellationToken stop,
                                                              Watchdog* watchdog = nullptr);
/// A connection from bytes alone, for the fuzz targets.
boost::asio::awaitable<boost::system::error_code> serve_http2(util::MemoryStream& stream, std::string initial,
                                                              Handler handler, runtime::CancellationToken stop,
                                                              Watchdog* watchdog = nullptr);

}  // namespace tidewren::http::engine
