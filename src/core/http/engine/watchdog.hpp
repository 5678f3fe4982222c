#pragma once
// Deadlines on a connection's waits for its peer, and the table of a server's live
// connections that keeps their number under the cap.

#include "core/http/engine/limits.hpp"
#include "core/http/engine/memory_budget.hpp"
#include "core/runtime/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace tidewren::http::engine {

/// Ends a connection whose peer kept it waiting too long. The connection arms it before
/// each wait on the peer and disarms it while the wait is its own (a handler working);
/// `expired()`, raced against the connection's work, completes when an armed deadline
/// passes or `expire()` is called. Arming is two atomic stores, cheap enough for every
/// read: the timer sleeps no longer than the shortest of the limits it is armed with, so
/// no deadline armed meanwhile can pass unseen, and it simply sleeps again when the
/// deadline has moved on. Every deadline armed must be one of those limits.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
public:
    using Clock = std::chrono::steady_clock;

    /// `executor` is the connection's (its loop); `expired()` runs there.
    Watchdog(boost::asio::any_io_executor executor, ConnectionLimits limits);

    const ConnectionLimits& limits() const { return limits_; }

    /// The peer must have done its part within `within`. `idle`: the connection waits
    /// for a new request (or, HTTP/2, has no open stream) and may be closed first when the
    /// server is full.
    void arm(Clock::duration within, bool idle);
    /// No deadline: the connection is busy with its own work.
    void disarm();
    /// Marks the connection idle or busy without touching its deadline.
    void set_idle(bool idle) { idle_.store(idle, std::memory_order_relaxed); }
    bool idle() const { return idle_.load(std::memory_order_relaxed); }

    /// Ends the connection now. Any thread.
    void expire();
    /// True once expire() was called or an armed deadline passed.
    bool is_expired() const;

    /// Completes once the connection is to end.
    boost::asio::awaitable<void> expired();

    /// The connection's share of its server's memory budget; null when it has none. Set
    /// once, before the connection is served.
    const std::shared_ptr<MemoryBudget::Share>& memory() const { return memory_; }
    void share_memory(std::shared_ptr<MemoryBudget::Share> share) { memory_ = std::move(share); }

private:
    static constexpr std::int64_t none = INT64_MAX;

    ConnectionLimits limits_;
    Clock::duration poll_;
    boost::asio::steady_timer timer_;
    std::atomic<std::int64_t> deadline_{none};
    std::atomic<bool> idle_{true};
    std::shared_ptr<MemoryBudget::Share> memory_;
};

/// A server's live connections, oldest first; owned by a std::shared_ptr, which its
/// entries share. Any thread.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    /// `budget`, when given, is shared by the connections admitted: each gets its share.
    explicit ConnectionTable(std::size_t cap, std::shared_ptr<MemoryBudget> budget = nullptr)
        : cap_(cap), budget_(std::move(budget)) {}

    /// A connection's place in the table, left when destroyed.
    class Entry {
    public:
        Entry() = default;
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&& other) noexcept;
        ~Entry() { leave(); }

        explicit operator bool() const { return table_ != nullptr; }

    private:
        friend class ConnectionTable;
        Entry(std::shared_ptr<ConnectionTable> table, std::list<std::shared_ptr<Watchdog>>::iterator at)
            : table_(std::move(table)), at_(at) {}

        void leave();

        std::shared_ptr<ConnectionTable> table_;
        std::list<std::shared_ptr<Watchdog>>::iterator at_;
    };

    /// Admits a new connection. At the cap, the oldest idle connection is told to end and
    /// the new one admitted; with none idle, the new one is refused (an empty Entry).
    /// Connections told to end no longer count. An admitted connection's watchdog gets its
    /// share of the memory budget.
    Entry admit(std::shared_ptr<Watchdog> watchdog);

    /// The memory budget its connections share; null when none.
    const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }

    std::size_t size() const;

    /// The connections' tasks: the server waits for them when it stops.
    const runtime::TaskGroup& tasks() const { return tasks_; }

private:
    std::size_t cap_;
    std::shared_ptr<MemoryBudget> budget_;
    runtime::TaskGroup tasks_{"server connections"};
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Watchdog>> live_;
};

}  // namespace tidewren::http::engine
