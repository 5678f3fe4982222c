// The connection table's admission at the cap, and the watchdog's deadlines, without
// sockets.

#include "core/http/engine/watchdog.hpp"
#include "core/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tidewren::http::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ConnectionTable, AtTheCapTheOldestIdleGoesAndWithNoneIdleTheNewcomerIsRefused) {
    runtime::Runtime rt;
    auto table = std::make_shared<ConnectionTable>(3);
    auto make = [&] { return std::make_shared<Watchdog>(asio::make_strand(rt.executor()), ConnectionLimits{}); };
    std::vector<std::shared_ptr<Watchdog>> dogs;
    std::vector<ConnectionTable::Entry> entries;
    for (int i = 0; i < 3; ++i) {
        dogs.push_back(make());
        entries.push_back(table->admit(dogs.back()));
        ASSERT_TRUE(entries.back());
    }
    // All busy: nobody makes room.
    dogs[0]->disarm();
    dogs[1]->disarm();
    dogs[2]->disarm();
    EXPECT_FALSE(table->admit(make()));

    // The second and third wait for a request: the older of them goes.
    dogs[1]->arm(20s, true);
    dogs[2]->arm(20s, true);
    dogs.push_back(make());
    entries.push_back(table->admit(dogs.back()));
    EXPECT_TRUE(entries.back());
    EXPECT_FALSE(dogs[0]->is_expired());
    EXPECT_TRUE(dogs[1]->is_expired());
    EXPECT_FALSE(dogs[2]->is_expired());
    // One told to go no longer counts, even before it has left: the next newcomer makes
    // the other idle one go.
    dogs[3]->disarm();
    dogs.push_back(make());
    entries.push_back(table->admit(dogs.back()));
    EXPECT_TRUE(entries.back());
    EXPECT_TRUE(dogs[2]->is_expired());
    EXPECT_EQ(table->size(), 5u);
    // The two told to go leave.
    entries.erase(entries.begin() + 1, entries.begin() + 3);
    EXPECT_EQ(table->size(), 3u);
}

TEST(Watchdog, EndsAWaitWhenItsDeadlinePassesOrWhenToldAndNotWhileDisarmed) {
    runtime::Runtime rt;
    ConnectionLimits limits;
    limits.handshake = limits.request_head = limits.keep_alive = limits.body_stall = limits.linger_total = 50ms;
    const auto strand = asio::make_strand(rt.executor());

    auto armed = std::make_shared<Watchdog>(strand, limits);
    armed->arm(50ms, false);
    auto ended = asio::co_spawn(strand, armed->expired(), asio::use_future);
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);

    auto told = std::make_shared<Watchdog>(strand, limits);
    told->disarm();
    auto waiting = asio::co_spawn(strand, told->expired(), asio::use_future);
    // Several sleeps of the timer pass without an end.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    told->expire();
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

// The memory budget its connections share: takes within it always succeed; short of it,
// the connections holding bytes idly go, the largest first and among equals the oldest,
// never the one asking and never one whose bytes still move; what they held counts as
// returned at once; with nothing idle to close, the take is refused and nobody goes.
TEST(MemoryBudget, ShortOfItTheIdleHoldersGoLargestFirstAndWithNoneTheTakeIsRefused) {
    runtime::Runtime rt;
    auto table = std::make_shared<ConnectionTable>(16, std::make_shared<MemoryBudget>(100));
    const auto& budget = *table->budget();
    std::vector<std::shared_ptr<Watchdog>> dogs;
    std::vector<ConnectionTable::Entry> entries;
    auto connection = [&] {
        dogs.push_back(std::make_shared<Watchdog>(asio::make_strand(rt.executor()), ConnectionLimits{}));
        entries.push_back(table->admit(dogs.back()));
        return dogs.back()->memory();
    };
    auto small_old = connection();
    auto large = connection();
    auto small_young = connection();
    auto moving = connection();
    auto asking = connection();
    ASSERT_TRUE(small_old && large && small_young && moving && asking);
    EXPECT_TRUE(small_old->take(20));
    EXPECT_TRUE(large->take(40));
    EXPECT_TRUE(small_young->take(20));
    EXPECT_TRUE(moving->take(10));
    EXPECT_FALSE(asking->take(101)) << "more than the whole budget";
    EXPECT_EQ(90u, budget.held());
    // Nobody idle yet: a take beyond the budget is refused and everyone stays.
    EXPECT_FALSE(asking->take(20));
    for (const auto& dog : dogs)
        EXPECT_FALSE(dog->is_expired());

    std::this_thread::sleep_for(idle_holder_after + 200ms);
    EXPECT_TRUE(moving->take(1));  // it moves: not idle
    // 91 held, 40 asked: the largest idle holder makes room.
    EXPECT_TRUE(asking->take(40));
    EXPECT_TRUE(dogs[1]->is_expired());
    EXPECT_FALSE(dogs[0]->is_expired() || dogs[2]->is_expired() || dogs[3]->is_expired());
    // The closing one can take nothing more; what it gives back is counted once.
    EXPECT_FALSE(large->take(1));
    large->give_back(40);
    EXPECT_EQ(91u, budget.held());
    // 91 held, 29 asked: of the two equal idle holders the older goes, and that is enough.
    EXPECT_TRUE(asking->take(29));
    EXPECT_TRUE(dogs[0]->is_expired());
    EXPECT_FALSE(dogs[2]->is_expired() || dogs[3]->is_expired());
    // Closing every idle holder left would not make room for 80: nobody goes.
    EXPECT_FALSE(asking->take(80));
    EXPECT_FALSE(dogs[2]->is_expired() || dogs[3]->is_expired());
    // A connection that ends gives back what it held.
    small_old.reset();
    entries[0] = ConnectionTable::Entry();
    dogs[0].reset();
    // (once the runtime has run what expire() posted, which holds the watchdog)
    for (int wait = 0; wait < 500 && budget.held() != 100; ++wait)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(100u, budget.held());  // 120 before: small_old's 20 went with it

    // Bytes a connection holds already (request data its peer was allowed to send) count
    // even past the budget: the idle holders are told to close as for a take, the largest
    // first, and the bytes count all the same.
    std::this_thread::sleep_for(idle_holder_after + 200ms);
    moving->hold(30);
    EXPECT_EQ(130u, budget.held());
    EXPECT_TRUE(dogs[4]->is_expired());  // asking, 69 idle
    EXPECT_FALSE(dogs[2]->is_expired() || dogs[3]->is_expired());
}

}  // namespace
}  // namespace tidewren::http::engine
