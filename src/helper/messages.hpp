#pragma once
// The records of the control connection: the commands a front end sends and the events
// the helper writes back, one JSON text per line.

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

namespace tidewren::helper {

/// The first line of the control connection.
struct StartCmd {
    std::string cmd;
    std::string alias;
    std::string device_model;
    std::string device_type;
    std::string data_dir;
    std::string download_dir;
};

/// Every later line.
struct Cmd {
    std::string cmd;
    std::optional<std::string> session_id;
    std::optional<std::string> fingerprint;
    std::optional<std::vector<std::string>> paths;
    /// "add_device": the device's host name or address, and its port.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

/// Reads a start command; the error text is what "bad start command: {}" quotes.
json::Result<StartCmd> parse_start_cmd(std::string_view line);
/// Reads a later command; a line that fails is ignored by the caller.
json::Result<Cmd> parse_cmd(std::string_view line);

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

struct Sender {
    std::string alias;
    std::optional<std::string> device_model;
    std::string ip;
};

struct OfferedFile {
    std::string id;
    std::string file_name;
    std::uint64_t size = 0;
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
};

}  // namespace event

using ControlEvent =
    std::variant<event::Started, event::Devices, event::ReceiveRequest, event::ReceiveRequestClosed,
                 event::ReceiveFileDone, event::ReceiveEnd, event::SendProgress, event::SendEnd,
                 event::Error, event::Status, event::DeviceAdded, event::DeviceAddFailed, event::Remembered,
                 event::DeviceForgotten>;

/// The "devices" array of a "remembered" event: per device its fingerprint, alias, host and
/// port.
void write_remembered(json::Writer& w, const std::vector<event::RememberedDevice>& devices);

/// The event as one compact JSON text: "type" first, then its keys in their fixed order,
/// null for every absent value.
std::string to_json(const ControlEvent& event);

}  // namespace tidewren::helper
