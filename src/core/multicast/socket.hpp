#pragma once
// The UDP sockets discovery announces and listens on: one per IPv4 address and one per
// IPv6-capable interface, each bound to the wildcard address and the discovery port,
// joined to the group on its own interface, and sending through that interface only.

#include "core/util/interface.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::multicast {

/// The discovery port, the same for both families.
inline constexpr std::uint16_t multicast_port = 53317;
/// The IPv4 discovery group.
inline constexpr std::string_view ipv4_multicast_group = "224.0.0.167";
/// The IPv6 discovery group.
inline constexpr std::string_view ipv6_multicast_group = "ff12::fd3a:e420";

/// One bound, group-joined socket.
struct MulticastSocket {
    /// Names the interface in log lines: "eth0 (192.168.1.7)" or "eth0 (IPv6, if-index 2)".
    std::string label;
    /// Non-blocking, registered with the runtime; shared by the announcing and the
    /// receiving task.
    std::shared_ptr<boost::asio::ip::udp::socket> socket;
    /// Where announcements go: the group and port, for IPv6 with the interface index as
    /// scope.
    boost::asio::ip::udp::endpoint destination;
};

/// Binds one socket per candidate of the interfaces `filter` allows (see
/// util::choose_multicast_candidates), all IPv4 sockets first, each family in interface
/// order. A candidate that cannot be bound is logged and skipped, so the list may be
/// empty. Fails only when the interface list cannot be read.
boost::system::result<std::vector<MulticastSocket>> bind_multicast_sockets(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::address_v4& ipv4_group,
    const boost::asio::ip::address_v6& ipv6_group, std::uint16_t port, const util::InterfaceFilter& filter);

/// What an empty result of bind_multicast_sockets means, as the service reports it.
std::string no_multicast_interface_message(std::uint16_t port);

}  // namespace tidewren::multicast
