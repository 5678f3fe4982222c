// Semantics of the runtime primitives that the rest of the helper relies on.

#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace tidewren::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Stands in for "this did not complete": the other side of a race that should lose.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // The timer lives in this coroutine's frame and runs on the caller's executor, so a sleep that
    // loses a race leaves no timer behind once its frame is gone.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Runs `body` as the main task of a fresh runtime; returns its result.
template <class F>
int run(F body) {
    Runtime rt;
    // The coroutine reaches the lambda's captures through `body`. As a parameter it lives until
    // block_on has returned, so tests may capture locals by reference.
    return rt.block_on(body());
}

TEST(Notify, PermitGivenBeforeTheWaitIsKeptForIt) {
    EXPECT_EQ(0, run([]() -> asio::awaitable<int> {
        Notify signal;
        signal.notify();
        // Index 0 is the left side of the race, the signal, and 1 is the sleep. The 5 s bound
        // turns a lost permit into a wrong index instead of a test that hangs.
        auto winner = co_await (signal.wait() || sleep_for(5s));
        co_return static_cast<int>(winner.index());
    }));
}

TEST(Notify, KeepsOnePermitNotMany) {
    EXPECT_EQ(1, run([]() -> asio::awaitable<int> {
        Notify signal;
        signal.notify();
        // This second notify adds nothing while a permit is already held: the plain wait below
        // takes the only one, and the wait after it finds none, so the 30 ms sleep wins with index
        // 1.
        signal.notify();
        co_await signal.wait();
        auto winner = co_await (signal.wait() || sleep_for(30ms));
        co_return static_cast<int>(winner.index());
    }));
}

TEST(Notify, CancelledWaitDoesNotSwallowALaterPermit) {
    EXPECT_EQ(0, run([]() -> asio::awaitable<int> {
        Notify signal;
        // No permit exists yet, so the sleep must win and the wait is cancelled. Were that wait
        // still queued, it would take the permit given next, and the second race would end with 1
        // after 5 s.
        auto first = co_await (signal.wait() || sleep_for(10ms));
        if (first.index() != 1)
            co_return -1;
        signal.notify();
        auto second = co_await (signal.wait() || sleep_for(5s));
        co_return static_cast<int>(second.index());
    }));
}

TEST(Notify, WakesAWaiterBlockedOnAnotherTask) {
    EXPECT_EQ(1, run([]() -> asio::awaitable<int> {
        Notify signal;
        auto woken = std::make_shared<std::atomic<int>>(0);
        auto ex = co_await asio::this_coro::executor;
        // The lambda itself is handed to co_spawn, which keeps its captures alive while the task
        // runs. The copied `signal` shares its state with the original, or the notify below would
        // not reach it.
        asio::co_spawn(ex, [signal, woken]() -> asio::awaitable<void> {
            co_await signal.wait();
            woken->store(1);
        }, asio::detached);
        // Gives the task time to block in its wait, so that the notify wakes a waiter rather than
        // leaving a permit for a later one.
        co_await sleep_for(10ms);
        signal.notify();
        // Polls for at most 500 times 10 ms, about 5 s, and suspends each time so the woken task
        // can run on this same executor.
        for (int i = 0; i < 500 && woken->load() == 0; ++i)
            co_await sleep_for(10ms);
        co_return woken->load();
    }));
}

TEST(CancellationToken, WakesEveryAwaiterAndLaterOnesAtOnce) {
    // The 4 is made of the three tasks that wait before the cancel and one wait that begins after
    // it.
    EXPECT_EQ(4, run([]() -> asio::awaitable<int> {
        CancellationToken token;
        auto woken = std::make_shared<std::atomic<int>>(0);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ex, [token, woken]() -> asio::awaitable<void> {
                co_await token.cancelled();
                ++*woken;
            }, asio::detached);
        co_await sleep_for(10ms);
        EXPECT_FALSE(token.is_cancelled());
        token.cancel();
        // Cancelling again must be harmless: the token stays cancelled and the late wait below
        // still completes at once.
        token.cancel();
        auto late = co_await (token.cancelled() || sleep_for(5s));
        if (late.index() == 0)
            ++*woken;
        for (int i = 0; i < 500 && woken->load() < 4; ++i)
            co_await sleep_for(10ms);
        EXPECT_TRUE(token.is_cancelled());
        co_return woken->load();
    }));
}

