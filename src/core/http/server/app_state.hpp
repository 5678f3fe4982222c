#pragma once
// The server state handed to every request. Cheap to copy: every field is a shared
// handle, and each table sits behind its own lock, held for one copy or update only.

#include "core/http/server/download_session.hpp"
#include "core/http/server/events.hpp"
#include "core/http/server/exchange.hpp"
#include "core/http/server/session.hpp"
#include "core/model/wire.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/file_pool.hpp"
#include "core/runtime/task_group.hpp"
#include "core/util/lru.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tidewren::http::server {

/// This device's self-description, read by the info and register endpoints.
struct DeviceInfo {
    std::string alias;
    std::string version{model::protocol_version};
    std::string fingerprint;
    std::optional<std::string> device_model;
    std::optional<model::DeviceType> device_type;
};

/// What the info endpoint tells of `device`, with the web share's Download flag.
inline model::RegisterResponseDtoV2 info_record(DeviceInfo device, bool download) {
    model::RegisterResponseDtoV2 info;
    info.alias = std::move(device.alias);
    info.version = std::move(device.version);
    info.device_model = std::move(device.device_model);
    info.device_type = device.device_type;
    info.fingerprint = std::move(device.fingerprint);
    info.download = download;
    return info;
}

/// `DeviceInfo` behind its lock: readers copy the record and let go. The info answer's
/// bytes, which every peer asks for again and again, are serialized once per record (one
/// text for each value of the Download flag) rather than once per request.
class SharedDeviceInfo {
public:
    explicit SharedDeviceInfo(DeviceInfo info) : record_(make_record(std::move(info))) {}
    DeviceInfo get() const {
        std::lock_guard lock(mutex_);
        return record_->info;
    }
    void set(DeviceInfo info) {
        auto record = make_record(std::move(info));
        std::lock_guard lock(mutex_);
        record_ = std::move(record);
    }
    /// to_json(info_record(get(), download)), as it was when the record was set.
    std::string info_json(bool download) const {
        std::lock_guard lock(mutex_);
        return record_->info_json[download ? 1 : 0];
    }

private:
    struct Record {
        DeviceInfo info;
        std::array<std::string, 2> info_json;
    };
    static std::shared_ptr<const Record> make_record(DeviceInfo info) {
        auto record = std::make_shared<Record>();
        record->info_json = {model::to_json(info_record(info, false)), model::to_json(info_record(info, true))};
        record->info = std::move(info);
        return record;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const Record> record_;
};

/// Capacity of the nonce tables and of the attempt tables.
inline constexpr std::size_t nonce_table_capacity = 200;
inline constexpr std::size_t attempt_table_capacity = 200;

/// Nonces by client identity (v3 nonce exchange).
struct NonceTable {
    std::mutex mutex;
    util::LruTable<std::string, std::vector<unsigned char>> table{nonce_table_capacity};
};

/// The key of an attempt table: the IP address bytes (IPv4 or IPv6), without scope.
using AttemptKey = std::vector<unsigned char>;

/// Failed PIN attempts by IP address.
struct AttemptTable {
    std::mutex mutex;
    util::LruTable<AttemptKey, std::uint32_t> table{attempt_table_capacity};
};

/// Settings of the show endpoint: its access token and where argument lists go.
struct ShowContext {
    std::string token;
    std::shared_ptr<runtime::Channel<std::vector<std::string>>> sender;
};

/// The eleven texts of the web share pages, published by "/i18n.json" in this order;
/// each starts as its built-in text.
struct WebTexts {
    std::string waiting = "Waiting for response\u2026";
    std::string enter_pin = "Enter PIN";
    std::string invalid_pin = "Invalid PIN";
    std::string too_many_attempts = "Too many attempts";
    std::string rejected = "Rejected";
    std::string upload_rejected = "The recipient has rejected the request.";
    std::string busy = "The recipient is busy with another request.";
    std::string files = "Files";
    std::string file_name = "File name";
    std::string size = "Size";
    std::string drop_hint = "Place items to share.";
};

/// What the web share's Download mode offers browsers: the files, the PIN that protects
/// them, and the sessions of the browsers allowed to fetch them.
struct DownloadOffer {
    /// The offered files by file id.
    std::map<std::string, model::FileDto> files;
    /// Absent: prepare-download asks no PIN.
    std::optional<std::string> pin;
    std::shared_ptr<AttemptTable> attempts = std::make_shared<AttemptTable>();
    DownloadSessions sessions;
    /// Where the server asks the service for permission and for file content.
    std::shared_ptr<WebShareChannel> requests;
    /// Reads an offered file given by path (the runtime's file-I/O pool).
    runtime::FileIoPool* file_pool = nullptr;
    /// What a request leaves behind (forgetting a session the browser left).
    runtime::TaskGroup tasks{"web share"};
};

/// The web share serves no page but the refusal page and offers nothing.
struct WebShareDisabled {};
/// Browsers may download the offer's files; `offer` is never null.
struct WebShareDownload {
    std::shared_ptr<DownloadOffer> offer;
};
/// Browsers may upload files through the upload page (the receiving endpoints).
struct WebShareUpload {};

/// The web share's direction; see SharedWebShare for how it changes.
using WebShareMode = std::variant<WebShareDisabled, WebShareDownload, WebShareUpload>;

/// The web share's settings: its mode, the texts of its pages and pages that replace the
/// built-in ones.
struct WebShareConfig {
    WebShareMode mode = WebShareDisabled{};
    WebTexts texts;
    std::optional<std::string> refusal_page;
    std::optional<std::string> download_page;
    std::optional<std::string> upload_page;

