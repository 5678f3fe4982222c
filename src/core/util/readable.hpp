#pragma once
// Whether a connection has received bytes that a read would return without waiting.
// Readers that fill large blocks read on while this holds, and hand a block on when it
// is full or the connection has nothing more right now.

#include <boost/asio/ip/tcp.hpp>
#include "core/util/tls_stream.hpp"


namespace tidewren::util {

bool readable_now(boost::asio::ip::tcp::socket& socket);
/// Also counts what the TLS layer holds: decrypted bytes not yet taken and received
/// records not yet decrypted.
bool readable_now(TlsStream& stream);

}  // namespace tidewren::util
