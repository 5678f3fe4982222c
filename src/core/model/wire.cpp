#include "core/model/wire.hpp"

#include <array>
#include <cctype>

namespace tidewren::model {

namespace {

constexpr std::array<std::string_view, 5> device_types_v2{"mobile", "desktop", "web", "headless", "server"};
constexpr std::array<std::string_view, 5> device_types_v3{"MOBILE", "DESKTOP", "WEB", "HEADLESS", "SERVER"};
constexpr std::array<std::string_view, 2> protocols_v2{"http", "https"};
constexpr std::array<std::string_view, 2> protocols_v3{"HTTP", "HTTPS"};

json::Result<DeviceType> read_device_type_v2(const json::Value& v) {
    if (!v.is_string())
        return json::invalid_type(v, "a string");
    return device_type_from_v2_text(v.as_string());
}

json::Result<DeviceType> read_device_type_v3(const json::Value& v) {
    auto index = json::read_variant(v, device_types_v3);
    if (!index)
        return index.error();
    return static_cast<DeviceType>(*index);
}

json::Result<ProtocolType> read_protocol(const json::Value& v, std::span<const std::string_view> forms) {
    auto index = json::read_variant(v, forms);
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

void optional_device_type(json::Writer& w, const std::optional<DeviceType>& type, std::string_view (*text)(DeviceType)) {
    if (type)
        w.key("deviceType").string(text(*type));
}

// The eight keys of a v2 registration, shared by the multicast message.
void write_register_keys(json::Writer& w, const RegisterDtoV2& r) {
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

template <class Files>
void write_files(json::Writer& w, const Files& files) {
    w.key("files").begin_object();
    for (const auto& [id, file] : files) {
        w.key(id);
        write(w, file);
    }
    w.end_object();
}

std::optional<json::Error> read_register_v2(const json::Value& v, std::string_view name, RegisterDtoV2& r) {
    return json::read_record(v, name, json::ArrayForm::rejected, json::field("alias", r.alias),
                             json::field("version", r.version), json::field("deviceModel", r.device_model),
                             json::field_with("deviceType", r.device_type, read_device_type_v2),
                             json::field("fingerprint", r.fingerprint), json::field("port", r.port),
                             json::field_with("protocol", r.protocol, read_protocol_v2),
                             json::field_or("download", r.download, false));
}

}  // namespace

std::string_view to_v2_text(DeviceType type) {
    return device_types_v2[static_cast<std::size_t>(type)];
}

std::string_view to_v3_text(DeviceType type) {
    return device_types_v3[static_cast<std::size_t>(type)];
}

std::string_view to_text(ProtocolType protocol) {
    return protocols_v2[static_cast<std::size_t>(protocol)];
}

DeviceType device_type_from_v2_text(std::string_view text) {
    std::string lower(text);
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
    return DeviceType::desktop;
}

void write(json::Writer& w, const RegisterDtoV2& r) {
    w.begin_object();
    write_register_keys(w, r);
    w.end_object();
}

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
    if (r.has_web_interface)
        w.key("hasWebInterface").boolean(true);
    w.end_object();
}

void write(json::Writer& w, const NonceResponse& r) {
    w.begin_object().key("nonce").string(r.nonce).end_object();
}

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
    RegisterDtoV2 r;
    if (auto e = read_register_v2(v, "RegisterDtoV2", r))
        return *e;
    return r;
}

Result<MulticastMessageV2> FromJson<MulticastMessageV2>::read(const Value& v) {
    // `announce` is not read: it is skipped like any unknown key.
    MulticastMessageV2 r;
    if (auto e = read_register_v2(v, "MulticastMessageV2", r))
        return *e;
    return r;
}

Result<RegisterResponseDtoV2> FromJson<RegisterResponseDtoV2>::read(const Value& v) {
    RegisterResponseDtoV2 r;
    if (auto e = read_record(v, "RegisterResponseDtoV2", ArrayForm::rejected, field("alias", r.alias),
                             field("version", r.version), field("deviceModel", r.device_model),
                             field_with("deviceType", r.device_type, read_device_type_v2),
                             field_or("fingerprint", r.fingerprint, std::string()),
                             field_or("download", r.download, false)))
        return *e;
    return r;
}

Result<RegisterDto> FromJson<RegisterDto>::read(const Value& v) {
    RegisterDto r;
    if (auto e = read_record(v, "RegisterDto", ArrayForm::rejected, field("alias", r.alias),
                             field("version", r.version), field("deviceModel", r.device_model),
                             field_with("deviceType", r.device_type, read_device_type_v3),
                             field("token", r.token), field("port", r.port),
                             field_with("protocol", r.protocol, read_protocol_v3),
                             field_or("hasWebInterface", r.has_web_interface, false)))
        return *e;
    return r;
}

Result<NonceRequest> FromJson<NonceRequest>::read(const Value& v) {
    NonceRequest r;
    if (auto e = read_record(v, "NonceRequest", ArrayForm::rejected, field("nonce", r.nonce)))
        return *e;
    return r;
}

Result<FileMetadata> FromJson<FileMetadata>::read(const Value& v) {
    FileMetadata r;
    if (auto e = read_record(v, "FileMetadata", ArrayForm::rejected, field("modified", r.modified),
                             field("accessed", r.accessed)))
        return *e;
    return r;
}

Result<FileDto> FromJson<FileDto>::read(const Value& v) {
    FileDto r;
    if (auto e = read_record(v, "FileDto", ArrayForm::rejected, field("id", r.id), field("fileName", r.file_name),
                             field("size", r.size), field("fileType", r.file_type), field("sha256", r.sha256),
                             field("preview", r.preview), field("metadata", r.metadata)))
        return *e;
    return r;
}

Result<PrepareUploadRequestDtoV2> FromJson<PrepareUploadRequestDtoV2>::read(const Value& v) {
    PrepareUploadRequestDtoV2 r;
    if (auto e = read_record(v, "PrepareUploadRequestDtoV2", ArrayForm::rejected, field("info", r.info),
                             field("files", r.files)))
        return *e;
    return r;
}

Result<PrepareUploadResponseDtoV2> FromJson<PrepareUploadResponseDtoV2>::read(const Value& v) {
    PrepareUploadResponseDtoV2 r;
    if (auto e = read_record(v, "PrepareUploadResponseDtoV2", ArrayForm::rejected,
                             field("sessionId", r.session_id), field("files", r.files)))
        return *e;
    return r;
}

Result<ErrorResponse> FromJson<ErrorResponse>::read(const Value& v) {
    ErrorResponse r;
    if (auto e = read_record(v, "ErrorResponse", ArrayForm::rejected, field("message", r.message)))
        return *e;
    return r;
}

Result<ShowRequest> FromJson<ShowRequest>::read(const Value& v) {
    ShowRequest r;
    if (auto e = read_record(v, "ShowRequest", ArrayForm::rejected,
                             field_or("args", r.args, std::vector<std::string>{})))
        return *e;
    return r;
}

}  // namespace tidewren::json
