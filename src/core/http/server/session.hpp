#pragma once
// The receiving side's session slot as the endpoints (prepare-upload, upload, cancel) see
// it: the server's side of the incoming-transfer machine (incoming.hpp), its events
// given and its actions read back in the terms of one request.

#include "core/http/server/client_info.hpp"
#include "core/http/server/incoming.hpp"
#include "core/model/wire.hpp"
#include "core/runtime/cancellation.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tidewren::http::server {

enum class ReceiveFileStatus : std::uint8_t { pending = 0, uploading = 1, finished = 2, failed = 3 };

/// One accepted file of an active session.
struct ReceiveFile {
    model::FileDto file;
    std::string token;
    /// Upload attempts started, saturating at 255.
    std::uint8_t attempts = 0;
    ReceiveFileStatus status = ReceiveFileStatus::pending;
};

/// An upload that may run: the file's description and which attempt at it this is.
struct UploadStart {
    model::FileDto file;
    /// 1 for the file's first upload; counts up to 255.
    std::uint8_t attempt = 1;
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
    /// When the session became active or its last upload ended; set by the slot.
    std::chrono::steady_clock::time_point idle_since{};
};

/// What an idle check of an active session found.
struct IdleCheck {
    enum class State : std::uint8_t {
        gone,     ///< the slot no longer holds that active session
        expired,  ///< it went the idle limit without a running upload and was removed
        waiting,  ///< it is still active: check again at `deadline`
    };
    State state = State::gone;
    std::chrono::steady_clock::time_point deadline{};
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
    /// Turns the pending session of `session`'s id into `session`; its idle time starts.
    /// False, and nothing changes, when the slot holds anything else.
    bool activate(ActiveSession session);
    /// Empties the slot if it holds the pending session `session_id`.
    void clear_pending(const std::string& session_id);

    /// Checks an upload of `file_id` and marks the file uploading (one more attempt):
    /// the slot must hold the active session `session_id` of `address`, with that file,
    /// that token, and the file pending. The file's description and the attempt, or nothing.
    std::optional<UploadStart> begin_upload(const std::string& session_id, const std::string& file_id,
                                               const std::string& token, const ClientAddress& address);

    /// Records the outcome of an upload. True when the session thereby ended (every file
    /// final): the slot is then empty. The session's idle time starts again.
    bool finish_file(const std::string& session_id, const std::string& file_id, FileOutcome outcome);

    /// Removes the active session `session_id` when, at `now`, no upload of it runs and it
    /// has been idle for `limit` (since it became active or its last upload ended). While
    /// an upload runs the next check is due `limit` from `now`.
    IdleCheck check_idle(const std::string& session_id, std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::duration limit);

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
    incoming::Machine machine_{incoming::Side::server};
    /// The pending request's cancel, fired when its sender cancels it.
    runtime::CancellationToken pending_cancel_;
};

/// A random version-4 UUID in its lower-case hyphenated 36-character form, from a
/// cryptographically strong source.
std::string random_uuid();

}  // namespace tidewren::http::server
