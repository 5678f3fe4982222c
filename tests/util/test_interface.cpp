// Which interfaces discovery sees and which multicast sockets they call for: loopback left
// out, addresses grouped per interface, the allow and deny patterns.

#include "core/util/interface.hpp"

#include "support/log_capture.hpp"
#include "support/test_hosts.hpp"

#include <gtest/gtest.h>

#include <net/if.h>

#include <optional>
#include <string>
#include <vector>

namespace tidewren::util {

// Readable failure messages (found by argument-dependent lookup, so outside the unnamed
// namespace).
void PrintTo(const NetworkInterface& i, std::ostream* os) {
    *os << i.name << "#" << (i.index ? std::to_string(*i.index) : "-") << " [";
    for (const auto& a : i.addresses)
        *os << " " << a;
    *os << " ]";
}
// One candidate stands for one IPv4 address, so an interface with two addresses prints as two
// candidates.
void PrintTo(const Ipv4Candidate& c, std::ostream* os) {
    *os << c.name << " " << c.address;
}
// Shows the index instead of an address, since an IPv6 candidate is told apart by its interface
// alone.
void PrintTo(const Ipv6Candidate& c, std::ostream* os) {
    *os << c.name << " #" << c.index;
}

namespace {

namespace asio = boost::asio;

// The log target that captured lines carry between the level and the message.
constexpr std::string_view target = "tidewren::util::interface";

// make_address throws on malformed text, so a typo in a table stops the run instead of being
// compared as some other address.
asio::ip::address ip(const char* text) {
    return asio::ip::make_address(text);
}

// ---------------------------------------------------------------------------------------
// Pattern matching

struct PatternCase {
    const char* pattern;
    // Matched as plain text and not parsed, which is why rows may hold "10." or an empty string.
    const char* address;
    bool matches;
};

TEST(AddressMatches, StarStopsAtTheNextDot) {
    const std::vector<PatternCase> cases{
        {"192.168.1.20", "192.168.1.20", true},
        {"192.168.1.2", "192.168.1.20", false},
        {"192.168.1.20", "192.168.1.2", false},
        {"192.168.*.*", "192.168.1.20", true},
        {"192.168.*.*", "192.168.100.255", true},
        {"192.168.*.*", "192.169.1.20", false},
        {"192.168.*", "192.168.1.20", false},
        {"10.*", "10.0.0.1", false},
        {"10.*.*.*", "10.0.0.1", true},
        {"10.*.0.1", "10.200.0.1", true},
        {"10.*.0.1", "10.200.1.1", false},
        {"10.*", "10.", false},
        {"10.*.0.1", "10..0.1", false},
        {"1*.0.0.1", "10.0.0.1", true},
        {"1*.0.0.1", "1.0.0.1", false},
        {"*0.0.0.1", "10.0.0.1", true},
        {"*.*.*.*", "10.0.0.1", true},
        {"*.*.*", "10.0.0.1", false},
        {"1*0.0.0.1", "100.0.0.1", true},
        {"1**.0.0.1", "100.0.0.1", true},
        {"1**.0.0.1", "10.0.0.1", false},
        {"*", "10.0.0.1", false},
        {"*", "fe80::1", true},
        {"*", "2001:db8::7", true},
        {"fe80::*", "fe80::1c2d:3eff:fe4f:5a6b", true},
        {"fe80::*", "fe80::", false},
        {"fe80:*", "2001:db8::1", false},
        {"*::1", "fe80::1", true},
        {"*::1", "fe80::11", false},
        {"", "", true},
        {"", "10.0.0.1", false},
        {"*", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.matches, address_matches(c.pattern, c.address)) << c.pattern << " against " << c.address;
}

// ---------------------------------------------------------------------------------------
// Grouping what the operating system reports

TEST(GroupInterfaceAddresses, DropsLoopbackAndGroupsByNameInFirstSeenOrder) {
    const std::vector<InterfaceAddress> reported{
        {"lo", 1, ip("127.0.0.1")},
        {"eth0", 2, ip("192.168.1.7")},
        {"wlan0", 3, ip("10.0.0.5")},
        {"eth0", 2, ip("127.0.0.2")},
        {"lo", 1, ip("::1")},
        {"eth0", 2, ip("fe80::1")},
        {"wlan0", 3, ip("fe80::2")},
        {"eth0", 2, ip("192.168.1.8")},
    };
    // Within a group the reported order stays, so the IPv6 address of eth0 remains between its two
    // IPv4 ones instead of being sorted by family.
    const std::vector<NetworkInterface> expected{
        {"eth0", 2, {ip("192.168.1.7"), ip("fe80::1"), ip("192.168.1.8")}},
        {"wlan0", 3, {ip("10.0.0.5"), ip("fe80::2")}},
    };
    EXPECT_EQ(expected, group_interface_addresses(reported));
}

// A missing index is filled by the first later entry that has one: eth0 goes from none to 7, and
// the 9 after it changes nothing. eth1 is never given an index and stays without, yet is still
// listed.
TEST(GroupInterfaceAddresses, KeepsTheFirstIndexReportedForAName) {
    const std::vector<InterfaceAddress> reported{
        {"eth0", std::nullopt, ip("10.0.0.1")},
        {"eth0", 7, ip("10.0.0.2")},
        {"eth0", 9, ip("fe80::1")},
        {"eth1", std::nullopt, ip("10.0.1.1")},
    };
    const std::vector<NetworkInterface> expected{
        {"eth0", 7, {ip("10.0.0.1"), ip("10.0.0.2"), ip("fe80::1")}},
        {"eth1", std::nullopt, {ip("10.0.1.1")}},
    };
    EXPECT_EQ(expected, group_interface_addresses(reported));
}

TEST(GroupInterfaceAddresses, OnlyTheLoopbackAddressesCount) {
    // 127/8 and ::1 are loopback; neighbours of them are not.
    const std::vector<InterfaceAddress> reported{
        {"a", 2, ip("127.255.255.254")}, {"b", 3, ip("126.0.0.1")}, {"c", 4, ip("128.0.0.1")},
        {"d", 5, ip("::2")},             {"e", 6, ip("::")},        {"f", 7, ip("::ffff:127.0.0.1")},
    };
    std::vector<std::string> names;
    for (const auto& i : group_interface_addresses(reported))
        names.push_back(i.name);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"b", "c", "d", "e", "f"}), names);
}

