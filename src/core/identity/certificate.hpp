#pragma once
// A device's self-signed X.509 certificate as the rest of the system sees it: the
// fingerprint that identifies the device on the network, the public-key text a peer may
// be pinned to, the check a peer's certificate must pass, the generation of a new one,
// and the PEM text the identity file holds. OpenSSL stays inside the source file:
// callers pass DER bytes and PEM text.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::identity {

/// What kind of failure an `Error` is; its `message` is the text the system shows.
enum class ErrorKind {
    /// The identity file exists but cannot be read: "could not read {path}".
    unreadable_file,
    /// The identity file holds no usable certificate and key: "invalid identity file: {reason}".
    invalid_file,
    /// A new identity file could not be created or written: "could not save {path}".
    unsaved_file,
    /// Another instance created the identity file and it never became readable:
    /// "could not read {path} after {attempts} attempts".
    contended_file,
    /// Generating the key or the certificate failed: the generator's message.
    generation_failed,
    /// PEM text lacks a required block: "missing CERTIFICATE block", "missing PRIVATE KEY block".
    missing_block,
    /// PEM text whose framing or base64 body is corrupt.
    invalid_pem,
    /// Bytes that do not parse as one DER-encoded X.509 certificate.
    invalid_certificate,
    /// Now lies outside the certificate's validity period: "Time validity error".
    time_validity,
    /// The expected public-key text does not decode as a SubjectPublicKeyInfo.
    invalid_public_key,
    /// The certificate carries another key than the expected one: "Public key mismatch".
    public_key_mismatch,
    /// The certificate's signature does not verify with its own key: the verifier's message.
    bad_signature,
};

/// A failure of this module: its kind and the text shown for it.
struct Error {
    ErrorKind kind;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

/// Writes the message; also lets a `Result<T>` be printed.
std::ostream& operator<<(std::ostream& os, const Error& error);

template <class T>
using Result = boost::system::result<T, Error>;

/// Lets `Result<T>::value()` report an error as `std::runtime_error` carrying the message.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

/// The label of the certificate's PEM block.
inline constexpr std::string_view certificate_label = "CERTIFICATE";
/// Every private-key PEM label ends with this ("PRIVATE KEY", "RSA PRIVATE KEY", ...).
inline constexpr std::string_view private_key_label_suffix = "PRIVATE KEY";

/// The fingerprint of a certificate: the SHA-256 digest of its DER bytes as 64 upper-case
/// hexadecimal digits, no separators. Fingerprints are compared as exact text.
std::string compute_fingerprint(std::span<const unsigned char> certificate_der);

/// The public-key text of a certificate: its SubjectPublicKeyInfo DER as a "PUBLIC KEY"
/// PEM block, base64 in lines of 64 characters, every line ended by CR LF.
/// Fails (`invalid_certificate`) when the bytes are not exactly one DER certificate.
Result<std::string> public_key_pem(std::span<const unsigned char> certificate_der);

/// The check a peer's certificate must pass, in this order: now (UTC) lies within its
/// validity period, both bounds included ("Time validity error"); when
/// `expected_public_key` is given, its PEM body decodes as a SubjectPublicKeyInfo
/// (`invalid_public_key`) with the same algorithm and key bits as the certificate's
/// ("Public key mismatch"); the certificate's signature verifies with its own public key
/// (`bad_signature`, the verifier's message). A peer proves nothing by a chain here: its
/// certificate must be self-signed.
Result<void> check_certificate(std::span<const unsigned char> certificate_der,
                               std::optional<std::string_view> expected_public_key);

/// `check_certificate` with `now` in place of the current time. Microseconds, unlike
/// `system_clock`'s nanoseconds, reach every validity bound a certificate can state.
Result<void> check_certificate_at(std::span<const unsigned char> certificate_der,
                                  std::optional<std::string_view> expected_public_key,
                                  std::chrono::sys_time<std::chrono::microseconds> now);

/// One PEM block: its label (the text after "-----BEGIN ") and its decoded body.
struct PemBlock {
    std::string label;
    std::vector<unsigned char> der;

    friend bool operator==(const PemBlock&, const PemBlock&) = default;
};

/// Every PEM block of `text`, in order; text outside the blocks is skipped. Fails
/// (`invalid_pem`) on a block whose end line or base64 body is corrupt, or that has
/// headers (such as "Proc-Type").
Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text);

/// `der` as a PEM block with `label`: base64 in lines of 64 characters, LF line ends.
std::string write_pem_block(std::string_view label, std::span<const unsigned char> der);

/// The body of the first "CERTIFICATE" block of `pem` (not checked to be a certificate).
/// Fails with "missing CERTIFICATE block" (`missing_block`) or on corrupt PEM.
Result<std::vector<unsigned char>> certificate_der_from_pem(std::string_view pem);

/// A newly generated device certificate and its key.
struct GeneratedCertificate {
    /// X.509 v3, self-signed (sha256WithRSAEncryption), subject and issuer CN "Tidewren
    /// User", valid 1975-01-01T00:00:00Z to 4096-01-01T00:00:00Z, no extensions.
    std::vector<unsigned char> certificate_der;
    /// RSA, 2048-bit modulus, two primes, public exponent 65537, as PKCS#8.
    std::vector<unsigned char> private_key_der;
};

/// Generates a key and its self-signed certificate as a device identity needs them.
/// Fails (`generation_failed`) with the generator's message.
Result<GeneratedCertificate> generate_certificate();

}  // namespace tidewren::identity
