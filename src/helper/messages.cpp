/*
 * Translates between JSON lines and the structs of the control protocol. An incoming line is
 * parsed into a JSON value, which a reader for the expected command then maps onto a record. An
 * outgoing event is visited twice over one writer, first for its name and then for its body. The
 * writer holds the position in the text, so the order of calls is the order of the output: a key
 * comes before its value, and each begin needs its end.
 */
#include "helper/messages.hpp"

#include "core/json/parser.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace tidewren::helper {

namespace {

// Shared by both commands: `read` is the function that maps the parsed value onto T. Malformed
// JSON and a value that does not fit the record come back through the same Result, so callers have
// one failure to handle.
template <class T>
json::Result<T> read_line(std::string_view line, std::optional<json::Error> (*read)(const json::Value&, T&)) {
    auto value = json::parse(line);
    if (!value)
        return value.error();
    // Filled in place by `read`; when that fails, a partly filled record is dropped here and never
    // reaches the caller.
    T record;
    if (auto error = read(*value, record))
        return *error;
    return record;
}

// The quoted names are the ones on the wire, so a member can be renamed without changing the
// protocol. The value of cmd is stored but not compared, which leaves the caller to check that it
// names the expected command.
std::optional<json::Error> read_start(const json::Value& v, StartCmd& out) {
    return json::read_record(v, "StartCmd", json::ArrayForm::accepted,
                             json::field("cmd", out.cmd), json::field("alias", out.alias),
                             json::field("deviceModel", out.device_model),
                             json::field("deviceType", out.device_type),
                             json::field("dataDir", out.data_dir),
                             json::field("downloadDir", out.download_dir));
}

// One record carries the fields of every command. Which of them a given cmd needs is not decided
// here.
std::optional<json::Error> read_cmd(const json::Value& v, Cmd& out) {
    return json::read_record(v, "Cmd", json::ArrayForm::accepted, json::field("cmd", out.cmd),
                             json::field("sessionId", out.session_id),
                             json::field("fingerprint", out.fingerprint), json::field("paths", out.paths),
                             json::field("host", out.host), json::field("port", out.port));
}

// The key is written even without a value, as null, so a reader finds the same keys in every event
// of a type. An empty string stays an empty string and does not become null.
void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value)
        w.string(*value);
    else
        w.null();
}

// Any reason other than finished reads as "cancelled", so a new enumerator needs its own case
// here.
std::string_view reason_text(event::EndReason reason) {
    return reason == event::EndReason::finished ? "finished" : "cancelled";
}

std::string_view status_text(event::SendStatus status) {
    switch (status) {
    case event::SendStatus::sent: return "sent";
    case event::SendStatus::declined: return "declined";
    case event::SendStatus::cancelled: return "cancelled";
    case event::SendStatus::error: return "error";
    }
    // Reached only by a value outside the enumerators above. With no default case, a compiler can
    // warn when a new one is not handled.
    return "error";
}

// Writes one complete object, so it must be called where a value is due: after a key, or inside an
// array.
void device_object(json::Writer& w, const event::Device& d) {
    w.begin_object();
    // The comma operator runs its left side first, so the key is always written before its value.
    w.key("alias"), w.string(d.alias);
    optional_string(w, "deviceModel", d.device_model);
    optional_string(w, "deviceType", d.device_type);
    w.key("fingerprint"), w.string(d.fingerprint);
    w.key("host"), w.string(d.host);
    // The braces widen the port and would refuse to compile if the conversion could lose bits.
    w.key("port"), w.number(std::uint64_t{d.port});
    w.key("protocol"), w.string(d.protocol);
    optional_string(w, "ipv4Host", d.ipv4_host);
    w.end_object();
}

// One overload per event: the keys after "type", in their fixed order.
struct EventBody {
    json::Writer& w;

