#pragma once
// The check a peer's server certificate must pass before this device talks to it.
// Peers present self-signed certificates, so no certificate authority vouches for them:
// instead the certificate must be sound (valid now, signed by its own key) and, when the
// peer announced a fingerprint, be exactly the certificate with that fingerprint. Chains
// and server names play no part.

#include "core/util/error.hpp"

#include <optional>
#include <span>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace tidewren::http::client {

/// The server-certificate verifier of a `PeerClient`'s TLS configuration. Immutable, so
/// one instance serves every connection of its client, from any thread. The TLS library
/// still checks the handshake signatures itself, with the key of the certificate this
/// verifier accepted.
class FingerprintVerifier {
public:
    /// Absent `expected_fingerprint`: any sound certificate is accepted.
    explicit FingerprintVerifier(std::optional<std::string> expected_fingerprint);

    const std::optional<std::string>& expected_fingerprint() const noexcept { return expected_fingerprint_; }

    /// Checks the end-entity certificate (DER) a server presented. On refusal yields the
    /// reason: `unreadable_server_certificate` (the parser's error) for bytes that are no
    /// certificate, `invalid_server_certificate` or `fingerprint_mismatch` ("expected {},
    /// got {}"; the last two also logged as warnings).
    util::Result<void> verify(std::span<const unsigned char> certificate_der) const;

    /// Makes `context` verify every server certificate with this verifier, a refusal
    /// aborting the handshake. The verifier must outlive `context`.
    void install(ssl_ctx_st* context) const;

    /// Where the handshakes of `ssl` leave the reason of a refusal, so that the failed
    /// call can report it; `reason` must outlive the connection. Without a place the
    /// reason is only logged.
    static void record_refusals_in(ssl_st* ssl, std::string* reason);

private:
    std::optional<std::string> expected_fingerprint_;
};

}  // namespace tidewren::http::client
