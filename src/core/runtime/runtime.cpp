#include "core/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <future>

namespace tidewren::runtime {

namespace asio = boost::asio;

Runtime::Runtime() {
    std::vector<asio::any_io_executor> executors;
    for (auto& loop : loops_) {
        work_.push_back(asio::make_work_guard(loop.context()));
        executors.push_back(loop.executor());
    }
    connection_loops_ = std::make_shared<ConnectionLoops>(std::move(executors));
    try {
        for (auto& loop : loops_)
            workers_.emplace_back([&loop] { loop.run(); });
    } catch (...) {
        shut_down();
        throw;
    }
}

Runtime::~Runtime() {
    shut_down();
    file_pool_.stop();
}

// A frame abandoned by one loop's shutdown is not destroyed there: Asio posts its
// destruction to the loop the task ran on, which may be shut down already. Each round
// destroys what the one before it posted; a frame that held others' waits posts theirs,
// so a few rounds go before either loop's services are freed.
constexpr int teardown_rounds = 4;

Runtime::Teardown::~Teardown() {
    for (int round = 0; round < teardown_rounds; ++round)
        for (auto& loop : *loops)
            loop.shut_down();
}

void Runtime::shut_down() {
    work_.clear();
    for (auto& loop : loops_)
        loop.stop();
    for (auto& worker : workers_)
        if (worker.joinable())
            worker.join();
}

int Runtime::block_on(asio::awaitable<int> main) {
    std::promise<int> outcome;
    auto result = outcome.get_future();
    // The home loop is serial: the main task needs no strand of its own.
    asio::co_spawn(executor(), std::move(main), [&outcome](std::exception_ptr e, int status) {
        if (e)
            outcome.set_exception(e);
        else
            outcome.set_value(status);
    });
    result.wait();
    shut_down();
    return result.get();
}

}  // namespace tidewren::runtime
