/*
 * Answers without reading: the TLS overload checks its own buffers before asking the socket, and a
 * failed socket query counts as not readable.
 */
#include "core/util/readable.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace tidewren::util {

bool readable_now(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto available = socket.available(ec);
    return !ec && available > 0;
}

bool readable_now(TlsStream& stream) {
    return stream.has_buffered_input() || readable_now(stream.next_layer());
}

}  // namespace tidewren::util
