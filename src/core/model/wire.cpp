/*
 * Converts the records exchanged with peers between C++ structs and JSON. For output, the write
 * overloads push keys and values onto a json::Writer, and nested records go through their own
 * overload. For input, one function per record pairs JSON keys with struct members, and FromJson
 * uses that same function both to read a built Value and to describe the record's shape, so a key
 * added there reaches both. Enum words come from tables indexed by the enum's numeric value. The
 * only state kept is the function-local static shapes, each built on its first use.
 */
#include "core/model/wire.hpp"

#include <array>
#include <cctype>
#include <tuple>

namespace tidewren::model {

namespace {

// The order must follow DeviceType's numeric values, and both tables must list the same order:
// writing indexes by the enum value, and read_device_type_v3 casts the matched index back.
// "DESKTOP" is entry 1, so it reads as the DeviceType with value 1, which to_v2_text then writes
// as "desktop".
constexpr std::array<std::string_view, 5> device_types_v2{"mobile", "desktop", "web", "headless", "server"};
constexpr std::array<std::string_view, 5> device_types_v3{"MOBILE", "DESKTOP", "WEB", "HEADLESS", "SERVER"};
// Same ordering rule, with ProtocolType's values. This table serves both directions (to_text and
// read_protocol_v2), while the uppercase one is used for reading alone.
constexpr std::array<std::string_view, 2> protocols_v2{"http", "https"};
constexpr std::array<std::string_view, 2> protocols_v3{"HTTP", "HTTPS"};

// Only a value that is not a string is an error here. Every string is accepted, since
// device_type_from_v2_text has a fallback for words it does not know.
json::Result<DeviceType> read_device_type_v2(const json::Value& v) {
    if (!v.is_string())
        return json::invalid_type(v, "a string");
    return device_type_from_v2_text(v.as_string());
}

// A word read from a value built whole is cut as the parser cuts it under keyword_text,
// so that an unknown variant is named alike either way.
json::Result<std::size_t> read_keyword(const json::Value& v, std::span<const std::string_view> forms) {
    // The size is counted in bytes, and a word of exactly keyword_max_bytes is left alone. Values
    // that are not strings skip the cut and reach read_variant unchanged, which reports on them.
    if (v.is_string() && v.as_string().size() > keyword_max_bytes) {
        auto cut = json::read_cut_text(v, keyword_max_bytes);
        // The shortened word is wrapped in a new string value that keeps the end of the original,
        // so read_variant sees the same kind of input on both paths.
        return json::read_variant(json::Value::make_string(std::move(*cut), v.end()), forms);
    }
    return json::read_variant(v, forms);
}

// Stricter than the v2 reader: there is no fallback to desktop, and an error from matching the
// word is handed to the caller.
json::Result<DeviceType> read_device_type_v3(const json::Value& v) {
    auto index = read_keyword(v, device_types_v3);
    if (!index)
        return index.error();
    // The cast is valid only while the table and the enum agree: "WEB" yields index 2, so
    // DeviceType::web must have the value 2.
    return static_cast<DeviceType>(*index);
}

// Shared by both protocol versions, which differ just in the spellings passed as `forms`. Any list
// given here must follow ProtocolType's order, because the matched index becomes the enum value.
json::Result<ProtocolType> read_protocol(const json::Value& v, std::span<const std::string_view> forms) {
    auto index = read_keyword(v, forms);
    if (!index)
        return index.error();
    return static_cast<ProtocolType>(*index);
}

json::Result<ProtocolType> read_protocol_v2(const json::Value& v) {
    return read_protocol(v, protocols_v2);
}

json::Result<ProtocolType> read_protocol_v3(const json::Value& v) {
    return read_protocol(v, protocols_v3);
}

// Writes `key` only when the value is present: wire records omit absent optional keys.
void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    if (value)
        w.key(key).string(*value);
}

// `text` selects the spelling of the version being written: a desktop device gives "desktop"
// through to_v2_text and "DESKTOP" through to_v3_text. An absent type leaves the key out.
void optional_device_type(json::Writer& w, const std::optional<DeviceType>& type, std::string_view (*text)(DeviceType)) {
    if (type)
        w.key("deviceType").string(text(*type));
}

// The eight keys of a v2 registration, shared by the multicast message.
void write_register_keys(json::Writer& w, const RegisterDtoV2& r) {
    // The surrounding braces are left to the caller, so that the multicast message can add its own
    // key to the same object.
    w.key("alias").string(r.alias);
    w.key("version").string(r.version);
    optional_string(w, "deviceModel", r.device_model);
    optional_device_type(w, r.device_type, to_v2_text);
    w.key("fingerprint").string(r.fingerprint);
    w.key("port").number(r.port);
    w.key("protocol").string(to_text(r.protocol));
    w.key("download").boolean(r.download);
}

// An upload token, as the value of a `files` map.
void write(json::Writer& w, const std::string& token) {
    w.string(token);
}

// The call to write for each entry depends on the value type. The std::string overload has to be
// declared above this template, because argument-dependent lookup does not search this unnamed
// namespace; the overloads for records are found through the namespace of their type.
template <class Files>
void write_files(json::Writer& w, const Files& files) {
    // The object is written even for an empty map, as "files":{}, so the key is never missing.
    w.key("files").begin_object();
    for (const auto& [id, file] : files) {
        // Each key must be followed by exactly one value, so every write overload used here has to
        // produce a single complete JSON value.
        w.key(id);
        write(w, file);
    }
    w.end_object();
}

// The texts a peer describes itself with, each kept to its bound while parsed.
const json::Shape& alias_text() {
    // Built on the first call, which C++ makes thread-safe for a local static, and then reused, so
    // the returned reference stays valid while records are read. The other text shapes below work
    // the same way.
    static const json::Shape shape = json::Shape::text(alias_max_bytes);
    return shape;
}
const json::Shape& device_model_text() {
    static const json::Shape shape = json::Shape::text(device_model_max_bytes);
    return shape;
}
const json::Shape& version_text() {
    static const json::Shape shape = json::Shape::text(version_max_bytes);
    return shape;
}
// Also bounds the `token` of RegisterDto, so changing this limit affects both.
const json::Shape& fingerprint_text() {
    static const json::Shape shape = json::Shape::text(fingerprint_max_bytes);
    return shape;
}
// Covers deviceType and protocol in both versions. It uses the same limit as read_keyword, and the
// two must stay equal for an overlong word to be cut alike on both paths.
const json::Shape& keyword_text() {
    static const json::Shape shape = json::Shape::text(keyword_max_bytes);
    return shape;
}

// The fields of each record read, listed once for its reading and its shape.

auto register_v2_fields(RegisterDtoV2& r) {
    // Also used for MulticastMessageV2, which therefore has to convert to RegisterDtoV2&. A field
    // added here is read for both records, and needs its counterpart in write_register_keys to be
    // sent as well.
    return std::tuple(json::field_text("alias", r.alias, alias_text()),
                      json::field_text("version", r.version, version_text()),
                      json::field_text("deviceModel", r.device_model, device_model_text()),
                      json::field_with("deviceType", r.device_type, read_device_type_v2, keyword_text()),
                      json::field_text("fingerprint", r.fingerprint, fingerprint_text()), json::field("port", r.port),
                      json::field_with("protocol", r.protocol, read_protocol_v2, keyword_text()),
                      json::field_or("download", r.download, false));
}

// Differs from the registration in having no port or protocol, and in giving `fingerprint` a
// default instead of treating it like the other texts.
auto register_response_v2_fields(RegisterResponseDtoV2& r) {
    return std::tuple(json::field_text("alias", r.alias, alias_text()),
                      json::field_text("version", r.version, version_text()),
                      json::field_text("deviceModel", r.device_model, device_model_text()),
                      json::field_with("deviceType", r.device_type, read_device_type_v2, keyword_text()),
                      json::field_text_or("fingerprint", r.fingerprint, std::string(), fingerprint_text()),
                      json::field_or("download", r.download, false));
}

// The v3 form: `token` stands where v2 has `fingerprint`, and the device type and protocol are
// matched against the uppercase tables.
auto register_fields(RegisterDto& r) {
    return std::tuple(json::field_text("alias", r.alias, alias_text()),
                      json::field_text("version", r.version, version_text()),
                      json::field_text("deviceModel", r.device_model, device_model_text()),
                      json::field_with("deviceType", r.device_type, read_device_type_v3, keyword_text()),
                      json::field_text("token", r.token, fingerprint_text()), json::field("port", r.port),
                      json::field_with("protocol", r.protocol, read_protocol_v3, keyword_text()),
                      json::field_or("hasWebInterface", r.has_web_interface, false));
}

auto nonce_request_fields(NonceRequest& r) {
    return std::tuple(json::field("nonce", r.nonce));
}

auto file_metadata_fields(FileMetadata& r) {
    return std::tuple(json::field("modified", r.modified), json::field("accessed", r.accessed));
}

// Unlike the texts a peer describes itself with, the strings here are given no text shape of their
// own.
auto file_fields(FileDto& r) {
    return std::tuple(json::field("id", r.id), json::field("fileName", r.file_name), json::field("size", r.size),
                      json::field("fileType", r.file_type), json::field("sha256", r.sha256),
                      json::field("preview", r.preview), json::field("metadata", r.metadata));
}

auto prepare_upload_request_fields(PrepareUploadRequestDtoV2& r) {
    return std::tuple(json::field("info", r.info), json::field("files", r.files));
}

auto prepare_upload_response_fields(PrepareUploadResponseDtoV2& r) {
    return std::tuple(json::field("sessionId", r.session_id), json::field("files", r.files));
}

auto error_response_fields(ErrorResponse& r) {
    return std::tuple(json::field("message", r.message));
}

auto show_request_fields(ShowRequest& r) {
    return std::tuple(json::field_or("args", r.args, std::vector<std::string>{}));
}

// Peers' records have no array form.
template <class R, class Bind>
json::Result<R> read_wire(const json::Value& v, std::string_view record_name, Bind bind) {
    return json::read_fields<R>(v, record_name, json::ArrayForm::rejected, bind);
}

// Must be given the same `bind` as read_wire for a record, and the same array form, or the shape
// would describe other fields than the ones read.
template <class R, class Bind>
json::Shape wire_shape(Bind bind) {
    return json::fields_shape<R>(json::ArrayForm::rejected, bind);
}

}  // namespace

