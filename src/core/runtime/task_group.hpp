#pragma once
// Tasks with an owner. Every task of the helper is spawned into a group: the group runs it
// on a serial executor, logs an exception that escapes it, and on stop cancels it and
// waits for it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace tidewren::runtime {

/// A set of running tasks. Each task runs on the executor it is given when that is serial
/// (one of the runtime's loops, where the helper's tasks run, or a strand), else on a
/// strand of its own; an exception that escapes a task is logged at
/// ERROR with the group's and the task's names; `stop()` cancels every task and waits
/// until all have ended. A TaskGroup is a handle: copies share the group, and a task may
/// hold one to spawn its own helpers. Any thread.
class TaskGroup {
public:
    explicit TaskGroup(std::string name);

    /// Starts `task`, called `what` in the log, on `executor` (task_strand).
    void spawn(const boost::asio::any_io_executor& executor, std::string what, boost::asio::awaitable<void> task) const;

    /// Cancels every task running now (terminal cancellation, delivered on the task's
    /// executor). The group stays usable: a task spawned later runs as usual, so an owner
    /// that stops spawning first (its loops, its listeners) should do so before.
    void cancel() const;

    /// Completes once no task of the group is running (at once when none is).
    boost::asio::awaitable<void> join() const;

    /// cancel(), then join().
    boost::asio::awaitable<void> stop() const;

    /// The number of tasks still running.
    std::size_t size() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tidewren::runtime
