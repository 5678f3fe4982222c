#pragma once
// The JSON records exchanged with peers: registration and info, the multicast
// announcement, the transfer request and its answer, the v3 nonce and register bodies,
// the "show" request, error bodies and the web share's prepare-download answer.
//
// Each written record has `write(json::Writer&, const R&)` (and `to_json`); each read
// record has a `json::FromJson<R>` specialisation, so `json::read_text<R>(text)` reads it
// strictly: unknown keys skipped, duplicated or missing keys rejected, nothing kept on
// failure. Its `shape()` lists the keys read, so a peer's text costs no memory for the rest.

#include "core/json/record.hpp"
#include "core/json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::model {

/// The protocol version this device states in its own records.
inline constexpr std::string_view protocol_version = "2.2";

/// The most bytes kept of each text a peer describes itself with (registrations,
/// announcements, register answers, the sender of a transfer request). A longer text is
/// cut on a UTF-8 character boundary while it is parsed, never refused, so a peer with a
/// long name is still seen, and a device costs a few KiB whatever a peer sends.
inline constexpr std::size_t alias_max_bytes = 256;
inline constexpr std::size_t device_model_max_bytes = 256;
inline constexpr std::size_t version_max_bytes = 64;
/// A fingerprint is 64 characters; a v3 token is one.
inline constexpr std::size_t fingerprint_max_bytes = 128;
/// The texts read as one of a few words: deviceType, protocol.
inline constexpr std::size_t keyword_max_bytes = 64;

enum class DeviceType { mobile, desktop, web, headless, server };
enum class ProtocolType { http, https };

/// "mobile", "desktop", … as v2 records write it.
std::string_view to_v2_text(DeviceType type);
/// "MOBILE", "DESKTOP", … as the v3 register records write it.
std::string_view to_v3_text(DeviceType type);
/// "http" or "https".
std::string_view to_text(ProtocolType protocol);

/// The lenient v2 reading of a device type text: lower-cased, then "mobile", "web",
/// "headless" and "server" select their value and every other text yields desktop.
DeviceType device_type_from_v2_text(std::string_view text);

/// v2 registration body; also the `info` of a transfer request.
struct RegisterDtoV2 {
    std::string alias;
    std::string version;
    std::optional<std::string> device_model;
    std::optional<DeviceType> device_type;
    std::string fingerprint;
    std::uint16_t port = 0;
    ProtocolType protocol = ProtocolType::https;
    bool download = false;
};

/// The UDP announcement and its answer: the registration keys plus `announce`, which is
/// always written and never read.
struct MulticastMessageV2 : RegisterDtoV2 {
    bool announce = false;
};

/// Answer of the v2 register endpoint and body of the info endpoints.
struct RegisterResponseDtoV2 {
    std::string alias;
    std::string version;
    std::optional<std::string> device_model;
    std::optional<DeviceType> device_type;
    std::string fingerprint;
    bool download = false;
};

/// The v3 register request (only read).
struct RegisterDto {
    std::string alias;
    std::string version;
    std::optional<std::string> device_model;
    std::optional<DeviceType> device_type;
    std::string token;
    std::uint16_t port = 0;
    ProtocolType protocol = ProtocolType::https;
    bool has_web_interface = false;
};

/// The answer of the v3 register endpoint (only written).
struct RegisterResponseDto {
    std::string alias;
    std::string version;
    std::optional<std::string> device_model;
    std::optional<DeviceType> device_type;
    std::string token;
    bool has_web_interface = false;
};

/// The v3 nonce request (only read): base64url text without padding.
struct NonceRequest {
    std::string nonce;
};

/// The v3 nonce answer (only written).
struct NonceResponse {
    std::string nonce;
};

/// File timestamps, passed through as opaque text.
struct FileMetadata {
    std::optional<std::string> modified;
    std::optional<std::string> accessed;
};

/// Description of one offered file.
struct FileDto {
    std::string id;
    std::string file_name;
    std::uint64_t size = 0;
    std::string file_type;
    std::optional<std::string> sha256;
    std::optional<std::string> preview;
    std::optional<FileMetadata> metadata;
};

/// A peer's request to send files; file ids map to their descriptions (a repeated id
/// keeps the later entry).
struct PrepareUploadRequestDtoV2 {
    RegisterDtoV2 info;
    std::map<std::string, FileDto> files;
};

/// The answer to a transfer request: the session and one upload token per accepted file.
struct PrepareUploadResponseDtoV2 {
    std::string session_id;
    std::map<std::string, std::string> files;
};

/// Body of every error answer.
struct ErrorResponse {
    std::string message;
};

/// Body of the v2 show endpoint (only read).
struct ShowRequest {
    std::vector<std::string> args;
};

/// Answer of the web share's prepare-download endpoint (only written).
struct PrepareDownloadResponseDto {
    RegisterResponseDtoV2 info;
    std::string session_id;
    std::map<std::string, FileDto> files;
};

void write(json::Writer& w, const RegisterDtoV2& r);
void write(json::Writer& w, const MulticastMessageV2& r);
void write(json::Writer& w, const RegisterResponseDtoV2& r);
void write(json::Writer& w, const RegisterResponseDto& r);
void write(json::Writer& w, const NonceResponse& r);
void write(json::Writer& w, const FileMetadata& r);
void write(json::Writer& w, const FileDto& r);
void write(json::Writer& w, const PrepareUploadRequestDtoV2& r);
void write(json::Writer& w, const PrepareUploadResponseDtoV2& r);
void write(json::Writer& w, const ErrorResponse& r);
void write(json::Writer& w, const PrepareDownloadResponseDto& r);

/// The record as compact JSON text.
template <class Record>
std::string to_json(const Record& record) {
    json::Writer w;
    write(w, record);
    return w.take();
}

}  // namespace tidewren::model

namespace tidewren::json {

template <>
struct FromJson<model::RegisterDtoV2> {
    static Result<model::RegisterDtoV2> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::MulticastMessageV2> {
    static Result<model::MulticastMessageV2> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::RegisterResponseDtoV2> {
    static Result<model::RegisterResponseDtoV2> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::RegisterDto> {
    static Result<model::RegisterDto> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::NonceRequest> {
    static Result<model::NonceRequest> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::FileMetadata> {
    static Result<model::FileMetadata> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::FileDto> {
    static Result<model::FileDto> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::PrepareUploadRequestDtoV2> {
    static Result<model::PrepareUploadRequestDtoV2> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::PrepareUploadResponseDtoV2> {
    static Result<model::PrepareUploadResponseDtoV2> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::ErrorResponse> {
    static Result<model::ErrorResponse> read(const Value& v);
    static const Shape& shape();
};
template <>
struct FromJson<model::ShowRequest> {
    static Result<model::ShowRequest> read(const Value& v);
    static const Shape& shape();
};

}  // namespace tidewren::json