// The index is not range-checked, so `type` must be one of the five listed values. The returned
// view refers to a string literal and never dangles.
std::string_view to_v2_text(DeviceType type) {
    return device_types_v2[static_cast<std::size_t>(type)];
}

std::string_view to_v3_text(DeviceType type) {
    return device_types_v3[static_cast<std::size_t>(type)];
}

// Gives the lowercase v2 spelling; there is no v3 counterpart here, as the v3 response carries no
// protocol.
std::string_view to_text(ProtocolType protocol) {
    return protocols_v2[static_cast<std::size_t>(protocol)];
}

DeviceType device_type_from_v2_text(std::string_view text) {
    std::string lower(text);
    // Folding the case first makes "Web" and "WEB" both match "web". The cast to unsigned char is
    // needed because std::tolower is undefined for negative values, which bytes above 0x7F can be
    // where char is signed.
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "mobile")
        return DeviceType::mobile;
    if (lower == "web")
        return DeviceType::web;
    if (lower == "headless")
        return DeviceType::headless;
    if (lower == "server")
        return DeviceType::server;
    // Reached by "desktop" itself and by every unknown word: "tablet" becomes desktop rather than
    // failing the whole record.
    return DeviceType::desktop;
}

void write(json::Writer& w, const RegisterDtoV2& r) {
    w.begin_object();
    write_register_keys(w, r);
    w.end_object();
}

