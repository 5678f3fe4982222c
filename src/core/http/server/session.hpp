#pragma once
// The receiving side's session bookkeeping: the single session slot, pending and active
// upload sessions, and per-file status. Plain state transitions under one lock; the
// endpoints (prepare-upload, upload, cancel) drive them.

#include "core/http/server/client_info.hpp"
#include "core/model/wire.hpp"
#include "core/runtime/cancellation.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tidewren::http::server {

enum class ReceiveFileStatus : std::uint8_t { pending = 0, uploading = 1, finished = 2, failed = 3 };

/// The result of one upload.
enum class FileOutcome : std::uint8_t { success = 0, failure = 1, checksum_mismatch = 2 };

/// Uploads of one file allowed when its checksum keeps failing.
inline constexpr std::uint8_t max_checksum_attempts = 3;

/// One accepted file of an active session.
struct ReceiveFile {
    model::FileDto file;
    std::string token;
    /// Upload attempts started, saturating at 255.
    std::uint8_t attempts = 0;
    ReceiveFileStatus status = ReceiveFileStatus::pending;
};

/// A request waiting for the controller's answer.
struct PendingSession {
    std::string id;
    ClientAddress address;
    runtime::CancellationToken cancel;
};

/// An accepted session: only the accepted files are in its table.
struct ActiveSession {
    std::string id;
    ClientAddress address;
    std::map<std::string, ReceiveFile> files;
};

/// What a cancel request did.
enum class CancelOutcome {
    pending_cancelled,  ///< the caller's pending request was cancelled
    nothing,            ///< no session id given and nothing pending of the caller
    active_removed,     ///< the caller's active session with that id was removed
    peer_cancelled,     ///< the id matched nothing of the caller's
};

/// The one place where upload sessions live: at most one per device.
class SessionSlot {
public:
    /// Stores `session` as pending when the slot is empty; false when it holds any session.
    bool try_begin(PendingSession session);
    /// Stores the active session, replacing whatever the slot holds.
    void activate(ActiveSession session);
    /// Empties the slot if it holds a pending session (of any id).
    void clear_pending();

    /// Checks an upload of `file_id` and marks the file uploading (one more attempt):
    /// the slot must hold the active session `session_id` of `address`, with that file,
    /// that token, and the file pending. The file's description, or nothing.
    std::optional<model::FileDto> begin_upload(const std::string& session_id, const std::string& file_id,
                                               const std::string& token, const ClientAddress& address);

    /// Records the outcome of an upload. True when the session thereby ended (every file
    /// final): the slot is then empty.
    bool finish_file(const std::string& session_id, const std::string& file_id, FileOutcome outcome);

    /// A cancel from `address`, with an optional session id. `pending_id` receives the
    /// cancelled pending session's id.
    CancelOutcome cancel(const std::optional<std::string>& session_id, const ClientAddress& address,
                         std::string& pending_id);

    /// Whether the slot is empty; for checks.
    bool empty() const;
    /// A copy of the active session, if that is what the slot holds; for checks.
    std::optional<ActiveSession> active() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::variant<PendingSession, ActiveSession>> session_;
};

/// A random version-4 UUID in its lower-case hyphenated 36-character form, from a
/// cryptographically strong source.
std::string random_uuid();

}  // namespace tidewren::http::server
