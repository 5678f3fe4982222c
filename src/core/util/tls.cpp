/*
 * Encodes the certificate borrowed from the session in two passes, first for its length, then for
 * its bytes.
 */
#include "core/util/tls.hpp"

#include <openssl/x509.h>

namespace tidewren::util {

std::optional<std::vector<unsigned char>> peer_certificate_der(SSL* ssl) {
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr)
        return std::nullopt;
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        return std::nullopt;
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    // i2d_X509 advances the pointer it is given, hence the separate variable.
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    return der;
}

}  // namespace tidewren::util