// Needs its own overload although it shares the registration's keys: written as a RegisterDtoV2,
// the message would lose `announce`.
void write(json::Writer& w, const MulticastMessageV2& r) {
    w.begin_object();
    write_register_keys(w, r);
    w.key("announce").boolean(r.announce);
    w.end_object();
}

void write(json::Writer& w, const RegisterResponseDtoV2& r) {
    w.begin_object();
    w.key("alias").string(r.alias);
    w.key("version").string(r.version);
    optional_string(w, "deviceModel", r.device_model);
    optional_device_type(w, r.device_type, to_v2_text);
    w.key("fingerprint").string(r.fingerprint);
    w.key("download").boolean(r.download);
    w.end_object();
}

void write(json::Writer& w, const RegisterResponseDto& r) {
    w.begin_object();
    w.key("alias").string(r.alias);
    w.key("version").string(r.version);
    optional_string(w, "deviceModel", r.device_model);
    optional_device_type(w, r.device_type, to_v3_text);
    w.key("token").string(r.token);
    // Written only when true, so a missing key stands for false, the same default register_fields
    // applies when reading.
    if (r.has_web_interface)
        w.key("hasWebInterface").boolean(true);
    w.end_object();
}

void write(json::Writer& w, const NonceResponse& r) {
    w.begin_object().key("nonce").string(r.nonce).end_object();
}

