// The task group every task of the helper is spawned into: serial executors, stop,
// failures.

#include "core/runtime/cancellation.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/strand.hpp"
#include "core/runtime/task_group.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <stdexcept>

namespace tidewren::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view target = "tidewren::runtime::tasks";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits until cancelled; counts the tasks that ran on a serial executor and those that
// ended.
asio::awaitable<void> wait_for_cancel(std::atomic<int>& on_strand, std::atomic<int>& ended) {
    struct Count {
        std::atomic<int>& ended;
        ~Count() { ++ended; }
    } count{ended};
    const auto executor = co_await asio::this_coro::executor;
    if (is_serial(executor))
        ++on_strand;
    CancellationToken never;
    co_await never.cancelled();
}

TEST(TaskGroup, StopCancelsEveryTaskOnItsStrandAndWaitsForItsEndThenTheGroupGoesOn) {
    Runtime rt;
    TaskGroup group("test");
    std::atomic<int> on_strand = 0;
    std::atomic<int> ended = 0;
    for (int i = 0; i < 3; ++i)
        group.spawn(rt.executor(), "waiter", wait_for_cancel(on_strand, ended));
    EXPECT_EQ(3u, group.size());
    // stop() is a coroutine, so it runs on the runtime while the test thread waits on a future,
    // with a limit of 10s.
    auto stopped = asio::co_spawn(rt.executor(), group.stop(), asio::use_future);
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(10s));
    // Read only after stop() has completed: a stop that merely requested cancellation could leave
    // this below 3.
    EXPECT_EQ(3, ended.load());
    EXPECT_EQ(3, on_strand.load());
    EXPECT_EQ(0u, group.size());

    // The group stays usable: a task spawned after the stop runs until its own end.
    std::atomic<bool> done = false;
    // The closure is a named local because its coroutine reads `done` through it; a temporary
    // would be gone before the task resumed.
    auto sleeper = [&done]() -> asio::awaitable<void> {
        co_await sleep_for(30ms);
        done = true;
    };
    group.spawn(rt.executor(), "sleeper", sleeper());
    // Unlike stop(), join() cancels nothing, so the 30ms sleep runs out and `done` is set.
    auto joined = asio::co_spawn(rt.executor(), group.join(), asio::use_future);
    ASSERT_EQ(std::future_status::ready, joined.wait_for(10s));
    EXPECT_TRUE(done.load());
}

TEST(TaskGroup, AnEscapedExceptionIsLoggedAtErrorButACancellationByStopIsNot) {
    test::LogCapture log;
    Runtime rt;
    TaskGroup group("files");
    auto failing = []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("the disk is full");
    };
    group.spawn(rt.executor(), "writer", failing());
    // A plain timer wait throws operation_aborted when the stop cancels it.
    group.spawn(rt.executor(), "sleeper", sleep_for(1h));
    auto joined = asio::co_spawn(rt.executor(), [&group]() -> asio::awaitable<void> {
        // The writer fails after 1ms, well before the stop; the one-hour sleeper is still waiting
        // and ends only by cancellation.
        co_await sleep_for(50ms);
        co_await group.stop();
    }, asio::use_future);
    ASSERT_EQ(std::future_status::ready, joined.wait_for(10s));
    // The message joins the group name, the task name and the exception's what().
    EXPECT_TRUE(log.contains("ERROR", target, "files: task writer failed: the disk is full"));
    EXPECT_TRUE(log.contains("DEBUG", target, "files: task sleeper ended on cancellation"));
    // The single error is the writer's; the cancelled sleeper must not add a second.
    EXPECT_EQ(1u, log.count_prefix("ERROR"));
}

TEST(Race, RunsOnlyOnAStrandOrALoop) {
    auto race = []() -> asio::awaitable<void> { co_await (sleep_for(1ms) || sleep_for(1h)); };
    // An io_context that two threads run is not serial: a race there is refused.
    asio::io_context shared(2);
    auto work = asio::make_work_guard(shared);
    std::thread first([&] { shared.run(); });
    std::thread second([&] { shared.run(); });
    auto plain = asio::co_spawn(shared.get_executor(), race(), asio::use_future);
    ASSERT_EQ(std::future_status::ready, plain.wait_for(10s));
    EXPECT_THROW(plain.get(), std::logic_error);
    auto stranded = asio::co_spawn(task_strand(shared.get_executor()), race(), asio::use_future);
    ASSERT_EQ(std::future_status::ready, stranded.wait_for(10s));
    EXPECT_NO_THROW(stranded.get());
    work.reset();
    first.join();
    second.join();
    // The runtime's loops are one thread each: a race runs there as it is, and a task
    // spawned there gets no strand.
    Runtime rt;
    for (std::size_t i = 0; i < Runtime::worker_threads; ++i) {
        EXPECT_TRUE(is_serial(rt.loop(i).executor()));
        EXPECT_TRUE(task_strand(rt.loop(i).executor()) == rt.loop(i).executor());
        auto on_loop = asio::co_spawn(rt.loop(i).executor(), race(), asio::use_future);
        ASSERT_EQ(std::future_status::ready, on_loop.wait_for(10s));
        EXPECT_NO_THROW(on_loop.get());
    }
    EXPECT_FALSE(is_serial(shared.get_executor()));
}

}  // namespace
}  // namespace tidewren::runtime
