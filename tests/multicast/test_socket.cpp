// The discovery sockets, bound on test hosts: which sockets an interface gets, in which
// order and under which labels, how they are set up, and that a datagram sent to the group
// by one host reaches the other.

#include "core/multicast/socket.hpp"

#include "core/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/test_hosts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tidewren::multicast {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

const auto ipv4_group = asio::ip::make_address_v4(ipv4_multicast_group);
const auto ipv6_group = asio::ip::make_address_v6(ipv6_multicast_group);
constexpr std::string_view target = "tidewren::multicast::socket";

// Called inside hosts.run, so that the interfaces found are those of the test host. Only a failure
// to list interfaces is recorded here, and it yields an empty list. An interface address whose
// socket cannot be bound is simply missing from the result, so callers check the labels or the
// count.
std::vector<MulticastSocket> bind_all(runtime::Runtime& rt, const util::InterfaceFilter& filter = {}) {
    auto bound = bind_multicast_sockets(rt.executor(), ipv4_group, ipv6_group, multicast_port, filter);
    if (!bound) {
        ADD_FAILURE() << "interfaces could not be listed: " << bound.error().message();
        return {};
    }
    // The result is an lvalue here, so without the move the whole vector would be copied out of
    // it.
    return std::move(*bound);
}

// Keeps the order of the sockets, so comparing labels checks the binding order as well.
std::vector<std::string> labels(const std::vector<MulticastSocket>& sockets) {
    std::vector<std::string> out;
    for (const auto& s : sockets)
        out.push_back(s.label);
    return out;
}

// The group has link-local scope, so the address alone does not say which link is meant; the scope
// id carries the interface index. Endpoints compare the scope id too, which lets a test tell the
// destination for tw0 from the one for tw1.
udp::endpoint ipv6_destination(unsigned int index) {
    auto group = ipv6_group;
    group.scope_id(index);
    return udp::endpoint(group, multicast_port);
}

// Builds the full captured line: level, log target, then message.
std::string bound_line(std::string_view label, std::string_view group) {
    return "INFO tidewren::multicast::socket: Bound UDP multicast socket (interface: " + std::string(label) +
           ", group: " + std::string(group) + ", port: 53317)";
}

int int_option(const MulticastSocket& s, int level, int name) {
    // The preset -1 is what a failed call returns, after the failure is recorded. It also explains
    // the cast below: a one-byte answer of 1 on a little-endian machine changes only the low byte
    // and leaves 0xFFFFFF01, from which the cast takes the 1.
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(s.socket->native_handle(), level, name, &value, &size) != 0)
        ADD_FAILURE() << s.label << ": getsockopt " << level << "/" << name << " failed";
    // IP_MULTICAST_LOOP and IP_MULTICAST_TTL may come back as one byte.
    return size == 1 ? static_cast<unsigned char>(value) : value;
}

