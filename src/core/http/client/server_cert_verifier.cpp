#include "core/http/client/server_cert_verifier.hpp"

#include "core/http/client/errors.hpp"
#include "core/identity/certificate.hpp"
#include "core/log/log.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace tidewren::http::client {

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::http::client::server_cert_verifier");
    return instance;
}

// The SSL ex_data slot holding a connection's refusal reason. Asio keeps its own verify
// callback in the app data slot, so this one is separate.
int refusal_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::vector<unsigned char> der_of(X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_X509(certificate, &out) != length)
        return {};
    return der;
}

// Replaces the TLS library's chain building and name checks: only the end-entity
// certificate counts.
int verify_server_certificate(X509_STORE_CTX* store, void* arg) {
    const auto* verifier = static_cast<const FingerprintVerifier*>(arg);
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    const auto der = certificate != nullptr ? der_of(certificate) : std::vector<unsigned char>{};
    auto verdict = verifier->verify(der);
    if (verdict)
        return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
        if (auto* reason = static_cast<std::string*>(SSL_get_ex_data(ssl, refusal_index())))
            *reason = verdict.error().message();
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

}  // namespace

FingerprintVerifier::FingerprintVerifier(std::optional<std::string> expected_fingerprint)
    : expected_fingerprint_(std::move(expected_fingerprint)) {}

util::Result<void> FingerprintVerifier::verify(
    std::span<const unsigned char> certificate_der) const {
    if (auto checked = identity::check_certificate(certificate_der, std::nullopt); !checked) {
        // Bytes that are no certificate are refused with the parser's word alone.
        if (checked.error().kind == identity::ErrorKind::invalid_certificate)
            return util::Error(Errc::unreadable_server_certificate, checked.error().message);
        util::Error reason(Errc::invalid_server_certificate, checked.error().message);
        logger()->warn("{}", reason.message());
        return reason;
    }
    if (!expected_fingerprint_)
        return {};
    auto actual = identity::compute_fingerprint(certificate_der);
    // Exact text: a fingerprint announced in lower case matches nothing.
    if (actual == *expected_fingerprint_)
        return {};
    util::Error reason(Errc::fingerprint_mismatch, "expected " + *expected_fingerprint_ + ", got " + actual);
    logger()->warn("{}", reason.message());
    return reason;
}

void FingerprintVerifier::install(ssl_ctx_st* context) const {
    // A client verifies nothing unless told to; a refusal must end the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verify_server_certificate, const_cast<FingerprintVerifier*>(this));
}

void FingerprintVerifier::record_refusals_in(ssl_st* ssl, std::string* reason) {
    SSL_set_ex_data(ssl, refusal_index(), reason);
}

}  // namespace tidewren::http::client
