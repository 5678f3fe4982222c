#pragma once
// What all peer connections of a server together may make it hold in memory for them:
// JSON bodies being read whole, HTTP/2 request data waiting for its reader and HTTP/2
// answers waiting for the peer's window. Each
// connection bounds its own part (ConnectionLimits::held_body_bytes, the HTTP/2 windows);
// this bounds their sum, which the connection cap alone would let grow to gigabytes.
// File bodies stream to disk through the block pool and never count here.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace tidewren::http::engine {

class Watchdog;

/// A connection whose held bytes the peer has not moved on (sent more of a body, taken
/// part of an answer) for this long holds them idly: such connections are closed first,
/// the largest first, when the budget is short.
inline constexpr std::chrono::milliseconds idle_holder_after{1000};

/// What kind of no a take met.
enum class HoldRefusal {
    /// The connection's own bound (ConnectionLimits::held_body_bytes).
    connection,
    /// The server's budget, even after closing the connections that hold bytes idly.
    server,
};

/// The server's memory budget for its peers, shared by all its connections. Any thread.
class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
public:
    class Share;

    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    /// A connection's share of the budget; the connection is closed through `watchdog`
    /// when the budget needs what it holds idly.
    std::shared_ptr<Share> join(std::weak_ptr<Watchdog> watchdog);

    /// What the connections hold together, those told to close included.
    std::size_t held() const;
    std::size_t limit() const { return limit_; }

private:
    using Clock = std::chrono::steady_clock;

    bool take(Share& share, std::size_t bytes, bool held_already);
    void give_back(Share& share, std::size_t bytes);
    void leave(Share& share);

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    // Held by connections told to close: on its way back, so not counted against a take.
    std::size_t leaving_ = 0;
    std::list<Share*> shares_;
};

/// One connection's part of the budget. Any thread.
class MemoryBudget::Share {
public:
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

    /// Counts `bytes` more as held by this connection. When the budget has no room, the
    /// other connections that hold bytes idly are told to close, the largest first, until
    /// it has; what they hold counts as returned from then on, so the take succeeds at
    /// once. False, counting nothing, when even that leaves no room (or this connection
    /// was told to close).
    bool take(std::size_t bytes);
    /// Counts `bytes` this connection holds already and cannot refuse (request data the
    /// peer was allowed to send): short of room, the connections that hold bytes idly are
    /// told to close as for a take, and the bytes count either way.
    void hold(std::size_t bytes);
    /// `bytes` are no longer held; the peer moved them on, or the exchange ended.
    void give_back(std::size_t bytes);

private:
    friend class MemoryBudget;
    Share(std::shared_ptr<MemoryBudget> budget, std::weak_ptr<Watchdog> watchdog)
        : budget_(std::move(budget)), watchdog_(std::move(watchdog)) {}

    // Guarded by the budget's mutex.
    std::shared_ptr<MemoryBudget> budget_;
    std::weak_ptr<Watchdog> watchdog_;
    std::list<Share*>::iterator at_;
    std::size_t held_ = 0;
    bool closing_ = false;
    Clock::time_point moved_ = Clock::now();
};

}  // namespace tidewren::http::engine
