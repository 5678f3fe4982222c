#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tidewren::runtime {

/// A wake-up signal with a stored permit: a notification given while no task waits is
/// kept (at most one) and satisfies the next wait, so a signal is never lost between a
/// waiter's check and its wait. Cheap to copy; copies share one signal.
class Notify {
public:
    Notify();

    /// Wakes the oldest waiter, or stores the permit when nobody waits. Any thread.
    void notify() const;

    /// Completes once a notification is available, consuming it. Cancellable; a cancelled
    /// wait consumes nothing.
    boost::asio::awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tidewren::runtime
