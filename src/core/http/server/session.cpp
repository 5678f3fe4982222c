/*
 * Turns each call on the slot into an event for machine_ and reads the outcome from the actions
 * that feed() returns. A session enters through try_begin(), then activate() accepts it or
 * clear_pending() declines it; begin_upload() and finish_file() bracket a file's transfer, and
 * finish_file(), check_idle() or cancel() can report the end. mutex_ guards both the machine and
 * pending_cancel_. random_uuid() uses none of this state.
 */
#include "core/http/server/session.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace tidewren::http::server {

namespace {

// Folds the machine's finer states into the four reported ones; a file due for a retry shows as
// pending again.
ReceiveFileStatus status_of(incoming::FileState state) {
    switch (state) {
    case incoming::FileState::waiting:
    case incoming::FileState::retry: return ReceiveFileStatus::pending;
    case incoming::FileState::reserved:
    case incoming::FileState::uploading:
    case incoming::FileState::placing: return ReceiveFileStatus::uploading;
    case incoming::FileState::done: return ReceiveFileStatus::finished;
    case incoming::FileState::failed: return ReceiveFileStatus::failed;
    }
    // Reached only by a value outside the listed enumerators.
    return ReceiveFileStatus::failed;
}

// Returns the first action of type T, or null. The pointer refers into `actions`, so callers that
// read through it keep the list in a local variable.
template <class T>
const T* find_action(const incoming::Actions& actions) {
    for (const auto& action : actions)
        if (const auto* found = std::get_if<T>(&action))
            return found;
    return nullptr;
}

}  // namespace

bool SessionSlot::try_begin(PendingSession session) {
    std::lock_guard lock(mutex_);
    const auto actions = machine_.feed(incoming::Offer{session.id, session.address, {}});
    if (find_action<incoming::AskFrontEnd>(actions) == nullptr)
        return false;
    // Stored under the same lock as the offer, so cancel() cannot pair the new session with an
    // earlier token. A refused offer returns above and leaves the stored token alone.
    pending_cancel_ = std::move(session.cancel);
    return true;
}

// Builds the event before taking the lock, which then covers only the feed. False means the
// machine did not answer with Started.
bool SessionSlot::activate(ActiveSession session) {
    incoming::Accept accept{session.id, {}, std::chrono::steady_clock::now()};
    for (auto& [id, file] : session.files)
        accept.files.emplace(id, incoming::AcceptedFile{std::move(file.file), std::move(file.token)});
    std::lock_guard lock(mutex_);
    return find_action<incoming::Started>(machine_.feed(std::move(accept))) != nullptr;
}

// Leaves pending_cancel_ as it is: cancel() reads it only after a CancelPending action, and the
// next successful try_begin() replaces it.
void SessionSlot::clear_pending(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    machine_.feed(incoming::Decline{session_id});
}

// Every refusal comes back as the same nullopt, without a reason.
std::optional<UploadStart> SessionSlot::begin_upload(const std::string& session_id, const std::string& file_id,
                                                        const std::string& token, const ClientAddress& address) {
    std::lock_guard lock(mutex_);
    const auto actions = machine_.feed(incoming::UploadBegins{session_id, file_id, token, address, 0, {}});
    const auto* admitted = find_action<incoming::UploadAdmitted>(actions);
    if (admitted == nullptr)
        return std::nullopt;
    // The unchecked lookup relies on admission implying that the session and file exist; the lock
    // is still held, so no other call can remove them in between.
    return UploadStart{machine_.find(session_id)->files.at(file_id).dto, admitted->attempt};
}

// True says that the session ended with this call, not that the file succeeded.
bool SessionSlot::finish_file(const std::string& session_id, const std::string& file_id, FileOutcome outcome) {
    std::lock_guard lock(mutex_);
    const auto actions =
        machine_.feed(incoming::UploadEnds{session_id, file_id, 0, outcome, {}, std::chrono::steady_clock::now()});
    return find_action<incoming::Ended>(actions) != nullptr;
}

// Not a pure query: the tick itself can end the session. While it is still waiting, the result
// carries the deadline.
IdleCheck SessionSlot::check_idle(const std::string& session_id, std::chrono::steady_clock::time_point now,
                                  std::chrono::steady_clock::duration limit) {
    std::lock_guard lock(mutex_);
    const auto actions = machine_.feed(incoming::IdleTick{session_id, now, limit});
    if (const auto* wait = find_action<incoming::IdleWait>(actions))
        return IdleCheck{IdleCheck::State::waiting, wait->deadline};
    if (find_action<incoming::Ended>(actions) != nullptr)
        return IdleCheck{IdleCheck::State::expired, {}};
    return IdleCheck{IdleCheck::State::gone, {}};
}

// Writes pending_id only when the result is pending_cancelled.
CancelOutcome SessionSlot::cancel(const std::optional<std::string>& session_id, const ClientAddress& address,
                                  std::string& pending_id) {
    std::unique_lock lock(mutex_);
    const auto actions = machine_.feed(incoming::Cancel{session_id, address});
    if (const auto* pending = find_action<incoming::CancelPending>(actions)) {
        // The waiting prepare-upload answers, and its guard empties the slot. The token
        // is fired outside the lock: its waiter touches the slot again.
        pending_id = pending->id;
        // Copied while locked, because once the lock is released a new try_begin() may overwrite
        // the member.
        auto token = pending_cancel_;
        lock.unlock();
        token.cancel();
        return CancelOutcome::pending_cancelled;
    }
    if (find_action<incoming::Ended>(actions) != nullptr)
        return CancelOutcome::active_removed;
    if (find_action<incoming::NotOurs>(actions) != nullptr)
        return CancelOutcome::peer_cancelled;
    return CancelOutcome::nothing;
}

bool SessionSlot::empty() const {
    std::lock_guard lock(mutex_);
    return machine_.empty();
}

// Builds a snapshot that callers can read without the lock, but which may be outdated as soon as
// it returns. An offer not yet accepted gives nullopt.
std::optional<ActiveSession> SessionSlot::active() const {
    std::lock_guard lock(mutex_);
    const auto* current = machine_.current();
    if (current == nullptr || current->phase != incoming::Phase::accepted)
        return std::nullopt;
    ActiveSession session{current->id, current->address, {}, current->idle_since};
    for (const auto& [id, file] : current->files)
        session.files.emplace(id, ReceiveFile{file.dto, file.token, file.attempts, status_of(file.state)});
    return session;
}

std::string random_uuid() {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes returns 1 on success; anything else throws, as the zeroed buffer would otherwise
    // yield the same id again.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("random generator failed");
    // Keeps the low four bits: 0xAB becomes 0x4B, so the third group starts with 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
        // dashes fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace tidewren::http::server
