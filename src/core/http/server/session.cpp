#include "core/http/server/session.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tidewren::http::server {

bool SessionSlot::try_begin(PendingSession session) {
    std::lock_guard lock(mutex_);
    if (session_)
        return false;
    session_ = std::move(session);
    return true;
}

bool SessionSlot::activate(ActiveSession session) {
    session.idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    const auto* pending = session_ ? std::get_if<PendingSession>(&*session_) : nullptr;
    if (pending == nullptr || pending->id != session.id)
        return false;
    session_ = std::move(session);
    return true;
}

void SessionSlot::clear_pending(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    const auto* pending = session_ ? std::get_if<PendingSession>(&*session_) : nullptr;
    if (pending != nullptr && pending->id == session_id)
        session_.reset();
}

std::optional<UploadStart> SessionSlot::begin_upload(const std::string& session_id, const std::string& file_id,
                                                        const std::string& token, const ClientAddress& address) {
    std::lock_guard lock(mutex_);
    auto* active = session_ ? std::get_if<ActiveSession>(&*session_) : nullptr;
    if (active == nullptr || active->id != session_id || !(active->address == address))
        return std::nullopt;
    auto it = active->files.find(file_id);
    if (it == active->files.end() || it->second.token != token || it->second.status != ReceiveFileStatus::pending)
        return std::nullopt;
    auto& file = it->second;
    file.status = ReceiveFileStatus::uploading;
    if (file.attempts < UINT8_MAX)
        ++file.attempts;
    return UploadStart{file.file, file.attempts};
}

bool SessionSlot::finish_file(const std::string& session_id, const std::string& file_id, FileOutcome outcome) {
    std::lock_guard lock(mutex_);
    auto* active = session_ ? std::get_if<ActiveSession>(&*session_) : nullptr;
    if (active == nullptr || active->id != session_id)
        return false;
    if (auto it = active->files.find(file_id);
        it != active->files.end() && it->second.status == ReceiveFileStatus::uploading) {
        auto& file = it->second;
        switch (outcome) {
        case FileOutcome::success: file.status = ReceiveFileStatus::finished; break;
        case FileOutcome::failure: file.status = ReceiveFileStatus::failed; break;
        case FileOutcome::checksum_mismatch:
            file.status = file.attempts < max_checksum_attempts ? ReceiveFileStatus::pending : ReceiveFileStatus::failed;
            break;
        }
        // An upload ended: the session's idle time starts again.
        active->idle_since = std::chrono::steady_clock::now();
    }
    const bool all_final = std::all_of(active->files.begin(), active->files.end(), [](const auto& entry) {
        return entry.second.status == ReceiveFileStatus::finished || entry.second.status == ReceiveFileStatus::failed;
    });
    if (!all_final)
        return false;
    session_.reset();
    return true;
}

IdleCheck SessionSlot::check_idle(const std::string& session_id, std::chrono::steady_clock::time_point now,
                                  std::chrono::steady_clock::duration limit) {
    std::lock_guard lock(mutex_);
    auto* active = session_ ? std::get_if<ActiveSession>(&*session_) : nullptr;
    if (active == nullptr || active->id != session_id)
        return IdleCheck{IdleCheck::State::gone, {}};
    const bool uploading = std::any_of(active->files.begin(), active->files.end(), [](const auto& entry) {
        return entry.second.status == ReceiveFileStatus::uploading;
    });
    if (uploading)
        return IdleCheck{IdleCheck::State::waiting, now + limit};
    const auto deadline = active->idle_since + limit;
    if (deadline > now)
        return IdleCheck{IdleCheck::State::waiting, deadline};
    session_.reset();
    return IdleCheck{IdleCheck::State::expired, {}};
}

CancelOutcome SessionSlot::cancel(const std::optional<std::string>& session_id, const ClientAddress& address,
                                  std::string& pending_id) {
    std::unique_lock lock(mutex_);
    if (session_) {
        if (auto* pending = std::get_if<PendingSession>(&*session_);
            pending != nullptr && pending->address == address && (!session_id || *session_id == pending->id)) {
            // The waiting prepare-upload answers, and its guard empties the slot. The token
            // is fired outside the lock: its waiter touches the slot again.
            pending_id = pending->id;
            auto token = pending->cancel;
            lock.unlock();
            token.cancel();
            return CancelOutcome::pending_cancelled;
        }
    }
    if (!session_id)
        return CancelOutcome::nothing;
    if (session_) {
        if (auto* active = std::get_if<ActiveSession>(&*session_);
            active != nullptr && active->id == *session_id && active->address == address) {
            session_.reset();
            return CancelOutcome::active_removed;
        }
    }
    return CancelOutcome::peer_cancelled;
}

bool SessionSlot::empty() const {
    std::lock_guard lock(mutex_);
    return !session_.has_value();
}

std::optional<ActiveSession> SessionSlot::active() const {
    std::lock_guard lock(mutex_);
    if (session_)
        if (auto* active = std::get_if<ActiveSession>(&*session_))
            return *active;
    return std::nullopt;
}

std::string random_uuid() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("random generator failed");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace tidewren::http::server
