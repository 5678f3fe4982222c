#include "core/runtime/wait_list.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

namespace tidewren::runtime::detail {

namespace asio = boost::asio;

void complete(WaitHandler handler, boost::system::error_code ec) {
    // blocking.never: the handler runs after this call returns, never inside it.
    auto executor = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                 asio::execution::blocking.never, asio::execution::outstanding_work.tracked);
    executor.execute([handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

std::uint64_t WaitState::add(WaitHandler handler, WaitKind kind) {
    const auto id = next_id_++;
    waiters_.push_back(Waiter{id, kind, std::move(handler)});
    return id;
}

std::optional<WaitHandler> WaitState::pop_front(WaitKind kind) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->kind == kind) {
            std::optional<WaitHandler> out(std::move(it->handler));
            waiters_.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

std::vector<WaitHandler> WaitState::take_all() {
    std::vector<WaitHandler> all;
    all.reserve(waiters_.size());
    for (auto& waiter : waiters_)
        all.push_back(std::move(waiter.handler));
    waiters_.clear();
    return all;
}

std::vector<WaitHandler> WaitState::take_all(WaitKind kind) {
    std::vector<WaitHandler> taken;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->kind == kind) {
            taken.push_back(std::move(it->handler));
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::optional<WaitHandler> WaitState::remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
            std::optional<WaitHandler> out(std::move(it->handler));
            waiters_.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

void WaitCanceller::operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
    std::optional<WaitHandler> handler;
    {
        std::lock_guard lock(state_->mutex);
        handler = state_->remove(id_);
    }
    if (handler)
        complete(std::move(*handler), asio::error::operation_aborted);
}

}  // namespace tidewren::runtime::detail
