/*
 * Keeps the list of remembered devices in memory and mirrors it in a JSON file. load() parses the
 * file and swaps the result in; remember(), rename() and forget() change memory only and return
 * whether anything changed, so a change reaches the disk only through a later save(). One mutex
 * guards the list, and a second one, taken first, keeps saves in sequence.
 */
#include "service/remembered.hpp"

#include "core/json/parser.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/util/durable_file.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tidewren::service {

namespace {

// Addresses of this user's devices: nobody else's business.
constexpr mode_t remembered_file_mode = 0600;

// Gives the error, or nothing when the record was read.
std::optional<json::Error> read_device(const json::Value& v, RememberedDevice& out) {
    return json::read_record(v, "RememberedDevice", json::ArrayForm::rejected,
                             json::field("fingerprint", out.fingerprint), json::field("alias", out.alias),
                             json::field("host", out.host), json::field("port", out.port));
}

}  // namespace

// The "devices" key has to match what parse_remembered looks up, or a saved file could not be
// loaded again.
std::string remembered_json(const std::vector<RememberedDevice>& devices) {
    json::Writer w;
    w.begin_object();
    w.key("devices");
    // As the "remembered" event lists them.
    control::write_remembered(w, devices);
    w.end_object();
    auto text = w.take();
    text += '\n';
    return text;
}

util::Result<std::vector<RememberedDevice>> parse_remembered(std::string_view text) {
    auto value = json::parse(text);
    if (!value)
        return util::Error(Errc::remembered_not_json, value.error().text());
    const auto* list = value->is_object() ? value->find("devices") : nullptr;
    if (list == nullptr || !list->is_array())
        return Errc::remembered_no_list;
    std::vector<RememberedDevice> devices;
    for (const auto& item : list->as_array()) {
        RememberedDevice device;
        // One bad entry rejects the whole text; the devices read before it are dropped.
        if (auto error = read_device(item, device))
            return util::Error(Errc::remembered_bad_device, error->text());
        devices.push_back(std::move(device));
    }
    return devices;
}

util::Result<void> RememberedDevices::load() {
    auto read = util::read_whole_file(file_);
    // A missing file is a success and leaves the list as it is.
    if (read.status == util::ReadStatus::missing)
        return {};
    if (read.status == util::ReadStatus::failed)
        return util::Error(Errc::remembered_unreadable, fmt::format("{}: {}", file_.string(), read.error.message()));
    auto parsed = parse_remembered(read.text);
    if (!parsed)
        return util::Error(Errc::remembered_invalid, fmt::format("{}: {}", file_.string(), parsed.error().message()));
    // Reading and parsing are over before the lock is taken, so a failed load leaves the current
    // list untouched.
    std::lock_guard lock(mutex_);
    devices_ = std::move(*parsed);
    return {};
}

// Returns a copy, so callers can go through it without the lock.
std::vector<RememberedDevice> RememberedDevices::all() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

bool RememberedDevices::remember(const RememberedDevice& device) {
    std::lock_guard lock(mutex_);
    // One device can match two entries: with A stored at host X and B at host Y, same port,
    // remembering A at Y matches both, and one entry replaces the two.
    const auto same = [&](const RememberedDevice& d) {
        return d.fingerprint == device.fingerprint || (d.host == device.host && d.port == device.port);
    };
    const auto it = std::find_if(devices_.begin(), devices_.end(), same);
    // An identical entry is not enough: a second match is stale and still has to go. An unchanged
    // device keeps its place in the list, a changed one moves to the end.
    if (it != devices_.end() && *it == device && std::count_if(devices_.begin(), devices_.end(), same) == 1)
        return false;
    std::erase_if(devices_, same);
    devices_.push_back(device);
    return true;
}

bool RememberedDevices::rename(std::string_view fingerprint, const std::string& alias) {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (auto& d : devices_) {
        // An alias that is already right does not count as a change.
        if (d.fingerprint == fingerprint && d.alias != alias) {
            d.alias = alias;
            changed = true;
        }
    }
    return changed;
}

bool RememberedDevices::forget(std::string_view fingerprint) {
    std::lock_guard lock(mutex_);
    return std::erase_if(devices_, [&](const RememberedDevice& d) { return d.fingerprint == fingerprint; }) > 0;
}

util::Result<void> RememberedDevices::save() {
    // Held from the snapshot to the end of the write, so an older snapshot cannot overwrite a
    // newer one. The list's own mutex is held only while all() copies, so changes do not wait on
    // the disk.
    std::lock_guard saving(save_mutex_);
    const auto text = remembered_json(all());
    const auto saved = util::save_durably(file_, text, remembered_file_mode, util::Placement::replace);
    if (saved.status != util::SaveStatus::saved)
        return util::Error(Errc::remembered_unsaved, fmt::format("{}: {}", file_.string(), saved.error.message()));
    return {};
}

}  // namespace tidewren::service