// With both times absent this still writes a complete value, {}.
void write(json::Writer& w, const FileMetadata& r) {
    w.begin_object();
    optional_string(w, "modified", r.modified);
    optional_string(w, "accessed", r.accessed);
    w.end_object();
}

void write(json::Writer& w, const FileDto& r) {
    w.begin_object();
    w.key("id").string(r.id);
    w.key("fileName").string(r.file_name);
    w.key("size").number(r.size);
    w.key("fileType").string(r.file_type);
    optional_string(w, "sha256", r.sha256);
    optional_string(w, "preview", r.preview);
    // The key and its value are written together or not at all, since a key without a value would
    // break the object. Metadata that is present but holds no times gives "metadata":{}.
    if (r.metadata) {
        w.key("metadata");
        write(w, *r.metadata);
    }
    w.end_object();
}

void write(json::Writer& w, const PrepareUploadRequestDtoV2& r) {
    w.begin_object().key("info");
    write(w, r.info);
    write_files(w, r.files);
    w.end_object();
}

// One file "a" with token "t1" in session "s1" gives {"sessionId":"s1","files":{"a":"t1"}}.
void write(json::Writer& w, const PrepareUploadResponseDtoV2& r) {
    w.begin_object().key("sessionId").string(r.session_id);
    write_files(w, r.files);
    w.end_object();
}

void write(json::Writer& w, const ErrorResponse& r) {
    w.begin_object().key("message").string(r.message).end_object();
}

void write(json::Writer& w, const PrepareDownloadResponseDto& r) {
    w.begin_object().key("info");
    write(w, r.info);
    w.key("sessionId").string(r.session_id);
    write_files(w, r.files);
    w.end_object();
}

}  // namespace tidewren::model

