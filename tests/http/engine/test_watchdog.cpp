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

}  // namespace
}  // namespace tidewren::http::engine
