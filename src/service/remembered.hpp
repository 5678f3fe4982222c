#pragma once
// The devices added by address, kept in the data directory so that they are added again
// at every start: a small JSON file, replaced whole and atomically at every change.
// Devices learned by discovery are never written.

#include "control/events.hpp"
#include "service/errors.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::service {

/// The file's name in the data directory.
inline constexpr std::string_view remembered_file_name = "devices.json";

using RememberedDevice = control::event::RememberedDevice;

/// The file's text: {"devices":[{"fingerprint":…,"alias":…,"host":…,"port":…},…]}.
std::string remembered_json(const std::vector<RememberedDevice>& devices);

/// Reads the file's text; the error (`remembered_not_json`, `remembered_no_list`,
/// `remembered_bad_device`) names what is wrong.
util::Result<std::vector<RememberedDevice>> parse_remembered(std::string_view text);

/// The remembered devices of one data directory. Any thread.
class RememberedDevices {
public:
    explicit RememberedDevices(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    /// Reads the file; a missing file is an empty list. On failure the list stays empty
    /// and the file is left as it is until the list changes (`remembered_unreadable`,
    /// `remembered_invalid`). Blocking.
    util::Result<void> load();

    /// The devices, in the order they were added.
    std::vector<RememberedDevice> all() const;

    /// Keeps `device`, in place of any device of the same fingerprint or of the same host
    /// and port (a device that moved, or another device now at that address). Whether the
    /// list changed.
    bool remember(const RememberedDevice& device);

    /// Gives the remembered device with `fingerprint` the alias it now has; whether that
    /// changed anything.
    bool rename(std::string_view fingerprint, const std::string& alias);

    /// Stops remembering the device with `fingerprint`; whether it was remembered.
    bool forget(std::string_view fingerprint);

    /// Writes the list as it is now. Saves are serialised, each writing the latest list,
    /// so the file ends up with the last change whatever order they run in. Blocking.
    /// Fails with `remembered_unsaved`.
    util::Result<void> save();

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<RememberedDevice> devices_;
    std::mutex save_mutex_;
};

}  // namespace tidewren::service
