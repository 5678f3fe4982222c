#include "core/util/readable.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace tidewren::util {

bool readable_now(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto available = socket.available(ec);
    return !ec && available > 0;
}

bool readable_now(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
    SSL* ssl = stream.native_handle();
    return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 || readable_now(stream.next_layer());
}

}  // namespace tidewren::util
