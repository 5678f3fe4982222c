/*
 * Turns events for the front end into JSON texts and back. to_json writes "type", found in
 * event_types by the variant's index, and lets EventBody add the other keys; parse_event looks the
 * type up in the same table and calls the reader stored beside it. That reader fills a record
 * through one of the functions whose names end in _fields, and nested records go through the
 * FromJson specializations. Keys are spelled once in the writing half and once in the reading
 * half, so the two must change together. The tables are constant, and no state is kept between
 * calls.
 */
#include "control/events.hpp"

#include "core/json/parser.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

namespace tidewren::control {

namespace {

// The key is written even when there is no value, with null in its place, so an event has the same
// keys each time. The commands differ here: they leave an absent field out.
void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value)
        w.string(*value);
    else
        w.null();
}

// The written forms of the enums, in the order of their values.
constexpr std::array<std::string_view, 2> end_reasons{"finished", "cancelled"};
// Both tables also serve reading, where the position of the matching text is cast back to the
// enum. Reordering the entries without the enum would change the meaning in both directions.
constexpr std::array<std::string_view, 4> send_statuses{"sent", "declined", "cancelled", "error"};

// The enum's value is used directly as the index, so a new reason needs its text in end_reasons
// before it can be written.
std::string_view reason_text(event::EndReason reason) {
    return end_reasons[static_cast<std::size_t>(reason)];
}

// As with reason_text, each status must have an entry at its own value: the status with value 2 is
// written as "cancelled", while the same word stands at 1 in end_reasons.
std::string_view status_text(event::SendStatus status) {
    return send_statuses[static_cast<std::size_t>(status)];
}

// Writes a whole object as one value, so the caller must have just written a key or be inside an
// array. Both uses occur: an element of "devices" and the value of "device". device_fields reads
// the same keys back.
void device_object(json::Writer& w, const event::Device& d) {
    w.begin_object();
    // The comma operator runs its left side first, so the key goes out before its value. Swapping
    // the two would break the object.
    w.key("alias"), w.string(d.alias);
    optional_string(w, "deviceModel", d.device_model);
    optional_string(w, "deviceType", d.device_type);
    w.key("fingerprint"), w.string(d.fingerprint);
    w.key("host"), w.string(d.host);
    // The braces widen the port and refuse a narrowing conversion, so changing the field to a
    // signed type would fail to compile instead of writing a wrapped number.
    w.key("port"), w.number(std::uint64_t{d.port});
    w.key("protocol"), w.string(d.protocol);
    optional_string(w, "ipv4Host", d.ipv4_host);
    w.end_object();
}

// Writes the short form of a file, without its preview. The files of a receive request are written
// separately, in the overload for ReceiveRequest, because they carry that extra key.
void offered_files(json::Writer& w, const std::vector<event::OfferedFile>& files) {
    w.begin_array();
    for (const auto& f : files) {
        w.begin_object();
        w.key("id"), w.string(f.id);
        w.key("fileName"), w.string(f.file_name);
        w.key("size"), w.number(f.size);
        w.end_object();
    }
    w.end_array();
}

// One overload per event: the keys after "type", in their fixed order.
struct EventBody {
    json::Writer& w;

