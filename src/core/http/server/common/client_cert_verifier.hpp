#pragma once
// The TLS server's check of client certificates: always requested, mandatory only when
// the web share is disabled, and accepted when well formed, currently valid and validly
// self-signed. Whose certificate it is, the handlers decide.

#include "core/http/server/errors.hpp"

#include <string>
#include <string_view>

using SSL_CTX = struct ssl_ctx_st;

namespace tidewren::http::server::common {

/// Installs the verifier on `context`. `own_certificate_pem` (this device's certificate)
/// names the acceptable authority sent to clients. Fails (`invalid_certificate_pem`) when
/// that PEM does not parse, or `client_authorities_not_set`.
util::Result<void> install_client_cert_verifier(SSL_CTX* context, std::string_view own_certificate_pem, bool mandatory);

}  // namespace tidewren::http::server::common