TEST(Oneshot, DeliversTheValueSentBeforeOrAfterTheWait) {
    EXPECT_EQ("early+late", [] {
        std::string out;
        run([&]() -> asio::awaitable<int> {
            auto [tx1, rx1] = oneshot<std::string>();
            // Nobody is receiving yet, so the value has to be stored until the receive on the next
            // line takes it.
            EXPECT_TRUE(tx1.send("early"));
            out += (co_await rx1.receive()).value_or("none");

            auto [tx2, rx2] = oneshot<std::string>();
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, [tx = std::move(tx2)]() mutable -> asio::awaitable<void> {
                // The delay lets the receive below start waiting first, which covers the other
                // order. A channel closed without a value would show up as "none" in the string.
                co_await sleep_for(10ms);
                tx.send("late");
            }, asio::detached);
            out += "+" + (co_await rx2.receive()).value_or("none");
            co_return 0;
        });
        return out;
    }());
}

TEST(Oneshot, DroppedSenderIsSeenAsClosed) {
    EXPECT_EQ(1, run([]() -> asio::awaitable<int> {
        auto [tx, rx] = oneshot<int>();
        auto ex = co_await asio::this_coro::executor;
        // The sender has to move into the task. One still alive in the outer coroutine would keep
        // the channel open, and the receive below would have nothing to end it.
        asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            co_await sleep_for(10ms);
            // Leaves without sending: the sender is destroyed here.
        }, asio::detached);
        auto got = co_await rx.receive();
        co_return got.has_value() ? 0 : 1;
    }));
}

TEST(Oneshot, SendToADroppedReceiverFails) {
    // No runtime is needed here: sending and asking for the connection are plain calls that do not
    // suspend.
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.is_connected());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.is_connected());
    EXPECT_FALSE(tx.send(7));
}

TEST(Oneshot, ACancelledReceiveCanBeRepeated) {
    EXPECT_EQ(42, run([]() -> asio::awaitable<int> {
        auto [tx, rx] = oneshot<int>();
        // The sleep wins and cancels the receive, which must leave the receiver usable. A result
        // of -1 means the receive ended too early, -2 that the value sent afterwards was lost, and
        // 42 that it arrived.
        auto first = co_await (rx.receive() || sleep_for(10ms));
        if (first.index() != 1)
            co_return -1;
        tx.send(42);
        co_return (co_await rx.receive()).value_or(-2);
    }));
}

TEST(Channel, SenderWaitsAtCapacityUntilTheReceiverTakesOne) {
    EXPECT_EQ("1,1,0|blocked|sent|1,2,3", [] {
        std::string out;
        run([&]() -> asio::awaitable<int> {
            auto ex = co_await asio::this_coro::executor;
            Channel<int> channel(ex, 2);
            // With a capacity of 2 the first two sends fit and the third is refused, which gives
            // "1,1,0".
            out += std::to_string(channel.try_send(boost::system::error_code{}, 1)) + ",";
            out += std::to_string(channel.try_send(boost::system::error_code{}, 2)) + ",";
            out += std::to_string(channel.try_send(boost::system::error_code{}, 3));

            auto blocked = co_await (channel.async_send(boost::system::error_code{}, 3, asio::use_awaitable) ||
                                     sleep_for(20ms));
            out += blocked.index() == 1 ? "|blocked" : "|not blocked";

            auto sent = std::make_shared<std::atomic<bool>>(false);
            // The task uses the channel by reference, so this coroutine's frame must outlive the
            // send.
            asio::co_spawn(ex, [&channel, sent]() -> asio::awaitable<void> {
                co_await channel.async_send(boost::system::error_code{}, 3, asio::use_awaitable);
                sent->store(true);
            }, asio::detached);
            // The channel is full with 1 and 2. Taking the 1 frees a slot for the task's 3, so the
            // three receives give "1,2,3" in sending order.
            std::string got;
            for (int i = 0; i < 3; ++i)
                got += (i ? "," : "") + std::to_string(co_await channel.async_receive(asio::use_awaitable));
            for (int i = 0; i < 500 && !sent->load(); ++i)
                co_await sleep_for(10ms);
            out += sent->load() ? "|sent|" : "|stuck|";
            out += got;
            co_return 0;
        });
        return out;
    }());
}