    void operator()(const event::Started& e) const {
        w.key("alias"), w.string(e.alias);
        w.key("port"), w.number(std::uint64_t{e.port});
    }
    // With no devices this still writes the key with an empty array, so a reader can tell that the
    // list is now empty.
    void operator()(const event::Devices& e) const {
        w.key("devices");
        w.begin_array();
        for (const auto& d : e.devices)
            device_object(w, d);
        w.end_array();
    }
    // host and port stand beside the device, which has a host and port of its own; the outer pair
    // is written from the event and is not derived from the device.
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
    // The array comes from write_remembered, which is defined below, outside the unnamed
    // namespace, so that code beyond this one can write the same form.
    void operator()(const event::Remembered& e) const {
        w.key("devices");
        write_remembered(w, e.devices);
    }
    void operator()(const event::DeviceForgotten& e) const {
        w.key("fingerprint"), w.string(e.fingerprint);
        w.key("remembered"), w.boolean(e.remembered);
    }
    void operator()(const event::Trusted& e) const {
        w.key("devices");
        write_trusted(w, e.devices);
    }
    void operator()(const event::DeviceTrusted& e) const {
        w.key("fingerprint"), w.string(e.fingerprint);
        w.key("alias"), w.string(e.alias);
    }
    void operator()(const event::DeviceTrustFailed& e) const {
        w.key("fingerprint"), w.string(e.fingerprint);
        w.key("error"), w.string(e.error);
    }
    void operator()(const event::DeviceUntrusted& e) const {
        w.key("fingerprint"), w.string(e.fingerprint);
        w.key("trusted"), w.boolean(e.trusted);
    }
    // The sender is a nested object and not a set of top-level keys, which is why it has its own
    // begin_object and end_object and its own field list for reading, sender_fields.
    void operator()(const event::ReceiveRequest& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("sender");
        w.begin_object();
        w.key("alias"), w.string(e.sender.alias);
        optional_string(w, "deviceModel", e.sender.device_model);
        w.key("ip"), w.string(e.sender.ip);
        optional_string(w, "fingerprint", e.sender.fingerprint);
        w.key("trusted"), w.boolean(e.sender.trusted);
        w.end_object();
        w.key("files");
        w.begin_array();
        for (const auto& f : e.files) {
            w.begin_object();
            w.key("id"), w.string(f.id);
            w.key("fileName"), w.string(f.file_name);
            w.key("size"), w.number(f.size);
            // Files without a preview carry null here, so the key is there for each file of a
            // request.
            optional_string(w, "preview", f.preview);
            w.end_object();
        }
        w.end_array();
        // The total is taken from the event as given and is not added up from the sizes above.
        w.key("totalSize"), w.number(e.total_size);
    }
    void operator()(const event::ReceiveRequestClosed& e) const {
        w.key("sessionId"), w.string(e.session_id);
    }
    // Both path and error are written whatever the outcome, with null for the one that is absent.
    // Which of them is set is decided by whoever fills the event; nothing here checks it.
    void operator()(const event::ReceiveFileDone& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("fileName"), w.string(e.file_name);
        optional_string(w, "path", e.path);
        optional_string(w, "error", e.error);
    }
    void operator()(const event::ReceiveEnd& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("reason"), w.string(reason_text(e.reason));
        w.key("received"), w.number(std::uint64_t{e.received});
        w.key("failed"), w.number(std::uint64_t{e.failed});
    }
    // The byte counts go to the writer in their own type, while the file counts are widened first,
    // as the ports are.
    void operator()(const event::ReceiveProgress& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("fileId"), w.string(e.file_id);
        w.key("fileName"), w.string(e.file_name);
        w.key("bytesDone"), w.number(e.bytes_done);
        w.key("bytesTotal"), w.number(e.bytes_total);
        w.key("filesDone"), w.number(std::uint64_t{e.files_done});
        w.key("filesTotal"), w.number(std::uint64_t{e.files_total});
    }
    void operator()(const event::SendProgress& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("bytesDone"), w.number(e.bytes_done);
        w.key("bytesTotal"), w.number(e.bytes_total);
        w.key("filesDone"), w.number(std::uint64_t{e.files_done});
        w.key("filesTotal"), w.number(std::uint64_t{e.files_total});
    }
    // The session id is optional in this event, unlike in the progress event, so a reader must
    // expect null for a send that has none.
    void operator()(const event::SendEnd& e) const {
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
        // The addresses are plain strings in an array, so no nested record is needed to read them
        // back.
        w.begin_array();
        for (const auto& ip : e.local_ips)
            w.string(ip);
        w.end_array();
        optional_string(w, "multicastError", e.multicast_error);
        w.key("fingerprint"), w.string(e.fingerprint);
    }
    // pin is null when the share has none. The files are in the short form, which
    // offered_file_fields can read since a missing preview is taken as absent.
    void operator()(const event::ShareStarted& e) const {
        w.key("files");
        offered_files(w, e.files);
        optional_string(w, "pin", e.pin);
        w.key("port"), w.number(std::uint64_t{e.port});
    }
    void operator()(const event::ShareFailed& e) const {
        w.key("error"), w.string(e.error);
    }
    void operator()(const event::ShareRequest& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("ip"), w.string(e.ip);
        optional_string(w, "userAgent", e.user_agent);
    }
    void operator()(const event::ShareProgress& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("fileId"), w.string(e.file_id);
        w.key("fileName"), w.string(e.file_name);
        w.key("bytesDone"), w.number(e.bytes_done);
        w.key("bytesTotal"), w.number(e.bytes_total);
    }
    // Carries the keys of ShareProgress in the same order, followed by "completed". A reader
    // should go by that flag rather than compare the two byte counts.
    void operator()(const event::ShareDownloadDone& e) const {
        w.key("sessionId"), w.string(e.session_id);
        w.key("fileId"), w.string(e.file_id);
        w.key("fileName"), w.string(e.file_name);
        w.key("bytesDone"), w.number(e.bytes_done);
        w.key("bytesTotal"), w.number(e.bytes_total);
        w.key("completed"), w.boolean(e.completed);
    }
    // Nothing follows the type, so the whole event is {"type":"share_ended"}. The empty overload
    // is still needed, since std::visit must be able to call the visitor with each alternative.
    void operator()(const event::ShareEnded&) const {}
};

}  // namespace

