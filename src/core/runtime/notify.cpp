#include "core/runtime/notify.hpp"

#include "core/runtime/wait_list.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tidewren::runtime {

// A notify wakes every `ready()` waiter (they leave the permit in place), then hands the
// permit to the oldest `wait()` waiter, or stores it when none waits.
struct Notify::State : detail::WaitState {
    bool permit = false;
};

namespace {

bool take_permit(detail::WaitState& base) {
    auto& state = static_cast<Notify::State&>(base);
    if (!state.permit)
        return false;
    state.permit = false;
    return true;
}

bool has_permit(detail::WaitState& base) {
    return static_cast<Notify::State&>(base).permit;
}

}  // namespace

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify() const {
    std::vector<detail::PendingWait> woken;
    {
        std::lock_guard lock(state_->mutex);
        woken = state_->take_all(detail::WaitKind::observe);
        if (auto consumer = state_->pop_front(detail::WaitKind::consume))
            woken.push_back(std::move(*consumer));
        else
            state_->permit = true;
    }
    for (auto& waiter : woken)
        detail::complete(std::move(waiter));
}

boost::asio::awaitable<void> Notify::wait() const {
    auto state = state_;  // alive until the wait ends, even if this Notify is not
    co_await detail::async_wait(*state, take_permit, detail::WaitKind::consume, boost::asio::use_awaitable);
}

boost::asio::awaitable<void> Notify::ready() const {
    auto state = state_;
    co_await detail::async_wait(*state, has_permit, detail::WaitKind::observe, boost::asio::use_awaitable);
}

bool Notify::try_take() const {
    std::lock_guard lock(state_->mutex);
    return take_permit(*state_);
}

}  // namespace tidewren::runtime
