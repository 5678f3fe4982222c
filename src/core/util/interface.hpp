#pragma once
// The machine's network interfaces as discovery sees them: loopback left out, one entry
// per interface name with its addresses, and the allow and deny patterns that decide which
// interfaces multicast discovery uses and which multicast sockets each one gets.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::util {

/// One network interface: its addresses in the order the operating system reports them.
/// IPv6 addresses carry no scope; the interface index stands for it.
struct NetworkInterface {
    std::string name;
    /// The operating system's interface index, when known.
    std::optional<std::uint32_t> index;
    std::vector<boost::asio::ip::address> addresses;

    bool operator==(const NetworkInterface&) const = default;
};

/// One address of one interface, as the operating system lists them.
struct InterfaceAddress {
    std::string name;
    std::optional<std::uint32_t> index;
    boost::asio::ip::address address;
};

/// Which interfaces discovery may use. An absent list imposes nothing; a present one,
/// even empty, applies.
struct InterfaceFilter {
    /// An interface is used only when one of its addresses matches one of these patterns.
    std::optional<std::vector<std::string>> allow;
    /// An interface is ignored when any of its addresses matches any of these patterns.
    std::optional<std::vector<std::string>> deny;
};

/// An IPv4 multicast socket to bind: the interface name and one of its IPv4 addresses.
struct Ipv4Candidate {
    std::string name;
    boost::asio::ip::address_v4 address;

    bool operator==(const Ipv4Candidate&) const = default;
};

/// An IPv6 multicast socket to bind: the interface name and its index.
struct Ipv6Candidate {
    std::string name;
    std::uint32_t index = 0;

    bool operator==(const Ipv6Candidate&) const = default;
};

/// What the interfaces yield for multicast, each family in interface order.
struct MulticastCandidates {
    std::vector<Ipv4Candidate> ipv4;
    std::vector<Ipv6Candidate> ipv6;
};

/// True for the loopback addresses: IPv4 127.x.x.x and IPv6 ::1.
bool is_loopback_address(const boost::asio::ip::address& address);

/// Drops loopback addresses and groups the rest by interface name, in the order names
/// first appear; an interface takes the first index reported for its name. An interface
/// that had only loopback addresses disappears.
std::vector<NetworkInterface> group_interface_addresses(const std::vector<InterfaceAddress>& entries);

/// The machine's interfaces (group_interface_addresses over every IPv4 and IPv6 address
/// the operating system reports), or the operating system's error.
boost::system::result<std::vector<NetworkInterface>> list_interfaces();

/// An address as patterns see it: dotted quad, or the compressed IPv6 form without scope.
std::string address_text(const boost::asio::ip::address& address);

/// An address as peers are recorded and called: address_text, and for an IPv6 address
/// with a scope "%" and the scope's number ("fe80::1%3").
std::string scoped_address_text(const boost::asio::ip::address& address);

/// Matches an address text against a pattern. Without "*" only the identical text
/// matches. A "*" stands for one or more characters up to the next "." of the text (or
/// its end), never across it: "192.168.*.*" matches "192.168.1.20", "10.*" does not match
/// "10.0.0.1", and "*" matches any IPv6 text but no IPv4 text.
bool address_matches(std::string_view pattern, std::string_view address);

/// True when `filter` lets discovery use `interface`. An ignored interface is logged.
bool interface_allowed(const NetworkInterface& interface, const InterfaceFilter& filter);

/// The multicast sockets the allowed interfaces call for: one per IPv4 address, and one
/// per interface that has an IPv6 address and a known index (without an index the
/// interface gets no IPv6 socket, which is logged).
MulticastCandidates choose_multicast_candidates(const std::vector<NetworkInterface>& interfaces,
                                                const InterfaceFilter& filter);

}  // namespace tidewren::util