// Writes the bare array without a key, so the caller supplies the key first, as EventBody does
// with "devices". An empty list gives [].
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

// Follows the same contract as write_remembered, but an entry has just a fingerprint and an alias,
// with no host or port.
void write_trusted(json::Writer& w, const std::vector<event::TrustedDevice>& devices) {
    w.begin_array();
    for (const auto& d : devices) {
        w.begin_object();
        w.key("fingerprint"), w.string(d.fingerprint);
        w.key("alias"), w.string(d.alias);
        w.end_object();
    }
    w.end_array();
}

// For a ReceiveRequestClosed whose session id is "s1", the result is
// {"type":"receive_request_closed","sessionId":"s1"}. This function adds no line end; the text is
// one value.
std::string to_json(const ControlEvent& event) {
    json::Writer w;
    w.begin_object();
    w.key("type");
    w.string(event_type(event));
    // The visitor holds a reference to the writer, so it continues the object opened above. An
    // alternative added to ControlEvent without an overload in EventBody stops the build here.
    std::visit(EventBody{w}, event);
    w.end_object();
    return w.take();
}

// Reading, as a front end does: one list of fields per record, in the order to_json
// writes them.
namespace {

// Finds the text among the forms and casts its position to the enum. With end_reasons, "cancelled"
// is at 1 and becomes the EndReason of value 1; with send_statuses it is at 2. The cast is sound
// because the position is below the number of forms and each form has its enum value. An error
// from the lookup is passed on.
template <class E>
json::Result<E> read_enum(const json::Value& v, std::span<const std::string_view> forms) {
    auto index = json::read_variant(v, forms);
    if (!index)
        return index.error();
    return static_cast<E>(*index);
}

// Ties the enum to its table in a plain function, the form in which receive_end_fields can hand it
// to field_with.
json::Result<event::EndReason> read_end_reason(const json::Value& v) {
    return read_enum<event::EndReason>(v, end_reasons);
}

json::Result<event::SendStatus> read_send_status(const json::Value& v) {
    return read_enum<event::SendStatus>(v, send_statuses);
}

// Returns a description of the fields bound to the members of d, through which the reader fills
// the record, so d must outlive the tuple. The return type is deduced, so the function has to be
// defined before its first use below.
auto device_fields(event::Device& d) {
    return std::tuple(json::field("alias", d.alias), json::field("deviceModel", d.device_model),
                      json::field("deviceType", d.device_type), json::field("fingerprint", d.fingerprint),
                      json::field("host", d.host), json::field("port", d.port), json::field("protocol", d.protocol),
                      json::field("ipv4Host", d.ipv4_host));
}

// Mirrors the keys of write_remembered; a key added there is not read until it is listed here.
auto remembered_device_fields(event::RememberedDevice& d) {
    return std::tuple(json::field("fingerprint", d.fingerprint), json::field("alias", d.alias),
                      json::field("host", d.host), json::field("port", d.port));
}

auto trusted_device_fields(event::TrustedDevice& d) {
    return std::tuple(json::field("fingerprint", d.fingerprint), json::field("alias", d.alias));
}

// The keys a helper of an earlier version does not write are read as absent.
auto sender_fields(event::Sender& s) {
    return std::tuple(json::field("alias", s.alias), json::field("deviceModel", s.device_model),
                      json::field("ip", s.ip), json::field("fingerprint", s.fingerprint),
                      json::field_or("trusted", s.trusted, false));
}

// Serves both forms of a file: the one in a receive request, which has a preview key, and the one
// in a started share, which has none.
auto offered_file_fields(event::OfferedFile& f) {
    return std::tuple(json::field("id", f.id), json::field("fileName", f.file_name), json::field("size", f.size),
                      json::field("preview", f.preview));
}

}  // namespace

}  // namespace tidewren::control

