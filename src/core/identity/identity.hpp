#pragma once
// The device's identity: the certificate and key it presents to peers, kept in the file
// "identity.pem" of the data directory, made on first start and reused ever after, so
// that the device keeps its fingerprint across restarts.

#include "core/identity/certificate.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tidewren::identity {

/// The identity file's name in the data directory.
inline constexpr std::string_view identity_file_name = "identity.pem";
/// How often a file another instance just created is read before giving up.
inline constexpr int contended_read_attempts = 10;
/// The wait before every such read after the first.
inline constexpr std::chrono::milliseconds contended_read_delay{5};

/// What loading yields. Immutable once loaded: pass it on by const reference or copy.
struct Identity {
    /// The device's display name, as passed at start.
    std::string alias;
    /// Model text, as passed at start.
    std::optional<std::string> device_model;
    /// True when the start command's device type is desktop.
    bool desktop = false;
    /// The certificate as a PEM "CERTIFICATE" block (64-character lines, LF).
    std::string certificate_pem;
    /// The private key as a PEM block whose label ends in "PRIVATE KEY".
    std::string private_key_pem;
    /// The certificate's fingerprint (see `compute_fingerprint`).
    std::string fingerprint;

    friend bool operator==(const Identity&, const Identity&) = default;
};

/// Loads the identity from "identity.pem" in `data_dir`, or, when that file does not
/// exist, generates a key and certificate and saves them there (created exclusively,
/// mode 0600). When another instance creates the file at the same moment, its identity
/// is read and used, so all instances end with one certificate.
///
/// Errors: "could not read {path}", "invalid identity file: {reason}", "could not save
/// {path}", "could not read {path} after 10 attempts", or the generator's message.
/// Blocks on the disk and may sleep a few milliseconds: call it at start or on the
/// file thread pool, never on a worker thread.
Result<Identity> load_or_create_identity(const std::filesystem::path& data_dir, std::string alias,
                                         std::optional<std::string> device_model, bool desktop);

}  // namespace tidewren::identity
