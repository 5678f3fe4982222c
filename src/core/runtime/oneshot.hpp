#pragma once

#include "core/runtime/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tidewren::runtime {

namespace detail {
template <class T>
struct OneshotState : WaitState {
    std::optional<T> value;
    bool closed = false;  // the sender is gone (after sending or without sending)
    bool taken = false;   // the receiver has taken the value
};
}  // namespace detail

template <class T>
class OneshotReceiver;

/// Sending side of a one-shot responder: sends at most one value. Dropping it without
/// sending is seen by the receiver as closed. Move-only.
template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    /// Delivers `value`. Returns false, and drops the value, when the receiver is gone.
    bool send(T value) {
        if (!state_)
            return false;
        auto state = std::move(state_);
        return deliver(*state, std::move(value));
    }

    /// True while a value sent now could still be received.
    bool is_connected() const {
        if (!state_)
            return false;
        std::lock_guard lock(state_->mutex);
        return !state_->taken;
    }

private:
    friend class OneshotReceiver<T>;
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    static bool deliver(detail::OneshotState<T>& state, std::optional<T> value) {
        std::vector<detail::PendingWait> waiters;
        bool accepted = false;
        {
            std::lock_guard lock(state.mutex);
            accepted = value.has_value() && !state.taken;
            if (accepted)
                state.value = std::move(value);
            state.closed = true;
            waiters = state.take_all();
        }
        for (auto& waiter : waiters)
            detail::complete(std::move(waiter));
        return accepted;
    }

    void close() {
        if (state_) {
            auto state = std::move(state_);
            deliver(*state, std::nullopt);
        }
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

/// Receiving side of a one-shot responder. Move-only.
template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    /// Waits for the value; nullopt when the sender was dropped without sending (or the
    /// value was taken already). Cancellable: a wait cancelled before it completed can be
    /// repeated. In a race `a || b` wait with `ready()` instead: a receive that loses a
    /// race both sides finished would take the value with it.
    boost::asio::awaitable<std::optional<T>> receive() {
        co_await ready();
        std::lock_guard lock(state_->mutex);
        state_->taken = true;
        co_return std::exchange(state_->value, std::nullopt);
    }

    /// Completes once the value was sent or the sender is gone, taking nothing.
    boost::asio::awaitable<void> ready() const {
        auto state = state_;
        co_await detail::async_wait(
            *state, [](detail::WaitState& base) { return static_cast<detail::OneshotState<T>&>(base).closed; },
            detail::WaitKind::observe, boost::asio::use_awaitable);
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    // A dropped receiver refuses every later value, so the sender learns it is gone.
    void release() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->taken = true;
        state_->value.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

/// Creates a connected one-shot responder pair.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tidewren::runtime
