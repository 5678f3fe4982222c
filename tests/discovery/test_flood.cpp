// Discovery under a flood: a host of the local network with many addresses of its own
// announces, from each of them, servers whose connections stay silent, round after round.
// Two real helpers, one running when the flood starts and one started during its first
// round (the flood's answers all under way, none of its endpoints known yet not to
// answer), still see each other within 5 s of the second one's start, as without the
// flood.

#include "support/helper.hpp"
#include "support/process.hpp"
#include "support/test_hosts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tidewren::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// How many addresses the flooding host announces from, on each link.
constexpr int flood_addresses = 20;

TEST(DiscoveryUnderFlood, TwoHelpersStillSeeEachOtherWithinFiveSeconds) {
    TestHosts hosts(3);
    hosts.link(0, 1);  // tw0: Alpha and Beta
    // The flooding host on a link to each: 20 addresses of its own on both.
    const std::vector<Link> flooded{hosts.link(0, 2), hosts.link(1, 2)};
    std::vector<std::string> sources;
    for (const auto& link : flooded) {
        const auto prefix = link.b.ipv4.substr(0, link.b.ipv4.rfind('.') + 1);
        for (int i = 0; i < flood_addresses; ++i) {
            sources.push_back(fmt::format("{}{}", prefix, 10 + i));
            hosts.exec_checked(2, {"ip", "addr", "add", sources.back() + "/24", "dev", link.b.interface});
        }
    }
    const auto root = fs::temp_directory_path() / fmt::format("tw-flood-{}", ::getpid());
    fs::remove_all(root);

    Helper alpha(TIDEWREN_HELPER, hosts, 0, "Alpha", root / "alpha");
    ASSERT_TRUE(alpha.started());
    // Its three announcements are over: Beta learns of Alpha only when Alpha answers Beta's.
    std::this_thread::sleep_for(3s);

    std::vector<std::string> args{(fs::path(__FILE__).parent_path() / "flood.py").string(), "--ports", "53330", "53331",
                                  "--interval", "5", "--sources"};
    args.insert(args.end(), sources.begin(), sources.end());
    std::optional<Process> flood;
    hosts.run(2, [&] { flood.emplace("/usr/bin/python3", args); });
    ASSERT_EQ("round", flood->stdout_line(10s).value_or("<none>"));
    // The first round's answers are under way, each waiting on a silent connection.
    std::this_thread::sleep_for(300ms);

    Helper beta(TIDEWREN_HELPER, hosts, 1, "Beta", root / "beta");
    ASSERT_TRUE(beta.started());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(alpha.wait_for_peer("Beta"));
    EXPECT_TRUE(beta.wait_for_peer("Alpha"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LE(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    flood.reset();
    fs::remove_all(root);
}

}  // namespace
}  // namespace tidewren::test
