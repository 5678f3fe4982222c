#pragma once

#include "core/runtime/file_pool.hpp"
#include "core/runtime/loop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tidewren::runtime {

/// The process's asynchronous runtime: exactly two worker threads, each running an event
/// loop of its own (`Loop`), plus the file-I/O pool. The first loop is the home loop: the
/// main task, the control connection, the service with its state and discovery run there,
/// and reach each other without locks. The server spreads its connections over both
/// loops (`connection_loops()`); a connection lives on its loop from accept to close and
/// reaches the service's state by messages.
class Runtime {
public:
    static constexpr std::size_t worker_threads = 2;

    /// Starts the worker threads. Throws std::system_error when they cannot be created.
    Runtime();
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /// The home loop's executor.
    boost::asio::any_io_executor executor() { return loops_[0].executor(); }
    boost::asio::io_context& context() { return loops_[0].context(); }
    /// Loop `index` (below worker_threads), the home loop first.
    Loop& loop(std::size_t index) { return loops_[index]; }
    /// Both loops, for the connections of a server.
    const std::shared_ptr<ConnectionLoops>& connection_loops() const { return connection_loops_; }
    FileIoPool& file_pool() { return file_pool_; }

    /// Runs `main` as the main task on the home loop and returns its result when it
    /// ends; the runtime then stops. Tasks still running are abandoned (their frames are
    /// destroyed with the runtime). An exception escaping `main` is rethrown here.
    int block_on(boost::asio::awaitable<int> main);

private:
    void shut_down();

    std::array<Loop, worker_threads> loops_;
    // Destroyed after the file pool has joined and before either loop: shuts both down
    // first (Loop::shut_down).
    struct Teardown {
        std::array<Loop, worker_threads>* loops;
        ~Teardown();
    } teardown_{&loops_};
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    std::shared_ptr<ConnectionLoops> connection_loops_;
    FileIoPool file_pool_;
};

}  // namespace tidewren::runtime
