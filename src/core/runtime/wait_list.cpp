/*
 * Stores suspended waits in arrival order and gives them up by moving them out of the list.
 * Removal under the mutex decides who completes a wait: a primitive that takes it or the canceller
 * that finds it, never both. Completion itself goes through complete(), which posts the handler to
 * the waiter's executor.
 */
#include "core/runtime/wait_list.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace tidewren::runtime::detail {

namespace asio = boost::asio;

void complete(PendingWait wait, boost::system::error_code ec) {
    auto executor = std::move(wait.executor);
    asio::post(executor, [handler = std::move(wait.handler), ec]() mutable { std::move(handler)(ec); });
}

// Ids count up and are not reused after a removal, so a late canceller cannot hit a newer waiter.
std::uint64_t WaitState::add(PendingWait wait, WaitKind kind) {
    const auto id = next_id_++;
    waiters_.push_back(Waiter{id, kind, std::move(wait)});
    return id;
}

// Skips waiters of the other kind without disturbing them: with observe 0, consume 1 and consume 2
// queued, asking for consume returns 1 and leaves 0 and 2.
std::optional<PendingWait> WaitState::pop_front(WaitKind kind) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->kind == kind) {
            std::optional<PendingWait> out(std::move(it->wait));
            waiters_.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

std::vector<PendingWait> WaitState::take_all() {
    std::vector<PendingWait> all;
    all.reserve(waiters_.size());
    for (auto& waiter : waiters_)
        all.push_back(std::move(waiter.wait));
    waiters_.clear();
    return all;
}

std::vector<PendingWait> WaitState::take_all(WaitKind kind) {
    std::vector<PendingWait> taken;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->kind == kind) {
            taken.push_back(std::move(it->wait));
            // erase invalidates the current iterator, so the loop continues from the one it
            // returns.
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::optional<PendingWait> WaitState::remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
            std::optional<PendingWait> out(std::move(it->wait));
            waiters_.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

// Reacts to a request carrying at least one of the three cancellation bits and ignores an empty
// one.
void WaitCanceller::operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
    std::optional<PendingWait> handler;
    {
        std::lock_guard lock(state_->mutex);
        handler = state_->remove(id_);
    }
    // Empty when the wait was already taken; otherwise it is completed after the lock is released.
    if (handler)
        complete(std::move(*handler), asio::error::operation_aborted);
}

}  // namespace tidewren::runtime::detail
