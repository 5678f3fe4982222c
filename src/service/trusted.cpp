/*
 * Converts a list of trusted devices to and from JSON text and keeps the live list behind a mutex.
 * load() reads the file, hands its text to parse_trusted and swaps the result in; trust() and
 * untrust() then change memory only, so a change reaches the disk when save() is called. Lookups
 * go by fingerprint, while the alias is just data carried along.
 */
#include "service/trusted.hpp"

#include "core/json/parser.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/util/durable_file.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tidewren::service {

namespace {

// Whom this user lets in without asking: nobody else's business, nor anybody else's to change.
constexpr mode_t trusted_file_mode = 0600;

std::optional<json::Error> read_device(const json::Value& v, TrustedDevice& out) {
    return json::read_record(v, "TrustedDevice", json::ArrayForm::rejected,
                             json::field("fingerprint", out.fingerprint), json::field("alias", out.alias));
}

}  // namespace

std::string trusted_json(const std::vector<TrustedDevice>& devices) {
    json::Writer w;
    w.begin_object();
    w.key("devices");
    // As the "trusted" event lists them.
    control::write_trusted(w, devices);
    w.end_object();
    auto text = w.take();
    text += '\n';
    return text;
}

util::Result<std::vector<TrustedDevice>> parse_trusted(std::string_view text) {
    auto value = json::parse(text);
    if (!value)
        return util::Error(Errc::trusted_not_json, value.error().text());
    // A top level that is not an object takes the same path as a missing "devices" key: both end
    // as trusted_no_list.
    const auto* list = value->is_object() ? value->find("devices") : nullptr;
    if (list == nullptr || !list->is_array())
        return Errc::trusted_no_list;
    std::vector<TrustedDevice> devices;
    for (const auto& item : list->as_array()) {
        TrustedDevice device;
        // One bad entry fails the whole parse, so a caller never gets a partial list. Repeated
        // fingerprints are not rejected here.
        if (auto error = read_device(item, device))
            return util::Error(Errc::trusted_bad_device, error->text());
        devices.push_back(std::move(device));
    }
    return devices;
}

util::Result<void> TrustedDevices::load() {
    auto read = util::read_whole_file(file_);
    if (read.status == util::ReadStatus::missing)
        return {};
    if (read.status == util::ReadStatus::failed)
        return util::Error(Errc::trusted_unreadable, fmt::format("{}: {}", file_.string(), read.error.message()));
    auto parsed = parse_trusted(read.text);
    if (!parsed)
        return util::Error(Errc::trusted_invalid, fmt::format("{}: {}", file_.string(), parsed.error().message()));
    // Taken only once the text has parsed: file reading never blocks contains(), and each failure
    // above returns with devices_ untouched.
    std::lock_guard lock(mutex_);
    devices_ = std::move(*parsed);
    return {};
}

std::vector<TrustedDevice> TrustedDevices::all() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

bool TrustedDevices::contains(std::string_view fingerprint) const {
    std::lock_guard lock(mutex_);
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const TrustedDevice& d) { return d.fingerprint == fingerprint; });
}

bool TrustedDevices::trust(const TrustedDevice& device) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(devices_.begin(), devices_.end(),
                                 [&](const TrustedDevice& d) { return d.fingerprint == device.fingerprint; });
    if (it != devices_.end()) {
        if (it->alias == device.alias)
            return false;
        // Updated in place, so a renamed device keeps its position in the list.
        it->alias = device.alias;
        return true;
    }
    devices_.push_back(device);
    return true;
}

bool TrustedDevices::untrust(std::string_view fingerprint) {
    std::lock_guard lock(mutex_);
    // Erases every match, so a fingerprint listed twice in the file is gone after one call.
    return std::erase_if(devices_, [&](const TrustedDevice& d) { return d.fingerprint == fingerprint; }) > 0;
}

util::Result<void> TrustedDevices::save() {
    // Held from the snapshot through the write; otherwise a slower save could put an older list
    // over a newer one. all() takes mutex_ just for the copy, leaving lookups free during the disk
    // write.
    std::lock_guard saving(save_mutex_);
    const auto text = trusted_json(all());
    const auto saved = util::save_durably(file_, text, trusted_file_mode, util::Placement::replace);
    if (saved.status != util::SaveStatus::saved)
        return util::Error(Errc::trusted_unsaved, fmt::format("{}: {}", file_.string(), saved.error.message()));
    return {};
}

}  // namespace tidewren::service
