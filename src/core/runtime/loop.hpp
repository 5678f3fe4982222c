#pragma once
// Event loops run by one thread each, and the choice of the loop a new connection lives on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace tidewren::runtime {

/// An event loop that one thread alone runs: an io_context made with concurrency hint 1
/// (Asio then keeps its work in the thread's own queue and wakes no other thread). Its
/// handlers run one at a time, in the order they were posted, as on a strand, so state
/// that only this loop's work touches needs no lock; other threads reach it by posting.
/// Registered for as long as it lives, so that `is_serial` knows its executors.
class Loop {
public:
    Loop();
    ~Loop();

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    /// Runs the loop on the calling thread until it is stopped; the only thread that may.
    void run();
    void stop() { context_.stop(); }
    /// Destroys the work still queued (abandoned tasks' frames) while the loop's sockets
    /// and timers can still be closed. The runtime does it for both loops, in rounds,
    /// before it destroys either: a frame on one loop may hold a socket of the other.
    void shut_down() { context_.shutdown(); }

private:
    struct Context : boost::asio::io_context {
        Context() : boost::asio::io_context(1) {}
        using boost::asio::execution_context::shutdown;
    };
    Context context_;
};

/// True when `executor` runs its work one piece at a time: a strand, or a Loop's.
bool is_serial(const boost::asio::any_io_executor& executor);

/// The loops a server spreads its connections over. Each new connection goes to the loop
/// that serves the fewest now, the next in turn among equals, and stays there until it
/// ends. Any thread.
class ConnectionLoops {
public:
    explicit ConnectionLoops(std::vector<boost::asio::any_io_executor> loops);

    /// A connection's place on its loop, given back when destroyed.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease() { leave(); }

        const boost::asio::any_io_executor& executor() const { return executor_; }

    private:
        friend class ConnectionLoops;
        Lease(boost::asio::any_io_executor executor, std::shared_ptr<std::atomic<std::size_t>> load)
            : executor_(std::move(executor)), load_(std::move(load)) {}
        void leave();

        boost::asio::any_io_executor executor_;
        std::shared_ptr<std::atomic<std::size_t>> load_;
    };

    /// The loop for the next connection; it counts once the connection `enter`s it.
    boost::asio::any_io_executor next();
    /// A connection accepted onto `executor`, one of these loops, lives there now.
    Lease enter(const boost::asio::any_io_executor& executor);
    /// next(), entered at once.
    Lease pick() { return enter(next()); }

    std::size_t size() const { return loops_.size(); }
    /// How many connections loop `index` serves now.
    std::size_t load(std::size_t index) const { return loops_[index].load->load(std::memory_order_relaxed); }

private:
    struct Entry {
        boost::asio::any_io_executor executor;
        std::shared_ptr<std::atomic<std::size_t>> load;
    };
    std::vector<Entry> loops_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace tidewren::runtime