namespace tidewren::json {

// The records nested in events, for the fields that hold them.
template <>
struct FromJson<control::event::Device> {
    // The object form alone is accepted, as elsewhere for events. Unlike commands, events
    // therefore cannot be read from an array of values in field order.
    static Result<control::event::Device> read(const Value& v) {
        return read_fields<control::event::Device>(v, "Device", ArrayForm::rejected, control::device_fields);
    }
};
// These specializations must come before the field lists of the events, because reading a vector
// of such records would otherwise use the primary template before the specialization is declared.
template <>
struct FromJson<control::event::RememberedDevice> {
    static Result<control::event::RememberedDevice> read(const Value& v) {
        return read_fields<control::event::RememberedDevice>(v, "RememberedDevice", ArrayForm::rejected,
                                                             control::remembered_device_fields);
    }
};
template <>
struct FromJson<control::event::TrustedDevice> {
    static Result<control::event::TrustedDevice> read(const Value& v) {
        return read_fields<control::event::TrustedDevice>(v, "TrustedDevice", ArrayForm::rejected,
                                                          control::trusted_device_fields);
    }
};
// Lets receive_request_fields name the sender with a plain json::field, although it is a nested
// object.
template <>
struct FromJson<control::event::Sender> {
    static Result<control::event::Sender> read(const Value& v) {
        return read_fields<control::event::Sender>(v, "Sender", ArrayForm::rejected, control::sender_fields);
    }
};
template <>
struct FromJson<control::event::OfferedFile> {
    static Result<control::event::OfferedFile> read(const Value& v) {
        return read_fields<control::event::OfferedFile>(v, "OfferedFile", ArrayForm::rejected,
                                                        control::offered_file_fields);
    }
};

}  // namespace tidewren::json

