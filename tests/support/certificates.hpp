#pragma once
// Certificates made on the spot for tests: a device-like self-signed certificate with the
// validity period a test needs, or one signed by another key.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tidewren::test {

struct TestCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
    std::vector<unsigned char> certificate_der;
    /// Upper-case SHA-256 of the DER.
    std::string fingerprint;

    /// Writes certificate and key into one PEM file (as curl's --cert takes it).
    std::filesystem::path write_combined(const std::filesystem::path& path) const;
};

/// An RSA-2048 certificate valid from `not_before` to `not_after`, self-signed unless
/// `issuer` is given (then signed by the issuer's key).
TestCertificate make_certificate(std::chrono::system_clock::time_point not_before,
                                 std::chrono::system_clock::time_point not_after,
                                 const TestCertificate* issuer = nullptr);

/// A self-signed certificate valid from a year ago to a year ahead.
TestCertificate make_valid_certificate();

/// A fresh empty directory under the system's temporary directory.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace tidewren::test
