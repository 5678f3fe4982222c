/*
 * Drives one io_context from a fixed set of worker threads that start in the constructor and are
 * joined in shut_down. block_on hands a coroutine to them, blocks its calling thread on a future,
 * then stops the context.
 */
#include "core/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <future>

namespace tidewren::runtime {

namespace asio = boost::asio;

Runtime::Runtime()
    : context_(static_cast<int>(worker_threads)), work_(asio::make_work_guard(context_)) {
    try {
        for (std::size_t i = 0; i < worker_threads; ++i)
            workers_.emplace_back([this] { context_.run(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread terminates the process, so threads already started are joined here.
        shut_down();
        throw;
    }
}

Runtime::~Runtime() {
    shut_down();
    file_pool_.stop();
}

// Runs again from the destructor after block_on; joinable() then skips the workers already joined.
void Runtime::shut_down() {
    work_.reset();
    context_.stop();
    for (auto& worker : workers_)
        if (worker.joinable())
            worker.join();
}

int Runtime::block_on(asio::awaitable<int> main) {
    std::promise<int> outcome;
    auto result = outcome.get_future();
    // The main task runs on a strand, as every task does.
    asio::co_spawn(asio::make_strand(context_), std::move(main), [&outcome](std::exception_ptr e, int status) {
        if (e)
            outcome.set_exception(e);
        else
            outcome.set_value(status);
    });
    result.wait();
    // Joining the workers also keeps `outcome` alive until the handler that refers to it has
    // returned.
    shut_down();
    return result.get();
}

}  // namespace tidewren::runtime