    bool is_disabled() const { return std::holds_alternative<WebShareDisabled>(mode); }
    bool is_download() const { return std::holds_alternative<WebShareDownload>(mode); }
    /// The offer in Download mode; null in the other modes.
    std::shared_ptr<DownloadOffer> download_offer() const {
        const auto* download = std::get_if<WebShareDownload>(&mode);
        return download ? download->offer : nullptr;
    }
};

/// The web share's settings as every request reads them: one holder shared by the
/// copies of the server state, whose settings may be replaced while the server runs (the
/// service turns Download mode on while its front end shares files, and Upload mode back
/// on after). A request reads them once and keeps what it read, so it is answered from one
/// mode throughout. Whether a client certificate is required is fixed when the server
/// starts (Disabled mode requires one); Download and Upload mode both leave it optional.
class SharedWebShare {
public:
    SharedWebShare() = default;
    /// Starts a holder of its own with `config`.
    SharedWebShare& operator=(std::shared_ptr<const WebShareConfig> config) {
        holder_ = std::make_shared<Holder>();
        holder_->config = std::move(config);
        return *this;
    }

    /// The settings now.
    std::shared_ptr<const WebShareConfig> current() const {
        std::lock_guard lock(holder_->mutex);
        return holder_->config;
    }
    /// Replaces the settings for every copy of the server state: later requests read them.
    void replace(std::shared_ptr<const WebShareConfig> config) const {
        std::lock_guard lock(holder_->mutex);
        holder_->config = std::move(config);
    }
    /// The settings now, held for the expression that reads them.
    std::shared_ptr<const WebShareConfig> operator->() const { return current(); }

private:
    struct Holder {
        std::mutex mutex;
        std::shared_ptr<const WebShareConfig> config = std::make_shared<WebShareConfig>();
    };
    std::shared_ptr<Holder> holder_ = std::make_shared<Holder>();
};

/// How long an accepted session may go without a running upload before it ends as if its
/// sender had cancelled it. A sender that vanished after its session was accepted would
/// otherwise hold the slot, and answer every other peer 409, until the process restarts.
inline constexpr std::chrono::seconds default_session_idle_limit{120};

/// The receiving state: the session slot, where server events go, whether checksums are
/// verified, the PIN and its attempt table.
struct ReceiveContext {
    std::shared_ptr<ServerEventChannel> events;
    std::optional<std::string> pin;
    std::shared_ptr<AttemptTable> attempts = std::make_shared<AttemptTable>();
    std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
    /// Verify uploads whose description carries a SHA-256.
    bool verify_checksums = false;
    /// Where received files are written (the runtime's file-I/O pool).
    runtime::FileIoPool* file_pool = nullptr;
    /// See default_session_idle_limit.
    std::chrono::milliseconds session_idle_limit = default_session_idle_limit;
    /// The sessions' idle watches, the file writers and what a request leaves behind;
    /// stopped with the server.
    runtime::TaskGroup tasks{"receive"};
};

struct AppState {
    std::shared_ptr<SharedDeviceInfo> device_info;
    SharedWebShare web_share;
    std::shared_ptr<NonceTable> received_nonces = std::make_shared<NonceTable>();
    std::shared_ptr<NonceTable> sent_nonces = std::make_shared<NonceTable>();
    /// Absent: the show endpoint answers 404.
    std::shared_ptr<ShowContext> show;
    /// Absent: the receiving endpoints answer 404.
    std::shared_ptr<ReceiveContext> receive;
    /// Bounds on every peer connection.
    ConnectionLimits limits;
};

}  // namespace tidewren::http::server
