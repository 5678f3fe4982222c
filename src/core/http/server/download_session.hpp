#pragma once
// The web share's download sessions: one browser's permission to download the offered
// files, keyed by the browser's own address text, pending while the device's user
// decides and accepted once allowed.

#include "core/http/server/client_info.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tidewren::http::server {

enum class DownloadSessionState { pending, accepted };

/// One browser's permission to download.
struct DownloadSession {
    ClientAddress address;
    DownloadSessionState state = DownloadSessionState::pending;

    friend bool operator==(const DownloadSession&, const DownloadSession&) = default;
};

/// The download sessions by session id, behind one lock held for a single lookup,
/// insert, mark or removal. Accepted sessions stay for the life of the server.
class DownloadSessions {
public:
    /// Whether `id` names an accepted session of `address` (IP version, bytes and scope).
    bool is_accepted(const std::string& id, const ClientAddress& address) const;
    /// Stores `id` as a pending session of `address`, replacing what `id` held.
    void begin(const std::string& id, const ClientAddress& address);
    /// Marks `id` accepted. Stores it anew should it have gone meanwhile (an abandoned
    /// earlier request of the same browser removed it), so that an allowed browser always
    /// gets the session it is told of.
    void accept(const std::string& id, const ClientAddress& address);
    /// Removes `id` unless it is accepted.
    void remove_unless_accepted(const std::string& id);

    /// The session `id`, if any; for checks.
    std::optional<DownloadSession> find(const std::string& id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DownloadSession> sessions_;
};

}  // namespace tidewren::http::server
