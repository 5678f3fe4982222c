#include "core/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <exception>
#include <thread>
#include <vector>

namespace tidewren::runtime {

namespace asio = boost::asio;

Runtime::Runtime() : context_(static_cast<int>(worker_threads)) {}

Runtime::~Runtime() {
    file_pool_.stop();
}

int Runtime::block_on(asio::awaitable<int> main) {
    int status = 0;
    std::exception_ptr failure;
    auto work = asio::make_work_guard(context_);
    asio::co_spawn(context_, std::move(main), [&](std::exception_ptr e, int result) {
        failure = e;
        status = result;
        context_.stop();
    });

    std::vector<std::thread> workers;
    workers.reserve(worker_threads - 1);
    for (std::size_t i = 1; i < worker_threads; ++i)
        workers.emplace_back([this] { context_.run(); });
    context_.run();
    for (auto& worker : workers)
        worker.join();

    if (failure)
        std::rethrow_exception(failure);
    return status;
}

}  // namespace tidewren::runtime
