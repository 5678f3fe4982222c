/*
 * Implements a one-way flag shared by all copies of a token. cancel() sets it and collects the
 * waiting tasks under one mutex, then completes them, while cancelled() waits on that same state.
 */
#include "core/runtime/cancellation.hpp"

#include "core/runtime/wait_list.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tidewren::runtime {

struct CancellationToken::State : detail::WaitState {
    bool fired = false;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::vector<detail::PendingWait> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->fired)
            return;
        state_->fired = true;
        waiters = state_->take_all();
    }
    // Runs after the lock is released, so a completion that touches this token again does not meet
    // a held mutex.
    for (auto& waiter : waiters)
        detail::complete(std::move(waiter));
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    auto state = state_;  // alive until the wait ends, even if this token is not
    // Observing consumes nothing, so one firing satisfies every waiter.
    co_await detail::async_wait(
        *state, [](detail::WaitState& base) { return static_cast<State&>(base).fired; },
        detail::WaitKind::observe, boost::asio::use_awaitable);
}

}  // namespace tidewren::runtime
