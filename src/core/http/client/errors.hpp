#pragma once
// The client's own failures: setting up its TLS configuration, refusing a server
// certificate, reading a URL, checking a peer's key. Each has a fixed text; a failure's
// detail (the URL, the reason the TLS library gave, the fingerprints) goes where the
// code's text has it (`util::Error::message`).

#include "core/util/error.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>

namespace tidewren::http::client {

enum class Errc {
    /// The TLS library refused the configuration: "TLS configuration failed: {reason}".
    tls_configuration_failed = 1,
    /// The identity's certificate does not load: "invalid certificate PEM: {reason}".
    invalid_certificate_pem,
    /// The identity's key does not load: "invalid private key PEM: {reason}".
    invalid_private_key_pem,
    /// "the private key does not belong to the certificate".
    key_not_of_certificate,
    /// The server presented bytes that are no certificate: the parser's words alone.
    unreadable_server_certificate,
    /// The server certificate is unsound: "server certificate is not valid: {reason}".
    invalid_server_certificate,
    /// "server certificate fingerprint mismatch: expected {}, got {}".
    fingerprint_mismatch,
    /// An https answer came without its TLS details: "TLS info not found".
    tls_info_not_found,
    /// The server presented no certificate: "Certificate not found".
    certificate_not_found,
    /// The peer's certificate failed its check against the known key: the check's words alone.
    peer_key_refused,
    /// "invalid URL {url}: {reason}".
    invalid_url,
    /// Neither http nor https: "unsupported URL scheme in {url}".
    unsupported_scheme,
    /// "unsupported host in URL {url}".
    unsupported_host,
    /// "no host in URL {url}".
    no_host,
    /// The content of an upload could not be read: "reading the file failed: {reason}".
    file_read_failed,
    /// The caller's cancellation token fired: "Upload cancelled".
    cancelled,
    /// The peer did not answer within the time the caller gave it, in milliseconds:
    /// "no answer within {} ms".
    no_answer,
};

const boost::system::error_category& client_category() noexcept;

boost::system::error_code make_error_code(Errc e) noexcept;

}  // namespace tidewren::http::client

template <>
struct boost::system::is_error_code_enum<tidewren::http::client::Errc> : std::true_type {};
