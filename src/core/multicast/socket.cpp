/*
 * Turns the network interfaces that pass the filter into multicast sockets ready for Asio. Each
 * candidate goes through a fixed sequence: create the descriptor, set the options that must
 * precede bind, bind the wildcard address, join the group, choose the outgoing interface, then
 * hand the descriptor to an Asio socket. The first failing step ends that candidate with a
 * BindError naming the step. The caller logs it and goes on with the next candidate, so one bad
 * interface does not cost the others.
 */
#include "core/multicast/socket.hpp"

#include "core/log/log.hpp"
#include "core/util/unique_fd.hpp"

#include <boost/system/system_category.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Sockets are set up with plain socket calls and handed to Asio only at the end: Asio
// opens sockets without close-on-exec, and a failing step should name itself in the
// warning.

namespace tidewren::multicast {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "tidewren::multicast::socket";

// Announcements stay on the local link.
constexpr int multicast_ttl = 1;

// Why a candidate could not be bound: the step that failed and the system's error.
struct BindError {
    std::string step;
    error_code error;

    std::string text() const { return fmt::format("{}: {}", step, error.message()); }
};

// errno holds its value only until a later call overwrites it, so this belongs directly after the
// failed step.
error_code last_error() {
    return error_code(errno, boost::system::system_category());
}

// An empty result means success, so callers write `if (auto failed = ...)` and enter the branch
// only on error. The option length passed to the kernel is the size of T, so the caller's variable
// must have exactly the type the option expects.
template <class T>
std::optional<BindError> set_option(int fd, int level, int name, const T& value, std::string_view step) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        return BindError{std::string(step), last_error()};
    return std::nullopt;
}

// Sockets of other processes may share the port only through SO_REUSEPORT, but a system
// without it still gets working sockets through SO_REUSEADDR.
void try_reuse_port(int fd) {
    // Has to run before bind, because the kernel checks port sharing at that moment. A failure is
    // only logged at debug level and never fails the candidate.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        log::get(log_target)->debug("SO_REUSEPORT unavailable, continuing without it: {}", last_error().message());
}

using BindResult = boost::system::result<std::shared_ptr<asio::ip::udp::socket>, BindError>;

// Makes the descriptor non-blocking and hands it to the runtime.
BindResult register_socket(const asio::any_io_executor& executor, util::UniqueFd& fd, const asio::ip::udp& protocol) {
    auto socket = std::make_shared<asio::ip::udp::socket>(executor);
    error_code ec;
    // On failure Asio has not taken the descriptor, so it still belongs to `fd` and the early
    // return leaves it there.
    socket->assign(protocol, fd.get(), ec);
    if (ec)
        return BindError{"register with the runtime", ec};
    // From here the Asio socket closes the descriptor. Keeping it in `fd` as well would close it
    // twice.
    fd.release();
    // If this fails, the descriptor goes away with `socket`, its only owner by now.
    socket->non_blocking(true, ec);
    if (ec)
        return BindError{"make non-blocking", ec};
    return socket;
}

BindResult bind_ipv4(const asio::any_io_executor& executor, const util::Ipv4Candidate& candidate,
                     const asio::ip::address_v4& group, std::uint16_t port) {
    // `fd` holds the descriptor until register_socket releases it, so the early returns below need
    // no close of their own. SOCK_CLOEXEC keeps it from leaking into programs this process
    // executes.
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return BindError{"create socket", last_error()};

    const int on = 1;
    if (auto failed = set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, on, "SO_REUSEADDR"))
        return *failed;
    try_reuse_port(fd.get());

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // The wildcard is needed for receiving: on Linux, a socket bound to the interface's own
    // address would not get datagrams addressed to the group.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return BindError{fmt::format("bind 0.0.0.0:{}", port), last_error()};

    in_addr interface_address{};
    const auto interface_bytes = candidate.address.to_bytes();
    std::memcpy(&interface_address, interface_bytes.data(), interface_bytes.size());
    ip_mreq membership{};
    const auto group_bytes = group.to_bytes();
    std::memcpy(&membership.imr_multiaddr, group_bytes.data(), group_bytes.size());
    membership.imr_interface = interface_address;
    // IPv4 names the interface by its address, so the join applies to the interface that carries
    // the candidate's address.
    if (auto failed = set_option(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, membership, "IP_ADD_MEMBERSHIP"))
        return *failed;
    // Joining affects only reception. Without this option the routing table would choose where
    // announcements leave, and several sockets could send through the same interface.
    if (auto failed = set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, interface_address, "IP_MULTICAST_IF"))
        return *failed;
    // Lets other programs on this host hear the announcements. This device hears its own too,
    // which is why receivers compare fingerprints.
    if (auto failed = set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, on, "IP_MULTICAST_LOOP"))
        return *failed;
    if (auto failed = set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, multicast_ttl, "IP_MULTICAST_TTL"))
        return *failed;

    return register_socket(executor, fd, asio::ip::udp::v4());
}

