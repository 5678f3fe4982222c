#pragma once

#include "core/runtime/file_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <thread>
#include <vector>

namespace tidewren::runtime {

/// The process's asynchronous runtime: one io_context run by exactly two worker
/// threads, plus the file-I/O pool. Tasks are coroutines spawned on `executor()`; two of
/// them may run at once, so state shared between tasks needs its own lock.
class Runtime {
public:
    static constexpr std::size_t worker_threads = 2;

    /// Starts the worker threads. Throws std::system_error when they cannot be created.
    Runtime();
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    boost::asio::io_context& context() { return context_; }
    FileIoPool& file_pool() { return file_pool_; }

    /// Runs `main` as the main task on the worker threads and returns its result when it
    /// ends; the runtime then stops. Tasks still running are abandoned (their frames are
    /// destroyed with the runtime). An exception escaping `main` is rethrown here.
    int block_on(boost::asio::awaitable<int> main);

private:
    void shut_down();

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
    FileIoPool file_pool_;
};

}  // namespace tidewren::runtime
