#pragma once
// The devices trusted to send without being asked: the fingerprints their certificates
// proved, kept in the data directory in a small JSON file replaced whole, durably, at
// every change. Only a fingerprint a TLS handshake proved is ever put here, and an offer
// counts as a trusted device's only when it arrives with that proof.

#include "control/events.hpp"
#include "service/errors.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::service {

/// The file's name in the data directory.
inline constexpr std::string_view trusted_file_name = "trusted.json";

using TrustedDevice = control::event::TrustedDevice;

/// The file's text: {"devices":[{"fingerprint":…,"alias":…},…]}.
std::string trusted_json(const std::vector<TrustedDevice>& devices);

/// Reads the file's text; the error (`trusted_not_json`, `trusted_no_list`,
/// `trusted_bad_device`) names what is wrong.
util::Result<std::vector<TrustedDevice>> parse_trusted(std::string_view text);

/// The trusted devices of one data directory. Any thread.
class TrustedDevices {
public:
    explicit TrustedDevices(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    /// Reads the file; a missing file is an empty list. On failure the list stays empty
    /// (nobody is trusted) and the file is left as it is until the list changes. Blocking.
    util::Result<void> load();

    /// The devices, in the order they were trusted.
    std::vector<TrustedDevice> all() const;
    bool contains(std::string_view fingerprint) const;

    /// Trusts `device`, in place of an entry of the same fingerprint; whether the list
    /// changed.
    bool trust(const TrustedDevice& device);
    /// Stops trusting the fingerprint; whether it was trusted.
    bool untrust(std::string_view fingerprint);

    /// Writes the list as it is now, durably (synced, then moved into place). Saves are
    /// serialised, each writing the latest list. Blocking. Fails with `trusted_unsaved`.
    util::Result<void> save();

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<TrustedDevice> devices_;
    std::mutex save_mutex_;
};

}  // namespace tidewren::service