namespace tidewren::control {

namespace {

// From here on there is one field list per event. "type" is not among them, since parse_event has
// already read it to choose the list.
auto started_fields(event::Started& e) {
    return std::tuple(json::field("alias", e.alias), json::field("port", e.port));
}

auto devices_fields(event::Devices& e) {
    return std::tuple(json::field("devices", e.devices));
}

// sender and files are read through the FromJson specializations above; an error inside one of
// them makes the whole event fail.
auto receive_request_fields(event::ReceiveRequest& e) {
    return std::tuple(json::field("sessionId", e.session_id), json::field("sender", e.sender),
                      json::field("files", e.files), json::field("totalSize", e.total_size));
}

auto receive_request_closed_fields(event::ReceiveRequestClosed& e) {
    return std::tuple(json::field("sessionId", e.session_id));
}

auto receive_file_done_fields(event::ReceiveFileDone& e) {
    return std::tuple(json::field("sessionId", e.session_id), json::field("fileName", e.file_name),
                      json::field("path", e.path), json::field("error", e.error));
}

// The enum has no FromJson here, so field_with names its reader explicitly and states that the
// value is a scalar. The counts and the id use the plain form.
auto receive_end_fields(event::ReceiveEnd& e) {
    return std::tuple(json::field("sessionId", e.session_id),
                      json::field_with("reason", e.reason, read_end_reason, json::Shape::scalar()),
                      json::field("received", e.received), json::field("failed", e.failed));
}

auto receive_progress_fields(event::ReceiveProgress& e) {
    return std::tuple(json::field("sessionId", e.session_id), json::field("fileId", e.file_id),
                      json::field("fileName", e.file_name), json::field("bytesDone", e.bytes_done),
                      json::field("bytesTotal", e.bytes_total), json::field("filesDone", e.files_done),
                      json::field("filesTotal", e.files_total));
}

auto send_progress_fields(event::SendProgress& e) {
    return std::tuple(json::field("sessionId", e.session_id), json::field("bytesDone", e.bytes_done),
                      json::field("bytesTotal", e.bytes_total), json::field("filesDone", e.files_done),
                      json::field("filesTotal", e.files_total));
}

// The status is converted by read_send_status and lands directly in the enum, so callers compare
// values and not texts.
auto send_end_fields(event::SendEnd& e) {
    return std::tuple(json::field("sessionId", e.session_id),
                      json::field_with("status", e.status, read_send_status, json::Shape::scalar()),
                      json::field("error", e.error), json::field("filesSent", e.files_sent));
}

auto error_fields(event::Error& e) {
    return std::tuple(json::field("message", e.message));
}

auto status_fields(event::Status& e) {
    return std::tuple(json::field("running", e.running), json::field("alias", e.alias), json::field("port", e.port),
                      json::field("localIps", e.local_ips), json::field("multicastError", e.multicast_error),
                      json::field("fingerprint", e.fingerprint));
}

auto device_added_fields(event::DeviceAdded& e) {
    return std::tuple(json::field("host", e.host), json::field("port", e.port), json::field("device", e.device));
}

auto device_add_failed_fields(event::DeviceAddFailed& e) {
    return std::tuple(json::field("host", e.host), json::field("port", e.port), json::field("error", e.error));
}

// Uses the same key as devices_fields and trusted_fields. The element type of the vector decides
// which record is read, and the event's type decides which list applies.
auto remembered_fields(event::Remembered& e) {
    return std::tuple(json::field("devices", e.devices));
}

auto device_forgotten_fields(event::DeviceForgotten& e) {
    return std::tuple(json::field("fingerprint", e.fingerprint), json::field("remembered", e.remembered));
}

auto trusted_fields(event::Trusted& e) {
    return std::tuple(json::field("devices", e.devices));
}

auto device_trusted_fields(event::DeviceTrusted& e) {
    return std::tuple(json::field("fingerprint", e.fingerprint), json::field("alias", e.alias));
}

auto device_trust_failed_fields(event::DeviceTrustFailed& e) {
    return std::tuple(json::field("fingerprint", e.fingerprint), json::field("error", e.error));
}

auto device_untrusted_fields(event::DeviceUntrusted& e) {
    return std::tuple(json::field("fingerprint", e.fingerprint), json::field("trusted", e.trusted));
}

// Keeps the order files, pin, port in which EventBody writes them.
auto share_started_fields(event::ShareStarted& e) {
    return std::tuple(json::field("files", e.files), json::field("pin", e.pin), json::field("port", e.port));
}

auto share_failed_fields(event::ShareFailed& e) {
    return std::tuple(json::field("error", e.error));
}

auto share_request_fields(event::ShareRequest& e) {
    return std::tuple(json::field("sessionId", e.session_id), json::field("ip", e.ip),
                      json::field("userAgent", e.user_agent));
}

auto share_progress_fields(event::ShareProgress& e) {
    return std::tuple(json::field("sessionId", e.session_id), json::field("fileId", e.file_id),
                      json::field("fileName", e.file_name), json::field("bytesDone", e.bytes_done),
                      json::field("bytesTotal", e.bytes_total));
}

auto share_download_done_fields(event::ShareDownloadDone& e) {
    return std::tuple(json::field("sessionId", e.session_id), json::field("fileId", e.file_id),
                      json::field("fileName", e.file_name), json::field("bytesDone", e.bytes_done),
                      json::field("bytesTotal", e.bytes_total), json::field("completed", e.completed));
}

// The empty tuple lets this event pass through read_event like the others. The parameter stays,
// though unnamed, because the field functions are called with the record to fill.
auto share_ended_fields(event::ShareEnded&) {
    return std::tuple();
}

using EventReader = json::Result<ControlEvent> (*)(const json::Value&, std::string_view type);

// The field function is a template argument, not a run-time one, so each instance has the plain
// signature of EventReader and can stand in a constant table. The finished record is moved into
// the variant; on failure the error is returned and no event is made.
template <class E, auto fields>
json::Result<ControlEvent> read_event(const json::Value& v, std::string_view type) {
    auto read = json::read_fields<E>(v, type, json::ArrayForm::rejected, fields);
    if (!read)
        return read.error();
    return ControlEvent(std::move(*read));
}

// The table of these is sized by the number of alternatives, so a surplus entry does not compile.
// A missing one would compile and leave an empty name and a null reader at the end, so a new
// alternative needs its entry at the same position: "started" is at 0 because Started is the
// first.
struct EventType {
    std::string_view name;
    EventReader read;
};

// One entry per alternative of ControlEvent, in its order: the event's "type" and how the
// rest of it is read.
constexpr std::array<EventType, std::variant_size_v<ControlEvent>> event_types{{
    {"started", read_event<event::Started, started_fields>},
    {"devices", read_event<event::Devices, devices_fields>},
    {"receive_request", read_event<event::ReceiveRequest, receive_request_fields>},
    {"receive_request_closed", read_event<event::ReceiveRequestClosed, receive_request_closed_fields>},
    {"receive_file_done", read_event<event::ReceiveFileDone, receive_file_done_fields>},
    {"receive_end", read_event<event::ReceiveEnd, receive_end_fields>},
    {"receive_progress", read_event<event::ReceiveProgress, receive_progress_fields>},
    {"send_progress", read_event<event::SendProgress, send_progress_fields>},
    {"send_end", read_event<event::SendEnd, send_end_fields>},
    {"error", read_event<event::Error, error_fields>},
    {"status", read_event<event::Status, status_fields>},
    {"device_added", read_event<event::DeviceAdded, device_added_fields>},
    {"device_add_failed", read_event<event::DeviceAddFailed, device_add_failed_fields>},
    {"remembered", read_event<event::Remembered, remembered_fields>},
    {"device_forgotten", read_event<event::DeviceForgotten, device_forgotten_fields>},
    {"trusted", read_event<event::Trusted, trusted_fields>},
    {"device_trusted", read_event<event::DeviceTrusted, device_trusted_fields>},
    {"device_trust_failed", read_event<event::DeviceTrustFailed, device_trust_failed_fields>},
    {"device_untrusted", read_event<event::DeviceUntrusted, device_untrusted_fields>},
    {"share_started", read_event<event::ShareStarted, share_started_fields>},
    {"share_failed", read_event<event::ShareFailed, share_failed_fields>},
    {"share_request", read_event<event::ShareRequest, share_request_fields>},
    {"share_progress", read_event<event::ShareProgress, share_progress_fields>},
    {"share_download_done", read_event<event::ShareDownloadDone, share_download_done_fields>},
    {"share_ended", read_event<event::ShareEnded, share_ended_fields>},
}};

}  // namespace

// The index of the variant is the index of the table, so two swapped entries would label events
// with each other's type. The view points at a string literal and stays valid after the event is
// gone.
std::string_view event_type(const ControlEvent& event) {
    return event_types[event.index()].name;
}

// Has three outcomes: an error for text that is not JSON or does not fit its event, an empty
// optional for a type that is not in the table, and otherwise the event. Callers must check the
// result first and then the optional inside it.
json::Result<std::optional<ControlEvent>> parse_event(std::string_view line) {
    auto value = json::parse(line);
    if (!value)
        return value.error();
    std::string type;
    // A first pass reads the type alone, since the remaining fields are not known until it is. The
    // same parsed value is then read again by the chosen reader, so the text is parsed once.
    if (auto error = json::read_record(*value, "event", json::ArrayForm::rejected, json::field("type", type)))
        return *error;
    for (const auto& known : event_types) {
        // The comparison is exact, including case, and the first match decides, so names in the
        // table must be unique.
        if (known.name != type)
            continue;
        // The table's own name is passed on as the record's name, a view that does not depend on
        // the local type string.
        auto event = known.read(*value, known.name);
        if (!event)
            return event.error();
        return std::optional<ControlEvent>(std::move(*event));
    }
    // An unknown type is not an error, so a front end can skip an event it does not know, such as
    // {"type":"new_kind"}, and go on with the next line.
    return std::optional<ControlEvent>();
}

}  // namespace tidewren::control
