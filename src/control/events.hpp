#pragma once
// The events of the control connection: what the helper writes, one JSON text per line,
// and what a front end reads back from it.

#include "core/json/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidewren::json {
class Writer;
}

namespace tidewren::control {

namespace event {

struct Started {
    std::string alias;
    std::uint16_t port = 0;
};

/// One peer of the "devices" answer.
struct Device {
    std::string alias;
    std::optional<std::string> device_model;
    std::optional<std::string> device_type;
    std::string fingerprint;
    std::string host;
    std::uint16_t port = 0;
    std::string protocol;
    std::optional<std::string> ipv4_host;
};

struct Devices {
    std::vector<Device> devices;
};

/// "add_device" reached the device: the host and port asked for, and the device as
/// "devices" lists it.
struct DeviceAdded {
    std::string host;
    std::uint16_t port = 0;
    Device device;
};

/// "add_device" failed, and why.
struct DeviceAddFailed {
    std::string host;
    std::uint16_t port = 0;
    std::string error;
};

/// A device added by address, kept in the data directory.
struct RememberedDevice {
    std::string fingerprint;
    /// Its alias when it was last reached.
    std::string alias;
    /// As it was added: a host name, or an address in its usual text form.
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const RememberedDevice&) const = default;
};

/// The answer to "list_remembered".
struct Remembered {
    std::vector<RememberedDevice> devices;
};

/// The answer to "forget_device": whether the fingerprint was remembered.
struct DeviceForgotten {
    std::string fingerprint;
    bool remembered = false;
};

/// A device trusted to send without being asked: the fingerprint its certificate proved
/// when it was trusted, and its alias then.
struct TrustedDevice {
    std::string fingerprint;
    std::string alias;

    bool operator==(const TrustedDevice&) const = default;
};

/// The answer to "list_trusted".
struct Trusted {
    std::vector<TrustedDevice> devices;
};

/// The answer to "trust_device" that trusts the device.
struct DeviceTrusted {
    std::string fingerprint;
    std::string alias;
};

/// The answer to "trust_device" that cannot: why.
struct DeviceTrustFailed {
    std::string fingerprint;
    std::string error;
};

/// The answer to "untrust_device": whether the fingerprint was trusted.
struct DeviceUntrusted {
    std::string fingerprint;
    bool trusted = false;
};

struct Sender {
    std::string alias;
    std::optional<std::string> device_model;
    std::string ip;
    /// The fingerprint the sender's client certificate proved for this offer; absent when
    /// it presented none (a browser, a peer without a certificate).
    std::optional<std::string> fingerprint;
    /// The proven fingerprint is a trusted device's.
    bool trusted = false;
};

struct OfferedFile {
    std::string id;
    std::string file_name;
    std::uint64_t size = 0;
    /// What the sender says the file holds, in a few words: the text itself for a text.
    std::optional<std::string> preview;
};

struct ReceiveRequest {
    std::string session_id;
    Sender sender;
    std::vector<OfferedFile> files;
    std::uint64_t total_size = 0;
};

struct ReceiveRequestClosed {
    std::string session_id;
};

struct ReceiveFileDone {
    std::string session_id;
    std::string file_name;
    std::optional<std::string> path;
    std::optional<std::string> error;
};

enum class EndReason { finished, cancelled };

struct ReceiveEnd {
    std::string session_id;
    EndReason reason = EndReason::finished;
    std::uint32_t received = 0;
    std::uint32_t failed = 0;
};

/// An upload under way: the bytes of file `file_id` taken in so far, of its offered size,
/// and how many of the session's files are done.
struct ReceiveProgress {
    std::string session_id;
    std::string file_id;
    std::string file_name;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
};

struct SendProgress {
    std::string session_id;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
};

enum class SendStatus { sent, declined, cancelled, error };

struct SendEnd {
    std::optional<std::string> session_id;
    SendStatus status = SendStatus::sent;
    std::optional<std::string> error;
    std::uint32_t files_sent = 0;
};

struct Error {
    std::string message;
};

struct Status {
    bool running = true;
    std::string alias;
    std::uint16_t port = 0;
    std::vector<std::string> local_ips;
    std::optional<std::string> multicast_error;
    /// The SHA-256 fingerprint of this device's certificate, as peers see it.
    std::string fingerprint;
};

/// "share" put the files up for browsers: what they see, the PIN they must give (none:
/// no PIN) and the port of the web share.
struct ShareStarted {
    std::vector<OfferedFile> files;
    std::optional<std::string> pin;
    std::uint16_t port = 0;
};

/// "share" did not start, and why.
struct ShareFailed {
    std::string error;
};

/// A browser asks to download the shared files: "share_allow" or "share_deny" answers it.
struct ShareRequest {
    std::string session_id;
    std::string ip;
    std::optional<std::string> user_agent;
};

/// A shared file handed to an allowed browser so far.
struct ShareProgress {
    std::string session_id;
    std::string file_id;
    std::string file_name;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

/// A download of a shared file ended: whole (`completed`) or cut off.
struct ShareDownloadDone {
    std::string session_id;
    std::string file_id;
    std::string file_name;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    bool completed = false;
};

/// The share is over: browsers get the upload page again.
struct ShareEnded {};

}  // namespace event

using ControlEvent =
    std::variant<event::Started, event::Devices, event::ReceiveRequest, event::ReceiveRequestClosed,
                 event::ReceiveFileDone, event::ReceiveEnd, event::ReceiveProgress, event::SendProgress, event::SendEnd,
                 event::Error, event::Status, event::DeviceAdded, event::DeviceAddFailed, event::Remembered,
                 event::DeviceForgotten, event::Trusted, event::DeviceTrusted, event::DeviceTrustFailed,
                 event::DeviceUntrusted, event::ShareStarted, event::ShareFailed, event::ShareRequest,
                 event::ShareProgress, event::ShareDownloadDone, event::ShareEnded>;

/// The "devices" array of a "remembered" event: per device its fingerprint, alias, host and
/// port.
void write_remembered(json::Writer& w, const std::vector<event::RememberedDevice>& devices);

/// The "devices" array of a "trusted" event: per device its fingerprint and alias.
void write_trusted(json::Writer& w, const std::vector<event::TrustedDevice>& devices);

/// The event as one compact JSON text: "type" first, then its keys in their fixed order,
/// null for every absent value.
std::string to_json(const ControlEvent& event);

/// The event's "type", as to_json writes it.
std::string_view event_type(const ControlEvent& event);

/// Reads one event line as to_json writes it; keys it does not know are skipped. Nothing
/// (and no error) for an object whose "type" names an event this build does not know, as
/// a later helper may write: a front end passes it over. An error for anything else that
/// does not read as its event.
json::Result<std::optional<ControlEvent>> parse_event(std::string_view line);

}  // namespace tidewren::control