TEST(Runtime, RunsTwoHandlersAtOnce) {
    Runtime rt;
    std::latch both(2);
    auto arrived = std::make_shared<std::atomic<int>>(0);
    // Each handler waits for the other: only two worker threads let both finish. Each
    // thread runs a loop of its own, so the two go one to each loop.
    auto meet = [&both, arrived] {
        ++*arrived;
        both.count_down();
        // Polling against a deadline, unlike a plain wait on the latch, gives the thread back
        // after 10 s even if the other handler never comes.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!both.try_wait() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    };
    const int met = rt.block_on([&]() -> asio::awaitable<int> {
        asio::post(rt.loop(0).executor(), meet);
        asio::post(rt.loop(1).executor(), meet);
        // Each look is followed by a suspension, so whichever loop runs this coroutine stays free
        // for the handler posted to it.
        while (arrived->load() < 2)
            co_await sleep_for(5ms);
        co_return both.try_wait() ? 1 : 0;
    }());
    EXPECT_EQ(1, met);
}

TEST(FileIoPool, RunsJobsOffTheWorkerThreadsAndResumesOnTheCaller) {
    Runtime rt;
    // Plain variables are enough although several threads write them: the co_await orders the
    // job's write before the resumption, and the checks run only after block_on has returned.
    std::thread::id job_thread, caller_thread, resumed_thread;
    const int value = rt.block_on([&]() -> asio::awaitable<int> {
        caller_thread = std::this_thread::get_id();
        // An owning capture, as real jobs have (a path, a buffer).
        auto text = std::make_shared<std::string>("seventeen");
        auto job = [&, text] {
            job_thread = std::this_thread::get_id();
            // "seventeen" has 9 letters, and 9 + 8 gives the 17 expected below, which shows that
            // the captured string reached the job intact.
            return static_cast<int>(text->size()) + 8;
        };
        const int v = co_await rt.file_pool().run(std::move(job));
        resumed_thread = std::this_thread::get_id();
        co_return v;
    }());
    EXPECT_EQ(17, value);
    EXPECT_NE(job_thread, caller_thread);
    EXPECT_NE(job_thread, resumed_thread);
}

}  // namespace
}  // namespace tidewren::runtime

namespace tidewren::runtime {
namespace {

// The loser of a race is cancelled even when the winner was ready before the race began.
asio::awaitable<int> race_ready_against_pending() {
    Notify ready;
    Notify pending;
    int wins = 0;
    for (int round = 0; round < 200; ++round) {
        ready.notify();
        auto first = co_await (ready.wait() || pending.wait());
        if (first.index() != 0)
            co_return -1;
        // The cancelled wait must not linger and swallow this permit.
        pending.notify();
        // Taking the permit here also leaves both signals empty, so the next round starts like the
        // first. A result of -2 means a lingering wait took it and the sleep won.
        auto second = co_await (pending.wait() || sleep_for(5s));
        if (second.index() != 0)
            co_return -2;
        ++wins;
    }
    co_return wins;
}

TEST(Race, LoserIsCancelledWhenTheWinnerWasReadyAtOnce) {
    EXPECT_EQ(200, run([]() -> asio::awaitable<int> { co_return co_await race_ready_against_pending(); }));
}

TEST(Race, LoserIsCancelledWhenTheWinnerWasReadyAtOnceOnAStrand) {
    EXPECT_EQ(200, run([]() -> asio::awaitable<int> {
        // A strand is serial, so races are allowed on it, but completions now pass through the
        // strand instead of going straight to the loop.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        co_return co_await asio::co_spawn(strand, race_ready_against_pending(), asio::use_awaitable);
    }));
}

}  // namespace
}  // namespace tidewren::runtime

namespace tidewren::runtime {
namespace {

// Both sides of the race are ready: one wins and takes its permit, the other keeps its.
asio::awaitable<int> race_two_ready() {
    // The result tells which round failed and how: -3 means the winner of round 3 did not hold
    // exactly one permit, 3 that the loser's was gone. Round 0 gives 0 for both, and no failure
    // can give 200.
    Notify a;
    Notify b;
    for (int round = 0; round < 200; ++round) {
        a.notify();
        b.notify();
        // Unlike wait(), ready() completes without taking the permit, so a side that finishes but
        // loses has used up nothing.
        auto first = co_await (a.ready() || b.ready());
        const Notify& winner = first.index() == 0 ? a : b;
        const Notify& loser = first.index() == 0 ? b : a;
        // The first try_take must succeed and the second must fail, which proves that the winner
        // held exactly one permit and leaves it empty for the next round.
        if (!winner.try_take() || winner.try_take())
            co_return -round;
        auto second = co_await (loser.wait() || sleep_for(5s));
        if (second.index() != 0)
            co_return round;
    }
    co_return 200;
}

TEST(Race, ALoserThatAlsoFinishedKeepsItsPermit) {
    EXPECT_EQ(200, run([]() -> asio::awaitable<int> {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        co_return co_await asio::co_spawn(strand, race_two_ready(), asio::use_awaitable);
    }));
}

TEST(Race, OneshotReadinessLeavesTheValue) {
    EXPECT_EQ(7, run([]() -> asio::awaitable<int> {
        auto [tx, rx] = oneshot<int>();
        Notify ready;
        ready.notify();
        tx.send(7);
        // Both sides are ready and either may win, so the winner is ignored. In both cases the 7
        // must still be there for the receive below; -2 would mean the race had consumed it.
        auto first = co_await (ready.ready() || rx.ready());
        (void)first;
        co_return (co_await rx.receive()).value_or(-2);
    }));
}

}  // namespace
}  // namespace tidewren::runtime
