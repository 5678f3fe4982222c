#pragma once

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

/// Serves HTTP/1.1 on an established connection: requests one after another with
/// keep-alive, bodies with Content-Length or chunked, `initial` being bytes already read.
/// The requests are read by an H1Session and the answers written by h1_answer.hpp, both
/// socket-free; this moves their bytes, times the peer and runs the handlers.
/// A request whose peer goes away while its handler waits has its handler cancelled.
/// Returns an error only when serving failed (a malformed request is answered 400 first);
/// the peer closing between requests is success.
/// `watchdog`, when given, is armed before every wait on the peer with its limits: the
/// first head, keep-alive, a stalled body or a peer that does not take its answer; the
/// caller races its expiry. An answer given before its request body was read ends the
/// connection with a lingering close (see ConnectionLimits). The handler of a request
/// for which `answers_at_once` holds runs without a watch of the peer.
boost::asio::awaitable<boost::system::error_code> serve_http1(boost::asio::ip::tcp::socket& stream, std::string initial,
                                                              Handler handler, Watchdog* watchdog = nullptr,
                                                              AnswersAtOnce answers_at_once = {});
boost::asio::awaitable<boost::system::error_code> serve_http1(util::TlsStream& stream, std::string initial,
                                                              Handler handler, Watchdog* watchdog = nullptr,
                                                              AnswersAtOnce answers_at_once = {});
/// A connection from bytes alone, for the fuzz targets.
boost::asio::awaitable<boost::system::error_code> serve_http1(util::MemoryStream& stream, std::string initial,
                                                              Handler handler, Watchdog* watchdog = nullptr,
                                                              AnswersAtOnce answers_at_once = {});

}  // namespace tidewren::http::engine
