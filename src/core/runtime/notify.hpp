#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tidewren::runtime {

/// A wake-up signal with a stored permit: a notification given while no task waits is
/// kept (at most one) and satisfies the next wait, so a signal is never lost between a
/// waiter's check and its wait. Cheap to copy; copies share one signal.
///
/// In a race `a || b`, wait with `ready()` and take the permit with `try_take()` after
/// winning: Asio runs both sides to completion when both are ready at once and drops the
/// loser's result, so a consuming `wait()` that loses could swallow the permit.
class Notify {
public:
    Notify();

    /// Wakes the oldest waiter, or stores the permit when nobody waits. Any thread.
    void notify() const;

    /// Completes once a permit is available and takes it. Cancellable; a wait cancelled
    /// before it completed takes nothing.
    boost::asio::awaitable<void> wait() const;

    /// Completes once a permit is available, leaving it in place. Cancellable.
    boost::asio::awaitable<void> ready() const;

    /// Takes the permit if one is stored.
    bool try_take() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tidewren::runtime
