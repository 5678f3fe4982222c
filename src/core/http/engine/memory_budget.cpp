/*
 * Keeps one byte count for all connections under one mutex, and a part of it for each share. A
 * take that does not fit marks idle shares as closing and adds their bytes to leaving_, so room is
 * judged by held_ minus leaving_. held_ itself falls only as shares give back or are destroyed.
 * leaving_ stays the sum held by the closing shares, which is why each change to a share's bytes
 * checks closing_.
 */
#include "core/http/engine/memory_budget.hpp"

#include "core/http/engine/watchdog.hpp"
#include "core/log/log.hpp"

#include <algorithm>
#include <vector>

namespace tidewren::http::engine {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::http::server");
    return instance;
}

}  // namespace

// The budget must itself be owned by a shared_ptr, which each share then keeps alive. The list
// holds plain pointers; a share's destructor takes its entry out through at_.
std::shared_ptr<MemoryBudget::Share> MemoryBudget::join(std::weak_ptr<Watchdog> watchdog) {
    std::shared_ptr<Share> share(new Share(shared_from_this(), std::move(watchdog)));
    std::lock_guard lock(mutex_);
    share->at_ = shares_.insert(shares_.end(), share.get());
    return share;
}

std::size_t MemoryBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool MemoryBudget::take(Share& share, std::size_t bytes, bool held_already) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const auto count = [&] {
        held_ += bytes;
        share.held_ += bytes;
        if (share.closing_)
            leaving_ += bytes;
        share.moved_ = now;
        return true;
    };
    if (!held_already && (share.closing_ || bytes > limit_))
        return false;
    // What may be held before this take: held_ - leaving_ must not pass it.
    const std::size_t room_before = bytes > limit_ ? 0 : limit_ - bytes;
    // With a limit of 100 and a take of 30, room_before is 70: at 90 held and none leaving, idle
    // shares holding at least 20 together have to close.
    if (held_ - leaving_ > room_before) {
        // The connections that hold bytes idly, the largest first (the oldest first among
        // equals: the list is in joining order and the sort is stable).
        std::vector<Share*> idle;
        for (Share* other : shares_)
            if (other != &share && !other->closing_ && other->held_ > 0 && now - other->moved_ >= idle_holder_after)
                idle.push_back(other);
        std::stable_sort(idle.begin(), idle.end(), [](const Share* a, const Share* b) { return a->held_ > b->held_; });
        std::size_t freed = 0;
        std::size_t closing = 0;
        // Only counts; no share is marked yet, so a refused take leaves them all as they were.
        while (closing < idle.size() && held_ - leaving_ - freed > room_before)
            freed += idle[closing++]->held_;
        // Closing them would not make room: they stay, and what must count counts.
        if (held_ - leaving_ - freed > room_before && !held_already)
            return false;
        for (std::size_t i = 0; i < closing; ++i) {
            Share* other = idle[i];
            other->closing_ = true;
            leaving_ += other->held_;
            // Runs with mutex_ held, so expire() must not enter the budget on this thread. A share
            // whose watchdog is gone still counts as leaving.
            if (auto watchdog = other->watchdog_.lock())
                watchdog->expire();
        }
        logger()->debug("Memory budget of {} bytes short: closed {} connections holding {} bytes idly", limit_,
                        closing, freed);
    }
    return count();
}

void MemoryBudget::give_back(Share& share, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // Keeps the unsigned counts from wrapping: giving back 50 of 30 held subtracts 30.
    bytes = std::min(bytes, share.held_);
    share.held_ -= bytes;
    held_ -= bytes;
    if (share.closing_)
        leaving_ -= bytes;
    share.moved_ = Clock::now();
}

void MemoryBudget::leave(Share& share) {
    std::lock_guard lock(mutex_);
    held_ -= share.held_;
    if (share.closing_)
        leaving_ -= share.held_;
    share.held_ = 0;
    shares_.erase(share.at_);
}

MemoryBudget::Share::~Share() {
    budget_->leave(*this);
}

bool MemoryBudget::Share::take(std::size_t bytes) {
    return budget_->take(*this, bytes, false);
}

void MemoryBudget::Share::hold(std::size_t bytes) {
    budget_->take(*this, bytes, true);
}

void MemoryBudget::Share::give_back(std::size_t bytes) {
    budget_->give_back(*this, bytes);
}

}  // namespace tidewren::http::engine
