// The runtime's loops: one thread each, and the loop a new connection goes to.

#include "core/runtime/loop.hpp"
#include "core/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tidewren::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Which of `executors` each lease of `leases` is on, as one letter per lease.
std::string places(const std::vector<asio::any_io_executor>& executors,
                   const std::vector<ConnectionLoops::Lease>& leases) {
    std::string out;
    for (const auto& lease : leases)
        for (std::size_t i = 0; i < executors.size(); ++i)
            if (lease.executor() == executors[i])
                out += static_cast<char>('a' + i);
    return out;
}

TEST(ConnectionLoops, TakesTheLeastLoadedLoopAndTakesTurnsAmongEquals) {
    asio::io_context a(1);
    asio::io_context b(1);
    const std::vector<asio::any_io_executor> executors{a.get_executor(), b.get_executor()};
    ConnectionLoops loops(executors);
    std::vector<ConnectionLoops::Lease> leases;
    for (int i = 0; i < 4; ++i)
        leases.push_back(loops.pick());
    // Equal loads alternate.
    EXPECT_EQ("abab", places(executors, leases));
    EXPECT_EQ(2u, loops.load(0));
    EXPECT_EQ(2u, loops.load(1));

    // Two connections of loop a end: the next two go there, whoever's turn it is.
    leases.erase(leases.begin());
    leases.erase(leases.begin() + 1);
    EXPECT_EQ(0u, loops.load(0));
    std::vector<ConnectionLoops::Lease> more;
    more.push_back(loops.pick());
    more.push_back(loops.pick());
    EXPECT_EQ("aa", places(executors, more));

    // A lease moved counts once, and is given back once.
    auto moved = std::move(more.back());
    more.pop_back();
    EXPECT_EQ(2u, loops.load(0));
    { auto gone = std::move(moved); }
    EXPECT_EQ(1u, loops.load(0));
    leases.clear();
    more.clear();
    EXPECT_EQ(0u, loops.load(0));
    EXPECT_EQ(0u, loops.load(1));
}

TEST(Runtime, EachLoopRunsOnItsOwnThreadAndTheHomeLoopIsTheFirst) {
    Runtime rt;
    EXPECT_TRUE(rt.executor() == rt.loop(0).executor());
    std::vector<std::thread::id> threads;
    for (std::size_t i = 0; i < Runtime::worker_threads; ++i) {
        // Every handler posted to one loop runs on that loop's one thread.
        std::vector<std::future<std::thread::id>> seen;
        for (int n = 0; n < 20; ++n) {
            auto where = [] { return std::this_thread::get_id(); };
            seen.push_back(asio::post(rt.loop(i).executor(), asio::use_future(where)));
        }
        const auto first = seen.front().get();
        for (std::size_t n = 1; n < seen.size(); ++n)
            EXPECT_EQ(first, seen[n].get());
        EXPECT_NE(std::this_thread::get_id(), first);
        threads.push_back(first);
    }
    EXPECT_NE(threads[0], threads[1]);
    ASSERT_EQ(Runtime::worker_threads, rt.connection_loops()->size());
}

// Waits forever on a timer of `other` while it holds a socket of its own loop.
asio::awaitable<void> hold_across(asio::any_io_executor other, std::shared_ptr<std::atomic<int>> waiting) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(asio::ip::tcp::v4());
    asio::steady_timer timer(other, 1h);
    ++*waiting;
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(Runtime, AbandonedTasksHoldingTheOtherLoopsSocketsAndTimersGoWithIt) {
    auto rt = std::make_unique<Runtime>();
    auto waiting = std::make_shared<std::atomic<int>>(0);
    // Each task's frame is held by the other loop's timer: whichever loop goes first, a
    // frame it destroys closes a socket of a loop still there.
    asio::co_spawn(rt->loop(0).executor(), hold_across(rt->loop(1).executor(), waiting), asio::detached);
    asio::co_spawn(rt->loop(1).executor(), hold_across(rt->loop(0).executor(), waiting), asio::detached);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (waiting->load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(2, waiting->load());
    rt.reset();
}

}  // namespace
}  // namespace tidewren::runtime
