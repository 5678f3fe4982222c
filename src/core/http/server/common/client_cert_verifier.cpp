/*
 * Sets up how a TLS server context asks for client certificates and judges them. The installer
 * runs once per context and registers a callback, which OpenSSL then calls during a handshake when
 * the client has sent a certificate. The callback re-encodes that certificate as DER and leaves
 * the verdict to the identity check.
 */
#include "core/http/server/common/client_cert_verifier.hpp"

#include "core/identity/certificate.hpp"
#include "core/log/log.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace tidewren::http::server::common {

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::http::server::common::client_cert_verifier");
    return instance;
}

// Replaces the TLS library's chain building: only the presented end-entity certificate
// counts, and it only has to be a sound self-signed certificate that is valid now.
int verify_client_certificate(X509_STORE_CTX* store, void*) {
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    if (certificate == nullptr) {
        logger()->warn("Client certificate verification failed: {}", "no certificate");
        // Returning 0 rejects the certificate; the error code set here is what OpenSSL records as
        // the verification result.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // With a null output, i2d_X509 only returns the encoded length, which sizes the buffer.
    const int length = i2d_X509(certificate, nullptr);
    std::vector<unsigned char> der(length > 0 ? static_cast<std::size_t>(length) : 0);
    // i2d_X509 advances the pointer it is given, so it gets a separate one.
    unsigned char* out = der.data();
    if (length <= 0 || i2d_X509(certificate, &out) != length) {
        logger()->warn("Client certificate verification failed: {}", "certificate cannot be encoded");
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    if (auto checked = identity::check_certificate(der, std::nullopt); !checked) {
        logger()->warn("Client certificate verification failed: {}", checked.error().message);
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

}  // namespace

util::Result<void> install_client_cert_verifier(SSL_CTX* context, std::string_view own_certificate_pem, bool mandatory) {
    // The BIO reads the caller's bytes in place without copying, so it must not outlive
    // `own_certificate_pem`.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(own_certificate_pem.data(), static_cast<int>(own_certificate_pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> own(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    if (!own)
        return Errc::invalid_certificate_pem;
    // The hint sent to clients: this device's own certificate is the only authority.
    if (SSL_CTX_add_client_CA(context, own.get()) != 1)
        return Errc::client_authorities_not_set;
    // With SSL_VERIFY_PEER alone, a client that sends no certificate still completes the
    // handshake; the extra flag makes that a failure.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | (mandatory ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    SSL_CTX_set_cert_verify_callback(context, verify_client_certificate, nullptr);
    return {};
}

}  // namespace tidewren::http::server::common
