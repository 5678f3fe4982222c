/*
 * Sorts connection errors into those that mean the peer left and the rest, by comparing with codes
 * from Asio, Beast and Asio's SSL layer.
 */
#include "core/http/peer_gone.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace tidewren::http {

bool peer_went_away(const boost::system::error_code& ec) {
    namespace asio = boost::asio;
    return ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

}  // namespace tidewren::http