namespace tidewren::json {

using namespace model;

Result<RegisterDtoV2> FromJson<RegisterDtoV2>::read(const Value& v) {
    return read_wire<RegisterDtoV2>(v, "RegisterDtoV2", register_v2_fields);
}

const Shape& FromJson<RegisterDtoV2>::shape() {
    static const Shape shape = wire_shape<RegisterDtoV2>(register_v2_fields);
    return shape;
}

Result<MulticastMessageV2> FromJson<MulticastMessageV2>::read(const Value& v) {
    // `announce` is not read: it is skipped like any unknown key.
    return read_wire<MulticastMessageV2>(v, "MulticastMessageV2", register_v2_fields);
}

// Built from the registration's fields, so `announce` is absent from the shape just as it is from
// the reading.
const Shape& FromJson<MulticastMessageV2>::shape() {
    static const Shape shape = wire_shape<MulticastMessageV2>(register_v2_fields);
    return shape;
}

Result<RegisterResponseDtoV2> FromJson<RegisterResponseDtoV2>::read(const Value& v) {
    return read_wire<RegisterResponseDtoV2>(v, "RegisterResponseDtoV2", register_response_v2_fields);
}

const Shape& FromJson<RegisterResponseDtoV2>::shape() {
    static const Shape shape = wire_shape<RegisterResponseDtoV2>(register_response_v2_fields);
    return shape;
}

Result<RegisterDto> FromJson<RegisterDto>::read(const Value& v) {
    return read_wire<RegisterDto>(v, "RegisterDto", register_fields);
}

const Shape& FromJson<RegisterDto>::shape() {
    static const Shape shape = wire_shape<RegisterDto>(register_fields);
    return shape;
}

Result<NonceRequest> FromJson<NonceRequest>::read(const Value& v) {
    return read_wire<NonceRequest>(v, "NonceRequest", nonce_request_fields);
}

const Shape& FromJson<NonceRequest>::shape() {
    static const Shape shape = wire_shape<NonceRequest>(nonce_request_fields);
    return shape;
}

Result<FileMetadata> FromJson<FileMetadata>::read(const Value& v) {
    return read_wire<FileMetadata>(v, "FileMetadata", file_metadata_fields);
}

const Shape& FromJson<FileMetadata>::shape() {
    static const Shape shape = wire_shape<FileMetadata>(file_metadata_fields);
    return shape;
}

Result<FileDto> FromJson<FileDto>::read(const Value& v) {
    return read_wire<FileDto>(v, "FileDto", file_fields);
}

const Shape& FromJson<FileDto>::shape() {
    static const Shape shape = wire_shape<FileDto>(file_fields);
    return shape;
}

Result<PrepareUploadRequestDtoV2> FromJson<PrepareUploadRequestDtoV2>::read(const Value& v) {
    return read_wire<PrepareUploadRequestDtoV2>(v, "PrepareUploadRequestDtoV2", prepare_upload_request_fields);
}

const Shape& FromJson<PrepareUploadRequestDtoV2>::shape() {
    static const Shape shape = wire_shape<PrepareUploadRequestDtoV2>(prepare_upload_request_fields);
    return shape;
}

Result<PrepareUploadResponseDtoV2> FromJson<PrepareUploadResponseDtoV2>::read(const Value& v) {
    return read_wire<PrepareUploadResponseDtoV2>(v, "PrepareUploadResponseDtoV2", prepare_upload_response_fields);
}

const Shape& FromJson<PrepareUploadResponseDtoV2>::shape() {
    static const Shape shape = wire_shape<PrepareUploadResponseDtoV2>(prepare_upload_response_fields);
    return shape;
}

Result<ErrorResponse> FromJson<ErrorResponse>::read(const Value& v) {
    return read_wire<ErrorResponse>(v, "ErrorResponse", error_response_fields);
}

const Shape& FromJson<ErrorResponse>::shape() {
    static const Shape shape = wire_shape<ErrorResponse>(error_response_fields);
    return shape;
}

// `args` may be left out, in which case it defaults to an empty list.
Result<ShowRequest> FromJson<ShowRequest>::read(const Value& v) {
    return read_wire<ShowRequest>(v, "ShowRequest", show_request_fields);
}

const Shape& FromJson<ShowRequest>::shape() {
    static const Shape shape = wire_shape<ShowRequest>(show_request_fields);
    return shape;
}

}  // namespace tidewren::json