BindResult bind_ipv6(const asio::any_io_executor& executor, const util::Ipv6Candidate& candidate,
                     const asio::ip::address_v6& group, std::uint16_t port) {
    util::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return BindError{"create socket", last_error()};

    const int on = 1;
    // Must precede bind. It limits the socket to IPv6, so the [::] bind does not also cover the
    // IPv4 side of the port, which the IPv4 sockets serve.
    if (auto failed = set_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, on, "IPV6_V6ONLY"))
        return *failed;
    if (auto failed = set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, on, "SO_REUSEADDR"))
        return *failed;
    try_reuse_port(fd.get());

    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(port);
    local.sin6_addr = in6addr_any;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return BindError{fmt::format("bind [::]:{}", port), last_error()};

    ipv6_mreq membership{};
    const auto group_bytes = group.to_bytes();
    std::memcpy(&membership.ipv6mr_multiaddr, group_bytes.data(), group_bytes.size());
    // IPv6 names the interface by index rather than by address, so a single join covers an
    // interface however many IPv6 addresses it has.
    membership.ipv6mr_interface = candidate.index;
    if (auto failed = set_option(fd.get(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, membership, "IPV6_ADD_MEMBERSHIP"))
        return *failed;
    // set_option derives the length from the type, so this copy pins it to unsigned int however
    // the candidate declares its index.
    const unsigned int index = candidate.index;
    if (auto failed = set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, index, "IPV6_MULTICAST_IF"))
        return *failed;
    if (auto failed = set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on, "IPV6_MULTICAST_LOOP"))
        return *failed;
    // A hop limit of 1 is the IPv6 counterpart of the TTL: routers do not forward the datagram.
    if (auto failed = set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, multicast_ttl, "IPV6_MULTICAST_HOPS"))
        return *failed;

    return register_socket(executor, fd, asio::ip::udp::v6());
}

// Logs the outcome of one candidate and keeps the socket when it was bound.
void keep_if_bound(std::vector<MulticastSocket>& sockets, std::string label, const BindResult& bound,
            const std::string& group, asio::ip::udp::endpoint destination) {
    const auto logger = log::get(log_target);
    if (!bound) {
        logger->warn("Could not bind UDP multicast socket (interface: {}, group: {}, port: {}): {}", label, group,
                     destination.port(), bound.error().text());
        return;
    }
    logger->info("Bound UDP multicast socket (interface: {}, group: {}, port: {})", label, group, destination.port());
    // The label is moved only after the log line above has used it. `bound` is const, so the
    // shared pointer is copied and the caller's result stays intact.
    sockets.push_back(MulticastSocket{std::move(label), *bound, destination});
}

}  // namespace

boost::system::result<std::vector<MulticastSocket>> bind_multicast_sockets(const asio::any_io_executor& executor,
                                                                           const asio::ip::address_v4& ipv4_group,
                                                                           const asio::ip::address_v6& ipv6_group,
                                                                           std::uint16_t port,
                                                                           const util::InterfaceFilter& filter) {
    // An unreadable interface list is the one error passed to the caller; failures of single
    // candidates end in keep_if_bound.
    auto interfaces = util::list_interfaces();
    if (!interfaces)
        return interfaces.error();
    const auto candidates = util::choose_multicast_candidates(*interfaces, filter);

    std::vector<MulticastSocket> sockets;
    const std::string ipv4_group_text = ipv4_group.to_string();
    for (const auto& candidate : candidates.ipv4) {
        auto label = fmt::format("{} ({})", candidate.name, candidate.address.to_string());
        const auto bound = bind_ipv4(executor, candidate, ipv4_group, port);
        keep_if_bound(sockets, std::move(label), bound, ipv4_group_text, asio::ip::udp::endpoint(ipv4_group, port));
    }

    const std::string ipv6_group_text = util::address_text(ipv6_group);
    for (const auto& candidate : candidates.ipv6) {
        auto label = fmt::format("{} (IPv6, if-index {})", candidate.name, candidate.index);
        const auto bound = bind_ipv6(executor, candidate, ipv6_group, port);
        // The scope goes on a copy made for each candidate, so one interface's index does not
        // carry over to the next. With index 2 the destination is the group scoped to interface 2,
        // while the log text keeps the plain group.
        auto scoped_group = ipv6_group;
        scoped_group.scope_id(candidate.index);
        keep_if_bound(sockets, std::move(label), bound, ipv6_group_text, asio::ip::udp::endpoint(scoped_group, port));
    }
    return sockets;
}

std::string no_multicast_interface_message(std::uint16_t port) {
    return fmt::format("No network interface available for multicast on port {}", port);
}

}  // namespace tidewren::multicast
