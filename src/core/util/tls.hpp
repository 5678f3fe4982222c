#pragma once
// What both ends of a TLS connection read off the session once the handshake is done.

#include <openssl/ssl.h>

#include <optional>
#include <vector>

namespace tidewren::util {

/// The DER bytes of the certificate the other end presented; nothing when it presented
/// none or it cannot be encoded.
std::optional<std::vector<unsigned char>> peer_certificate_der(SSL* ssl);

}  // namespace tidewren::util