// ---------------------------------------------------------------------------------------
// Choosing the interfaces and their multicast sockets

const std::vector<NetworkInterface> machine{
    {"eth0", 2, {ip("192.168.1.7"), ip("fe80::a")}},
    {"wlan0", 3, {ip("10.0.0.5"), ip("10.0.0.6")}},
    {"tun0", 4, {ip("2001:db8::5")}},
    {"usb0", std::nullopt, {ip("172.16.0.2"), ip("fe80::b")}},
};

// One filter applied to the machine above, with all it should lead to. The machine covers an
// interface with both families, one with two IPv4 addresses, one with IPv6 only and one without an
// index.
struct FilterCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // The allow list comes first, then the deny list. An absent allow list lets everything
    // through, while an empty one lets nothing through.
    InterfaceFilter filter;
    // One entry for each IPv4 address of a chosen interface, not only for the address that
    // matched.
    std::vector<Ipv4Candidate> ipv4;
    // One entry for each chosen interface that has both an IPv6 address and an index; usb0
    // therefore never appears here.
    std::vector<Ipv6Candidate> ipv6;
    std::vector<std::string> ignored;  // the DEBUG lines, in order
};

// Without this GoogleTest would print the raw bytes of the struct. It sits in the same unnamed
// namespace as FilterCase, where argument-dependent lookup finds it.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class ChooseMulticastCandidates : public testing::TestWithParam<FilterCase> {};

TEST_P(ChooseMulticastCandidates, AppliesTheFilter) {
    const auto& c = GetParam();
    // Has to exist before the call below, whose log lines it collects.
    test::LogCapture capture;
    const auto chosen = choose_multicast_candidates(machine, c.filter);
    EXPECT_EQ(c.ipv4, chosen.ipv4);
    EXPECT_EQ(c.ipv6, chosen.ipv6);

    std::vector<std::string> ignored;
    // Other lines are passed over: when usb0 is chosen, its missing index is logged as well, and
    // that is no ignored interface.
    for (const auto& line : capture.lines()) {
        if (line.find("Ignoring") != std::string::npos)
            ignored.push_back(line);
    }
    EXPECT_EQ(c.ignored, ignored);
}

// The expected candidates, named by interface and family. wlan0 has two because each of its IPv4
// addresses counts.
const Ipv4Candidate eth0_v4{"eth0", asio::ip::make_address_v4("192.168.1.7")};
const Ipv4Candidate wlan0_v4a{"wlan0", asio::ip::make_address_v4("10.0.0.5")};
const Ipv4Candidate wlan0_v4b{"wlan0", asio::ip::make_address_v4("10.0.0.6")};
const Ipv4Candidate usb0_v4{"usb0", asio::ip::make_address_v4("172.16.0.2")};
const Ipv6Candidate eth0_v6{"eth0", 2};
const Ipv6Candidate tun0_v6{"tun0", 4};

