#pragma once

#include "core/http/server/message.hpp"
#include "core/runtime/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace tidewren::http::server {

/// Serves HTTP/1.1 on an established connection: requests one after another with
/// keep-alive, bodies with Content-Length or chunked, `initial` being bytes already read.
/// A request whose peer goes away while its handler waits has its handler cancelled.
/// Returns an error only when serving failed (a malformed request is answered 400 first);
/// the peer closing between requests is success.
boost::asio::awaitable<boost::system::error_code> serve_http1(boost::asio::ip::tcp::socket& stream, std::string initial,
                                                              Handler handler);
boost::asio::awaitable<boost::system::error_code> serve_http1(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, std::string initial, Handler handler);

}  // namespace tidewren::http::server
