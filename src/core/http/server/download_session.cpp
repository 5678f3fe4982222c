/*
 * Keeps the sessions in one map, locking the mutex anew in each method, so two calls in a row are
 * not atomic together: what one call saw may have changed by the next.
 */
#include "core/http/server/download_session.hpp"

namespace tidewren::http::server {

bool DownloadSessions::is_accepted(const std::string& id, const ClientAddress& address) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    return it != sessions_.end() && it->second.state == DownloadSessionState::accepted && it->second.address == address;
}

void DownloadSessions::begin(const std::string& id, const ClientAddress& address) {
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(id, DownloadSession{address, DownloadSessionState::pending});
}

void DownloadSessions::accept(const std::string& id, const ClientAddress& address) {
    std::lock_guard lock(mutex_);
    // This overwrites the stored address as well as the state, so the session afterwards answers
    // only to the address given here.
    sessions_.insert_or_assign(id, DownloadSession{address, DownloadSessionState::accepted});
}

void DownloadSessions::remove_unless_accepted(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second.state != DownloadSessionState::accepted)
        sessions_.erase(it);
}

std::optional<DownloadSession> DownloadSessions::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end())
        return std::nullopt;
    // The copy is made before the lock is released, so the caller's session stays unchanged by
    // later calls.
    return it->second;
}

}  // namespace tidewren::http::server