// Makes setsockopt(SOL_SOCKET, SO_REUSEPORT) fail with ENOPROTOOPT for the calling thread
// only, as on a system that does not offer it. The thread keeps the filter until it ends.
bool refuse_port_reuse_on_this_thread() {
#if defined(__x86_64__)
    constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
#error "seccomp filter written for x86_64 and aarch64 only"
#endif
    // Both are little-endian: the low word of an argument comes first.
    constexpr auto argument = [](int i) {
        // Gives the byte offset of an argument's low word. The arguments start at offset 16 and
        // take 8 bytes each, so argument(1), the level, is at 24 and argument(2), the option name,
        // at 32. Both are ints, so the low word is enough to compare.
        return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + i * sizeof(std::uint64_t));
    };
    // Four tests in a row: architecture, system call, level, option name. On a match, the jump of
    // 1 skips the ALLOW that follows and goes on to the next test; otherwise the jump of 0 falls
    // into that ALLOW. Setting SO_REUSEADDR, for example, passes three tests and is allowed at the
    // fourth. The architecture comes first because system call numbers differ between
    // architectures.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_REUSEPORT, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOPROTOOPT & SECCOMP_RET_DATA)),
    };
    // PR_SET_NO_NEW_PRIVS has to succeed first: without it the kernel accepts a filter only from a
    // thread with CAP_SYS_ADMIN. The && keeps that order and skips the filter if the first call
    // fails.
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without SECCOMP_FILTER_FLAG_TSYNC the filter stays on this thread.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A socket of another program on the discovery port; -1 when it could not be bound.
int occupy_port(int family, bool reuse_address, bool reuse_port) {
    // The caller owns the descriptor and closes it once the sockets under test are bound. The
    // options have to be set before bind, since that is when the kernel decides whether a port may
    // be shared.
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse_address)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuse_port)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // The IPv6 socket is made IPv6-only before its bind. A dual-stack wildcard socket would claim
    // the IPv4 port as well and so collide with a socket of the other family.
    int bound = -1;
    if (family == AF_INET) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(multicast_port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(multicast_port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    // Closed on failure, so that -1 leaves no descriptor for the caller to release.
    if (bound != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Datagram {
    std::string payload;
    udp::endpoint source;
};

// The next datagram on `socket`; nothing if none comes within the test's patience.
asio::awaitable<std::optional<Datagram>> receive_one(udp::socket& socket) {
    // Ample for the labels that the tests send; a datagram longer than 2048 bytes would be cut to
    // that size.
    std::array<char, 2048> buffer{};
    udp::endpoint source;
    asio::steady_timer deadline(co_await asio::this_coro::executor, test::patience);
    // The first side to succeed wins and the other is cancelled. The operator resumes only when
    // both have ended, so buffer and source are no longer in use when this coroutine returns.
    // Index 0 is the receive and holds the byte count, index 1 the timer. A receive that fails
    // does not win, so it also ends in nothing once the deadline passes.
    auto winner = co_await (socket.async_receive_from(asio::buffer(buffer), source, asio::use_awaitable) ||
                            deadline.async_wait(asio::use_awaitable));
    if (winner.index() != 0)
        co_return std::nullopt;
    co_return Datagram{std::string(buffer.data(), std::get<0>(winner)), source};
}

// Both parameters are references held across the suspension, so the socket and the payload must
// outlive the send; callers await it at once.
asio::awaitable<bool> send_one(const MulticastSocket& s, const std::string& payload) {
    // With as_tuple an error comes back as a value instead of an exception, so the failure can
    // name the socket it happened on.
    auto [ec, n] = co_await s.socket->async_send_to(asio::buffer(payload), s.destination, asio::as_tuple(asio::use_awaitable));
    if (ec)
        ADD_FAILURE() << "send on " << s.label << ": " << ec.message();
    co_return !ec && n == payload.size();
}

// ---------------------------------------------------------------------------------------

TEST(BindMulticastSockets, IPv4SocketsPerAddressFirstThenOneIPv6SocketPerInterface) {
    test::LogCapture logs;
    // Declared before the sockets and hence destroyed after them, as it must be: they were created
    // on its executor.
    runtime::Runtime rt;
    test::TestHosts hosts(3);
    hosts.link(0, 1);
    hosts.link(0, 2);
    // A second IPv4 address on tw0 brings one more IPv4 socket but no further IPv6 socket, hence 3
    // + 2 = 5 below.
    hosts.exec_checked(0, {"ip", "addr", "add", "10.77.9.1/24", "dev", "tw0"});

    // The indexes are looked up on host 0 as well, because an interface index has meaning only on
    // the host that it belongs to.
    const auto [sockets, tw0, tw1] = hosts.run(0, [&] {
        return std::tuple(bind_all(rt), ::if_nametoindex("tw0"), ::if_nametoindex("tw1"));
    });

    const std::string tw0_v6 = "tw0 (IPv6, if-index " + std::to_string(tw0) + ")";
    const std::string tw1_v6 = "tw1 (IPv6, if-index " + std::to_string(tw1) + ")";
    EXPECT_EQ((std::vector<std::string>{"tw0 (10.77.0.1)", "tw0 (10.77.9.1)", "tw1 (10.77.1.1)", tw0_v6, tw1_v6}),
              labels(sockets));
    // Stops here on a wrong count, since the loop below indexes the two lists of five with the
    // socket's position.
    ASSERT_EQ(5u, sockets.size());

    const udp::endpoint ipv4_destination(ipv4_group, multicast_port);
    const std::vector<udp::endpoint> destinations{ipv4_destination, ipv4_destination, ipv4_destination,
                                                  ipv6_destination(tw0), ipv6_destination(tw1)};
    // Although a label names one address, the socket is bound to the wildcard of its family. The
    // label therefore tells which interface it sends on, not which address it listens on.
    const std::vector<udp::endpoint> local{{asio::ip::address_v4::any(), multicast_port},
                                           {asio::ip::address_v4::any(), multicast_port},
                                           {asio::ip::address_v4::any(), multicast_port},
                                           {asio::ip::address_v6::any(), multicast_port},
                                           {asio::ip::address_v6::any(), multicast_port}};
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        EXPECT_EQ(destinations[i], sockets[i].destination) << sockets[i].label;
        EXPECT_EQ(local[i], sockets[i].socket->local_endpoint()) << sockets[i].label;
    }

    // The whole capture is compared, so a further line, a missing one or a different order fails
    // the test.
    EXPECT_EQ((std::vector<std::string>{
                  bound_line("tw0 (10.77.0.1)", "224.0.0.167"),
                  bound_line("tw0 (10.77.9.1)", "224.0.0.167"),
                  bound_line("tw1 (10.77.1.1)", "224.0.0.167"),
                  bound_line(tw0_v6, "ff12::fd3a:e420"),
                  bound_line(tw1_v6, "ff12::fd3a:e420"),
              }),
              logs.lines());
}

TEST(BindMulticastSockets, SetsUpEachSocketForTheLocalLink) {
    runtime::Runtime rt;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    const auto [sockets, tw0] = hosts.run(0, [&] { return std::tuple(bind_all(rt), ::if_nametoindex("tw0")); });
    // Fixes the positions relied on just below: IPv4 first, IPv6 second.
    ASSERT_EQ((std::vector<std::string>{"tw0 (10.77.0.1)", "tw0 (IPv6, if-index " + std::to_string(tw0) + ")"}),
              labels(sockets));
    const auto& v4 = sockets[0];
    const auto& v6 = sockets[1];

    // One integer option to read back; the IPv4 sending interface is an address, not an int, and
    // is read separately below.
    struct Option {
        const MulticastSocket* socket;
        int level;
        int name;
        const char* what;
        int expected;
    };
    // A TTL or hop limit of 1 keeps datagrams on the local link, because a router does not forward
    // them. Loopback stays on so that other programs on the same host hear them too.
    // IPV6_MULTICAST_IF is expected to hold the index that tw0 has on host 0.
    const std::vector<Option> options{
        {&v4, SOL_SOCKET, SO_REUSEADDR, "IPv4 SO_REUSEADDR", 1},
        {&v4, SOL_SOCKET, SO_REUSEPORT, "IPv4 SO_REUSEPORT", 1},
        {&v4, IPPROTO_IP, IP_MULTICAST_LOOP, "IP_MULTICAST_LOOP", 1},
        {&v4, IPPROTO_IP, IP_MULTICAST_TTL, "IP_MULTICAST_TTL", 1},
        {&v6, IPPROTO_IPV6, IPV6_V6ONLY, "IPV6_V6ONLY", 1},
        {&v6, SOL_SOCKET, SO_REUSEADDR, "IPv6 SO_REUSEADDR", 1},
        {&v6, SOL_SOCKET, SO_REUSEPORT, "IPv6 SO_REUSEPORT", 1},
        {&v6, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, "IPV6_MULTICAST_LOOP", 1},
        {&v6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, "IPV6_MULTICAST_HOPS", 1},
        {&v6, IPPROTO_IPV6, IPV6_MULTICAST_IF, "IPV6_MULTICAST_IF", static_cast<int>(tw0)},
    };
    for (const auto& o : options)
        EXPECT_EQ(o.expected, int_option(*o.socket, o.level, o.name)) << o.what;

    in_addr sending_interface{};
    socklen_t size = sizeof sending_interface;
    ASSERT_EQ(0, ::getsockopt(v4.socket->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &sending_interface, &size));
    EXPECT_EQ(asio::ip::make_address_v4("10.77.0.1").to_uint(), ntohl(sending_interface.s_addr));

    for (const auto& s : sockets) {
        const int fd = s.socket->native_handle();
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << s.label << " is inherited by child processes";
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << s.label << " blocks";
    }
}

TEST(BindMulticastSockets, ADatagramToTheGroupReachesTheHostOnTheSendingInterface) {
    runtime::Runtime rt;
    test::TestHosts hosts(3);
    hosts.link(0, 1);  // tw0
    hosts.link(0, 2);  // tw1

    // The interface list is fetched along with the sockets because the link-local IPv6 addresses
    // are not known beforehand, yet are needed as the expected sources.
    auto [sender, sender_interfaces] = hosts.run(0, [&] { return std::tuple(bind_all(rt), util::list_interfaces()); });
    auto [near, near_tw0] = hosts.run(1, [&] { return std::tuple(bind_all(rt), ::if_nametoindex("tw0")); });
    auto [far, far_tw1] = hosts.run(2, [&] { return std::tuple(bind_all(rt), ::if_nametoindex("tw1")); });
    ASSERT_EQ(4u, sender.size());  // tw0 and tw1, IPv4 then IPv6
    ASSERT_EQ(2u, near.size());
    ASSERT_EQ(2u, far.size());
    ASSERT_TRUE(sender_interfaces.has_value());
    ASSERT_EQ(2u, sender_interfaces->size());
    // Takes the last address of an interface as its link-local IPv6 one. The check reports it if
    // the order of the list ever changes to end in another IPv6 address.
    const auto link_local = [&](std::size_t i) {
        auto address = (*sender_interfaces)[i].addresses.back().to_v6();
        EXPECT_TRUE(address.is_link_local());
        return address;
    };
    // A receiver sees a link-local source with the scope id of its own interface, not the
    // sender's. The index therefore comes from near for tw0 and from far for tw1.
    auto sender_tw0_v6 = link_local(0);
    sender_tw0_v6.scope_id(near_tw0);
    auto sender_tw1_v6 = link_local(1);
    sender_tw1_v6.scope_id(far_tw1);

    // Each of the sender's sockets sends its own label, tw1's before tw0's: a host on tw0
    // whose first datagram is not tw0's would have heard the wrong interface.
    std::vector<std::optional<Datagram>> heard(4);
    auto exchange = [&]() -> asio::awaitable<int> {
        // The sender's sockets are 0 for tw0 IPv4, 1 for tw1 IPv4, 2 for tw0 IPv6 and 3 for tw1
        // IPv6, so this order sends both of tw1's datagrams first.
        const std::array<std::size_t, 4> order{1, 3, 0, 2};
        for (const std::size_t i : order) {
            if (!co_await send_one(sender[i], sender[i].label))
                co_return 1;
        }
        // The receives start after the four sends. That works because the sockets are already
        // bound and joined, so the kernel queues what arrives until it is read.
        heard[0] = co_await receive_one(*near[0].socket);
        heard[1] = co_await receive_one(*near[1].socket);
        heard[2] = co_await receive_one(*far[0].socket);
        heard[3] = co_await receive_one(*far[1].socket);
        co_return 0;
    };
    // A result of 1 means that a send failed. A receive that timed out still gives 0 and shows up
    // below as an empty entry of heard.
    ASSERT_EQ(0, rt.block_on(exchange()));

    struct Expected {
        const char* receiver;
        std::string payload;
        udp::endpoint source;
    };
    // In the same order as the entries of heard, which are matched by index.
    const std::vector<Expected> expected{
        {"IPv4 on tw0", "tw0 (10.77.0.1)", udp::endpoint(asio::ip::make_address_v4("10.77.0.1"), multicast_port)},
        {"IPv6 on tw0", sender[2].label, udp::endpoint(sender_tw0_v6, multicast_port)},
        {"IPv4 on tw1", "tw1 (10.77.1.1)", udp::endpoint(asio::ip::make_address_v4("10.77.1.1"), multicast_port)},
        {"IPv6 on tw1", sender[3].label, udp::endpoint(sender_tw1_v6, multicast_port)},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(heard[i].has_value()) << expected[i].receiver << ": nothing arrived";
        EXPECT_EQ(expected[i].payload, heard[i]->payload) << expected[i].receiver;
        EXPECT_EQ(expected[i].source, heard[i]->source) << expected[i].receiver;
    }
}

TEST(BindMulticastSockets, EachSocketHearsTheGroupOnEveryJoinedInterface) {
    runtime::Runtime rt;
    test::TestHosts hosts(3);
    hosts.link(0, 1);  // tw0
    hosts.link(0, 2);  // tw1

    auto [listener, tw0, tw1] = hosts.run(0, [&] {
        return std::tuple(bind_all(rt), ::if_nametoindex("tw0"), ::if_nametoindex("tw1"));
    });
    auto [near, near_interfaces] = hosts.run(1, [&] { return std::tuple(bind_all(rt), util::list_interfaces()); });
    auto [far, far_interfaces] = hosts.run(2, [&] { return std::tuple(bind_all(rt), util::list_interfaces()); });
    ASSERT_EQ(4u, listener.size());
    ASSERT_EQ(2u, near.size());
    ASSERT_EQ(2u, far.size());
    ASSERT_TRUE(near_interfaces.has_value() && near_interfaces->size() == 1);
    ASSERT_TRUE(far_interfaces.has_value() && far_interfaces->size() == 1);
    // The expected sources are written as the listener sees them, so the peers' addresses get the
    // scope ids of the listener's own tw0 and tw1.
    auto near_v6 = near_interfaces->front().addresses.back().to_v6();
    near_v6.scope_id(tw0);
    auto far_v6 = far_interfaces->front().addresses.back().to_v6();
    far_v6.scope_id(tw1);

    // Both peers send on both families. Every socket of the listener is bound to the
    // wildcard address, so each hears both peers, whichever interface it joined on; a
    // group not joined on one of the interfaces leaves that peer unheard.
    std::vector<std::vector<udp::endpoint>> sources(listener.size());
    // Returns 1 when a send failed and 2 when a socket heard fewer than two datagrams, which tells
    // the two failures apart in the ASSERT below.
    auto exchange = [&]() -> asio::awaitable<int> {
        const std::array<const std::vector<MulticastSocket>*, 2> peers{&near, &far};
        for (const auto* peer : peers) {
            for (const auto& s : *peer) {
                if (!co_await send_one(s, s.label))
                    co_return 1;
            }
        }
        for (std::size_t i = 0; i < listener.size(); ++i) {
            // Two datagrams per socket, one from each peer in the socket's own family: four sends
            // give eight receives, as each datagram reaches both listener sockets of its family.
            for (int n = 0; n < 2; ++n) {
                const auto datagram = co_await receive_one(*listener[i].socket);
                if (!datagram)
                    co_return 2;
                sources[i].push_back(datagram->source);
            }
        }
        co_return 0;
    };
    ASSERT_EQ(0, rt.block_on(exchange()));

    const udp::endpoint near_v4_source(asio::ip::make_address_v4("10.77.0.2"), multicast_port);
    const udp::endpoint far_v4_source(asio::ip::make_address_v4("10.77.1.3"), multicast_port);
    for (std::size_t i = 0; i < listener.size(); ++i) {
        auto heard = sources[i];
        // The two peers' datagrams may arrive in either order, so both lists are sorted before
        // they are compared.
        std::sort(heard.begin(), heard.end());
        auto expected = listener[i].destination.address().is_v4()
                            ? std::vector<udp::endpoint>{near_v4_source, far_v4_source}
                            : std::vector<udp::endpoint>{{near_v6, multicast_port}, {far_v6, multicast_port}};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, heard) << listener[i].label;
    }
}

TEST(BindMulticastSockets, AHostWithOnlyLoopbackGetsNoSocket) {
    test::LogCapture logs;
    runtime::Runtime rt;
    test::TestHosts hosts(1);
    // Calls the binding function directly rather than through bind_all, so that an empty list can
    // be told from an error: having no usable interface is a success with no sockets, and nothing
    // is logged for it at INFO or WARN.
    const auto bound = hosts.run(0, [&] {
        return bind_multicast_sockets(rt.executor(), ipv4_group, ipv6_group, multicast_port, {});
    });
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    EXPECT_TRUE(bound->empty());
    EXPECT_EQ(0u, logs.count_prefix("INFO tidewren::multicast::socket:"));
    EXPECT_EQ(0u, logs.count_prefix("WARN tidewren::multicast::socket:"));
    EXPECT_EQ("No network interface available for multicast on port 53317",
              no_multicast_interface_message(multicast_port));
}

TEST(BindMulticastSockets, UsesOnlyTheInterfacesTheFilterAllows) {
    test::LogCapture logs;
    runtime::Runtime rt;
    test::TestHosts hosts(3);
    hosts.link(0, 1);
    hosts.link(0, 2);
    util::InterfaceFilter filter;
    // The pattern matches only tw1's IPv4 address, yet tw1 keeps its IPv6 socket as well: the
    // filter admits or drops an interface as a whole.
    filter.allow = std::vector<std::string>{"10.77.1.*"};
    const auto [sockets, tw1] = hosts.run(0, [&] { return std::tuple(bind_all(rt, filter), ::if_nametoindex("tw1")); });
    EXPECT_EQ((std::vector<std::string>{"tw1 (10.77.1.1)", "tw1 (IPv6, if-index " + std::to_string(tw1) + ")"}),
              labels(sockets));
    // The prefix stops at fe80:: because the rest of the link-local address is not fixed.
    EXPECT_EQ(1u, logs.count_prefix("DEBUG tidewren::util::interface: Ignoring network interface tw0 (10.77.0.1, fe80::"));
}

TEST(BindMulticastSockets, ACandidateThatCannotBeBoundIsSkipped) {
    test::LogCapture logs;
    runtime::Runtime rt;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    // Another program holds the IPv4 port without allowing anyone to share it. The IPv6
    // socket is IPv6-only, so it does not collide with it.
    const auto [sockets, tw0] = hosts.run(0, [&] {
        // Has to be held during bind_all and is closed only afterwards; with the port free, the
        // IPv4 socket would bind and nothing would be skipped.
        const int other = occupy_port(AF_INET, false, false);
        EXPECT_GE(other, 0);
        auto bound = bind_all(rt);
        ::close(other);
        return std::tuple(std::move(bound), ::if_nametoindex("tw0"));
    });
    const std::string tw0_v6 = "tw0 (IPv6, if-index " + std::to_string(tw0) + ")";
    EXPECT_EQ((std::vector<std::string>{tw0_v6}), labels(sockets));
    EXPECT_TRUE(logs.contains("WARN", target,
                              "Could not bind UDP multicast socket (interface: tw0 (10.77.0.1), group: 224.0.0.167, "
                              "port: 53317): bind 0.0.0.0:53317: Address already in use"))
        << ::testing::PrintToString(logs.lines());
    // One line, for the IPv6 socket: the failed IPv4 candidate must not be logged as bound.
    EXPECT_EQ(1u, logs.count_prefix("INFO tidewren::multicast::socket:"));
}

TEST(BindMulticastSockets, SharesThePortWithProgramsThatAllowOnlyPortReuse) {
    runtime::Runtime rt;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    const auto sockets = hosts.run(0, [&] {
        // These programs set SO_REUSEPORT but not SO_REUSEADDR. The kernel lets sockets share a
        // port when both sides have set the same option, so SO_REUSEADDR alone on the discovery
        // sockets would not be enough.
        const int other_v4 = occupy_port(AF_INET, false, true);
        const int other_v6 = occupy_port(AF_INET6, false, true);
        EXPECT_GE(other_v4, 0);
        EXPECT_GE(other_v6, 0);
        auto bound = bind_all(rt);
        ::close(other_v4);
        ::close(other_v6);
        return bound;
    });
    // One IPv4 and one IPv6 socket for the single link; fewer means that sharing the port failed.
    EXPECT_EQ(2u, sockets.size()) << ::testing::PrintToString(labels(sockets));
}

TEST(BindMulticastSockets, ASystemWithoutPortReuseStillGetsEverySocket) {
    test::LogCapture logs;
    runtime::Runtime rt;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    // Two IPv4 sockets on one port, possible through SO_REUSEADDR alone.
    hosts.exec_checked(0, {"ip", "addr", "add", "10.77.9.1/24", "dev", "tw0"});
    const auto sockets = hosts.run(0, [&] {
        // Installed inside the callable and before bind_all, since the filter acts only on the
        // thread that installs it and only on later calls.
        if (!refuse_port_reuse_on_this_thread()) {
            ADD_FAILURE() << "could not install the seccomp filter";
            // Spelled out in full because both returns of the lambda must have the same type as
            // bind_all's result.
            return std::vector<MulticastSocket>{};
        }
        return bind_all(rt);
    });
    ASSERT_EQ(3u, sockets.size()) << ::testing::PrintToString(labels(sockets));
    // Reading the option is not filtered, so 0 here confirms that the refusal took effect and that
    // the sockets were bound without port reuse.
    for (const auto& s : sockets)
        EXPECT_EQ(0, int_option(s, SOL_SOCKET, SO_REUSEPORT)) << s.label;
    // One line for each of the three sockets, as the option is tried anew on each one. The text
    // after the last colon is the message for ENOPROTOOPT, the error that the filter returns.
    EXPECT_EQ(3u, logs.count_prefix(
                      "DEBUG tidewren::multicast::socket: SO_REUSEPORT unavailable, continuing without it: "
                      "Protocol not available"));
    EXPECT_EQ(3u, logs.count_prefix("INFO tidewren::multicast::socket: Bound UDP multicast socket"));
}

}  // namespace
}  // namespace tidewren::multicast