    // Each overload adds keys to the object that to_json has already opened, and leaves closing it
    // to to_json.
    void operator()(const event::Started& e) const {
        w.key("alias"), w.string(e.alias);
        w.key("port"), w.number(std::uint64_t{e.port});
    }
    void operator()(const event::Devices& e) const {
        w.key("devices");
        w.begin_array();
        for (const auto& d : e.devices)
            device_object(w, d);
        w.end_array();
    }
    // Begins with the same two keys as DeviceAddFailed, so a reader can match either outcome by
    // host and port.
    void operator()(const event::DeviceAdded& e) const {
        w.key("host"), w.string(e.host);
        w.key("port"), w.number(std::uint64_t{e.port});
        w.key("device");
        device_object(w, e.device);
    }
    void operator()(const event::DeviceAddFailed& e) const {
        w.key("host"), w.string(e.host);
        w.key("port"), w.number(std::uint64_t{e.port});
        w.key("error"), w.string(e.error);
    }
    void operator()(const event::Remembered& e) const {
        w.key("devices");
        write_remembered(w, e.devices);
    }
    void operator()(const event::DeviceForgotten& e) const {
        w.key("fingerprint"), w.string(e.fingerprint);
        w.key("remembered"), w.boolean(e.remembered);
    }
    void operator()(const event::ReceiveRequest& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("sender");
        w.begin_object();
        w.key("alias"), w.string(e.sender.alias);
        optional_string(w, "deviceModel", e.sender.device_model);
        w.key("ip"), w.string(e.sender.ip);
        w.end_object();
        w.key("files");
        w.begin_array();
        for (const auto& f : e.files) {
            w.begin_object();
            w.key("id"), w.string(f.id);
            w.key("fileName"), w.string(f.file_name);
            w.key("size"), w.number(f.size);
            w.end_object();
        }
        w.end_array();
        // Copied from the event, not summed from the files above; nothing here compares the two.
        w.key("totalSize"), w.number(e.total_size);
    }
    void operator()(const event::ReceiveRequestClosed& e) const {
        w.key("sessionId"), w.string(e.session_id);
    }
    void operator()(const event::ReceiveFileDone& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("fileName"), w.string(e.file_name);
        // Both path and error are written whatever the outcome, with null for the one that is not
        // set.
        optional_string(w, "path", e.path);
        optional_string(w, "error", e.error);
    }
    void operator()(const event::ReceiveEnd& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("reason"), w.string(reason_text(e.reason));
        w.key("received"), w.number(std::uint64_t{e.received});
        w.key("failed"), w.number(std::uint64_t{e.failed});
    }
    void operator()(const event::SendProgress& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("bytesDone"), w.number(e.bytes_done);
        w.key("bytesTotal"), w.number(e.bytes_total);
        w.key("filesDone"), w.number(std::uint64_t{e.files_done});
        w.key("filesTotal"), w.number(std::uint64_t{e.files_total});
    }
    void operator()(const event::SendEnd& e) const {
        // Unlike in the receive events, the session id may be missing here and is then null.
        optional_string(w, "sessionId", e.session_id);
        w.key("status"), w.string(status_text(e.status));
        optional_string(w, "error", e.error);
        w.key("filesSent"), w.number(std::uint64_t{e.files_sent});
    }
    void operator()(const event::Error& e) const {
        w.key("message"), w.string(e.message);
    }
    void operator()(const event::Status& e) const {
        w.key("running"), w.boolean(e.running);
        w.key("alias"), w.string(e.alias);
        w.key("port"), w.number(std::uint64_t{e.port});
        w.key("localIps");
        w.begin_array();
        for (const auto& ip : e.local_ips)
            w.string(ip);
        w.end_array();
        optional_string(w, "multicastError", e.multicast_error);
    }
};

// The event's name, without writing anything.
struct EventName {
    // The names are literals, so the returned views stay valid after the event is gone. A new
    // event type needs an overload both here and in EventBody, or the visits in to_json do not
    // compile.
    std::string_view operator()(const event::Started&) const { return "started"; }
    std::string_view operator()(const event::Devices&) const { return "devices"; }
    std::string_view operator()(const event::ReceiveRequest&) const { return "receive_request"; }
    std::string_view operator()(const event::ReceiveRequestClosed&) const { return "receive_request_closed"; }
    std::string_view operator()(const event::ReceiveFileDone&) const { return "receive_file_done"; }
    std::string_view operator()(const event::ReceiveEnd&) const { return "receive_end"; }
    std::string_view operator()(const event::SendProgress&) const { return "send_progress"; }
    std::string_view operator()(const event::SendEnd&) const { return "send_end"; }
    std::string_view operator()(const event::Error&) const { return "error"; }
    std::string_view operator()(const event::Status&) const { return "status"; }
    std::string_view operator()(const event::DeviceAdded&) const { return "device_added"; }
    std::string_view operator()(const event::DeviceAddFailed&) const { return "device_add_failed"; }
    std::string_view operator()(const event::Remembered&) const { return "remembered"; }
    std::string_view operator()(const event::DeviceForgotten&) const { return "device_forgotten"; }
};

}  // namespace

// Writes only the array, so the caller supplies the key, as the Remembered event does with
// "devices". No devices gives an empty array, not null.
void write_remembered(json::Writer& w, const std::vector<event::RememberedDevice>& devices) {
    w.begin_array();
    for (const auto& d : devices) {
        w.begin_object();
        w.key("fingerprint"), w.string(d.fingerprint);
        w.key("alias"), w.string(d.alias);
        w.key("host"), w.string(d.host);
        w.key("port"), w.number(std::uint64_t{d.port});
        w.end_object();
    }
    w.end_array();
}

json::Result<StartCmd> parse_start_cmd(std::string_view line) {
    return read_line<StartCmd>(line, read_start);
}

json::Result<Cmd> parse_cmd(std::string_view line) {
    return read_line<Cmd>(line, read_cmd);
}

// The type comes first, then the body's keys in the same object: forgetting "ab" gives type
// "device_forgotten", fingerprint "ab", then remembered. No newline is added, so the caller must
// end the line.
std::string to_json(const ControlEvent& event) {
    json::Writer w;
    w.begin_object();
    w.key("type");
    w.string(std::visit(EventName{}, event));
    std::visit(EventBody{w}, event);
    w.end_object();
    return w.take();
}

}  // namespace tidewren::helper
