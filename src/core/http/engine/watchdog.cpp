/*
 * Times a connection's waits on its peer and keeps the number of live connections near a cap.
 * Arming only stores a deadline; expired() sleeps in bounded steps and rereads it after each wake.
 * The table's admit() reads the same atomics from outside the connection's loop and calls expire()
 * on an idle connection to make room.
 */
#include "core/http/engine/watchdog.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tidewren::http::engine {

namespace asio = boost::asio;

namespace {

std::int64_t ticks(Watchdog::Clock::time_point at) {
    return at.time_since_epoch().count();
}

}  // namespace

std::size_t max_connections_for(std::uint64_t descriptors) {
    // Half the descriptors, but at least one: 0 or 1 descriptors still give 1 connection.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptors / 2, 1, default_max_connections));
}

Watchdog::Watchdog(asio::any_io_executor executor, ConnectionLimits limits)
    : limits_(limits),
      // No longer than the shortest bound: every deadline is armed at least that far
      // ahead, so the timer, asleep for at most this long, never wakes after one.
      poll_(std::min({limits.handshake, limits.request_head, limits.keep_alive, limits.body_stall,
                      limits.linger_total})),
      timer_(std::move(executor)) {}

void Watchdog::arm(Clock::duration within, bool idle) {
    idle_.store(idle, std::memory_order_relaxed);
    deadline_.store(ticks(Clock::now() + within), std::memory_order_relaxed);
}

void Watchdog::disarm() {
    idle_.store(false, std::memory_order_relaxed);
    deadline_.store(none, std::memory_order_relaxed);
}

void Watchdog::expire() {
    // Zero lies in the past for the steady clock, so is_expired() turns true before the timer has
    // been cancelled.
    deadline_.store(0, std::memory_order_relaxed);
    // The timer is not safe to touch from other threads, so the cancel runs on its executor; the
    // captured pointer keeps the watchdog alive until then.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

bool Watchdog::is_expired() const {
    const auto deadline = deadline_.load(std::memory_order_relaxed);
    return deadline != none && ticks(Clock::now()) >= deadline;
}

asio::awaitable<void> Watchdog::expired() {
    for (;;) {
        const auto deadline = deadline_.load(std::memory_order_relaxed);
        const auto now = Clock::now();
        if (deadline != none && ticks(now) >= deadline)
            co_return;
        // Wakes at the deadline, or after `poll_` when a later arm may have moved it:
        // every deadline armed meanwhile lies at least `poll_` after its arming.
        auto wake = now + poll_;
        // With a poll_ of 5 s, a deadline 3 s away wakes at 3 s, and one 12 s away wakes at 5 s to
        // look again.
        if (deadline != none)
            wake = std::min(wake, Clock::time_point(Clock::duration(deadline)));
        timer_.expires_at(wake);
        // as_tuple returns the abort as a value instead of throwing, so a cancel from expire()
        // just leads to another look at the deadline.
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        // Lost the race it is part of: the connection ended first.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return;
    }
}

ConnectionTable::Entry::Entry(Entry&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), at_(other.at_) {}

ConnectionTable::Entry& ConnectionTable::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        leave();
        table_ = std::exchange(other.table_, nullptr);
        at_ = other.at_;
    }
    return *this;
}

void ConnectionTable::Entry::leave() {
    if (!table_)
        return;
    {
        // The lock must be released before the reset below, which may destroy the table and its
        // mutex.
        std::lock_guard lock(table_->mutex_);
        table_->live_.erase(at_);
    }
    table_.reset();
}

ConnectionTable::Entry ConnectionTable::admit(std::shared_ptr<Watchdog> watchdog) {
    if (budget_ && !watchdog->memory())
        watchdog->share_memory(budget_->join(watchdog));
    std::lock_guard lock(mutex_);
    // Expired connections stay listed until their Entry leaves, so the list can outgrow the cap.
    // With a cap of 100 and 100 listed, one of them expired, staying is 99 and nobody else is
    // ended.
    if (live_.size() >= cap_) {
        std::size_t staying = 0;
        Watchdog* oldest_idle = nullptr;
        for (const auto& live : live_) {
            if (live->is_expired())
                continue;
            ++staying;
            if (!oldest_idle && live->idle())
                oldest_idle = live.get();
        }
        if (staying >= cap_) {
            if (!oldest_idle)
                return Entry();
            oldest_idle->expire();
        }
    }
    // Appending keeps the list in order of admission, which lets the scan above take the first
    // idle connection as the oldest.
    live_.push_back(std::move(watchdog));
    return Entry(shared_from_this(), std::prev(live_.end()));
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

}  // namespace tidewren::http::engine
