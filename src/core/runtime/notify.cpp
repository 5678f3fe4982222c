#include "core/runtime/notify.hpp"

#include "core/runtime/wait_list.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tidewren::runtime {

struct Notify::State : detail::WaitState {
    bool permit = false;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify() const {
    std::optional<detail::WaitHandler> waiter;
    {
        std::lock_guard lock(state_->mutex);
        waiter = state_->pop_front();
        if (!waiter) {
            state_->permit = true;
            return;
        }
    }
    detail::complete(std::move(*waiter));
}

boost::asio::awaitable<void> Notify::wait() const {
    auto state = state_;  // alive until the wait ends, even if this Notify is not
    co_await detail::async_wait(
        *state,
        [](detail::WaitState& base) {
            auto& s = static_cast<State&>(base);
            if (!s.permit)
                return false;
            s.permit = false;
            return true;
        },
        boost::asio::use_awaitable);
}

}  // namespace tidewren::runtime