// Whole captured lines: level, target, then the message with all addresses of the interface in
// their stored order, whichever of them decided the matter.
const std::string ignoring_eth0 = "DEBUG tidewren::util::interface: Ignoring network interface eth0 (192.168.1.7, fe80::a)";
const std::string ignoring_wlan0 = "DEBUG tidewren::util::interface: Ignoring network interface wlan0 (10.0.0.5, 10.0.0.6)";
const std::string ignoring_tun0 = "DEBUG tidewren::util::interface: Ignoring network interface tun0 (2001:db8::5)";
const std::string ignoring_usb0 = "DEBUG tidewren::util::interface: Ignoring network interface usb0 (172.16.0.2, fe80::b)";

using Patterns = std::optional<std::vector<std::string>>;

// With "*" denied, the interfaces that have an IPv6 address go, since no dot stops the star there,
// and wlan0 stays. In the last case "*.*.*.*" does not allow tun0, which has no IPv4 address, and
// eth0 is allowed but then denied by "192.168.*.*". The empty lists spell out the vector because
// Patterns{} would mean no list at all.
INSTANTIATE_TEST_SUITE_P(
    Interface, ChooseMulticastCandidates,
    testing::Values(
        FilterCase{"no_lists_use_everything",
                   {},
                   {eth0_v4, wlan0_v4a, wlan0_v4b, usb0_v4},
                   {eth0_v6, tun0_v6},
                   {}},
        FilterCase{"allow_one_private_range",
                   {Patterns{{"192.168.*.*"}}, std::nullopt},
                   {eth0_v4},
                   {eth0_v6},
                   {ignoring_wlan0, ignoring_tun0, ignoring_usb0}},
        FilterCase{"allow_matching_one_address_keeps_every_address",
                   {Patterns{{"10.0.0.6"}}, std::nullopt},
                   {wlan0_v4a, wlan0_v4b},
                   {},
                   {ignoring_eth0, ignoring_tun0, ignoring_usb0}},
        FilterCase{"allow_matches_ipv6_texts_too",
                   {Patterns{{"2001:db8::5", "172.16.*.*"}}, std::nullopt},
                   {usb0_v4},
                   {tun0_v6},
                   {ignoring_eth0, ignoring_wlan0}},
        FilterCase{"an_empty_allow_list_allows_nothing",
                   {Patterns{std::vector<std::string>{}}, std::nullopt},
                   {},
                   {},
                   {ignoring_eth0, ignoring_wlan0, ignoring_tun0, ignoring_usb0}},
        FilterCase{"deny_star_drops_every_interface_with_ipv6",
                   {std::nullopt, Patterns{{"*"}}},
                   {wlan0_v4a, wlan0_v4b},
                   {},
                   {ignoring_eth0, ignoring_tun0, ignoring_usb0}},
        FilterCase{"deny_one_address_drops_its_interface",
                   {std::nullopt, Patterns{{"10.0.0.5"}}},
                   {eth0_v4, usb0_v4},
                   {eth0_v6, tun0_v6},
                   {ignoring_wlan0}},
        FilterCase{"an_empty_deny_list_denies_nothing",
                   {std::nullopt, Patterns{std::vector<std::string>{}}},
                   {eth0_v4, wlan0_v4a, wlan0_v4b, usb0_v4},
                   {eth0_v6, tun0_v6},
                   {}},
        FilterCase{"deny_wins_over_allow",
                   {Patterns{{"*.*.*.*"}}, Patterns{{"192.168.*.*"}}},
                   {wlan0_v4a, wlan0_v4b, usb0_v4},
                   {},
                   {ignoring_eth0, ignoring_tun0}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// Sets three situations side by side: IPv6 with an index, IPv6 without one, and an index without
// IPv6. Only the second is worth a log line.
TEST(ChooseMulticastCandidatesIpv6, NeedsAnIndex) {
    test::LogCapture capture;
    const std::vector<NetworkInterface> interfaces{
        {"eth0", 2, {ip("fe80::1"), ip("fe80::2"), ip("2001:db8::1")}},
        {"eth1", std::nullopt, {ip("fe80::3")}},
        {"eth2", 5, {ip("10.0.0.1")}},
    };
    // The empty filter has neither list, so nothing is ignored and only the index decides about
    // IPv6.
    const auto chosen = choose_multicast_candidates(interfaces, {});
    // One IPv6 socket per interface, however many IPv6 addresses it has.
    EXPECT_EQ((std::vector<Ipv6Candidate>{{"eth0", 2}}), chosen.ipv6);
    // Having no IPv6 address does not keep eth2 from its IPv4 socket.
    EXPECT_EQ((std::vector<Ipv4Candidate>{{"eth2", asio::ip::make_address_v4("10.0.0.1")}}), chosen.ipv4);
    EXPECT_TRUE(capture.contains("DEBUG", target, "Interface eth1 has no index, not using it for IPv6 multicast"));
    // Exactly one such line, so eth2, which has no IPv6 address to lose, is not reported.
    EXPECT_EQ(1u, capture.count_prefix("DEBUG tidewren::util::interface: Interface "));
}

// Of two equally long runs of zeros the first is shortened: 2001:db8:0:0:1:0:0:1 becomes
// 2001:db8::1:0:0:1.
TEST(AddressText, IsTheCompressedFormWithoutScope) {
    auto scoped = asio::ip::make_address_v6("fe80:0:0:0:0:0:0:1");
    // Asio's own text for a link-local address with a scope ends in "%" and the scope. Such an
    // ending would keep a pattern like "*::1" from matching, because patterns cover the whole
    // text.
    scoped.scope_id(3);
    EXPECT_EQ("fe80::1", address_text(asio::ip::address(scoped)));
    EXPECT_EQ("2001:db8::1:0:0:1", address_text(ip("2001:0db8:0000:0000:0001:0000:0000:0001")));
    EXPECT_EQ("10.0.0.1", address_text(ip("10.0.0.1")));
}

// ---------------------------------------------------------------------------------------
// The operating system's list, on test hosts

TEST(ListInterfaces, AHostWithOnlyLoopbackHasNone) {
    // A single host without links, so loopback is all it can report.
    test::TestHosts hosts(1);
    const auto listed = hosts.run(0, [] { return list_interfaces(); });
    // Fatal on failure, because the next line reads the value. An empty list is a success here and
    // not an error.
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_TRUE(listed->empty());
}

TEST(ListInterfaces, ListsEachInterfaceOnceWithItsIndexAndAddresses) {
    test::TestHosts hosts(3);
    // The first link gives host 0 its tw0 and the second its tw1, which is the order the checks
    // below rely on.
    hosts.link(0, 1);
    hosts.link(0, 2);
    // A second IPv4 address on tw0 must join its entry and not make another one.
    hosts.exec_checked(0, {"ip", "addr", "add", "10.77.9.1/24", "dev", "tw0"});

    // The indexes are looked up in the same run as the list, because the names tw0 and tw1 have to
    // be resolved on host 0.
    const auto [listed, tw0_index, tw1_index] = hosts.run(0, [] {
        return std::tuple(list_interfaces(), ::if_nametoindex("tw0"), ::if_nametoindex("tw1"));
    });
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    // Two entries for five addresses, and none for loopback. The check is fatal because both
    // elements are accessed next.
    ASSERT_EQ(2u, listed->size());

    const auto& tw0 = (*listed)[0];
    const auto& tw1 = (*listed)[1];
    EXPECT_EQ("tw0", tw0.name);
    // Compared as an optional, so an interface listed without an index fails too.
    EXPECT_EQ(std::optional<std::uint32_t>(tw0_index), tw0.index);
    EXPECT_EQ("tw1", tw1.name);
    EXPECT_EQ(std::optional<std::uint32_t>(tw1_index), tw1.index);

    // IPv4 addresses in the order they were added, then the link-local address, unscoped.
    ASSERT_EQ(3u, tw0.addresses.size());
    EXPECT_EQ(ip("10.77.0.1"), tw0.addresses[0]);
    EXPECT_EQ(ip("10.77.9.1"), tw0.addresses[1]);
    // Fatal, because to_v6 throws on an IPv4 address.
    ASSERT_TRUE(tw0.addresses[2].is_v6());
    EXPECT_TRUE(tw0.addresses[2].to_v6().is_link_local());
    // The scope is left out of the address; the interface's index is kept beside it.
    EXPECT_EQ(0u, tw0.addresses[2].to_v6().scope_id());
    // tw1 was given no extra address, so it has one IPv4 address from its link and one IPv6
    // address.
    ASSERT_EQ(2u, tw1.addresses.size());
    EXPECT_EQ(ip("10.77.1.1"), tw1.addresses[0]);
    EXPECT_TRUE(tw1.addresses[1].is_v6());
}

}  // namespace
}  // namespace tidewren::util
