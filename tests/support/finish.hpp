#pragma once
// Waiting, from a test's thread, for a task to end on a runtime.

#include "core/runtime/runtime.hpp"
#include "core/runtime/strand.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>

namespace tidewren::test {

/// Runs `task` on `rt` and waits for it; false when it has not ended within `patience`.
inline bool finish(runtime::Runtime& rt, boost::asio::awaitable<void> task,
                   std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    boost::asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), std::move(task), [done](std::exception_ptr) { done->set_value(); });
    return future.wait_for(patience) == std::future_status::ready;
}

}  // namespace tidewren::test
