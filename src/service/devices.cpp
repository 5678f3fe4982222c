/*
 * Turns store entries into the device records a front end receives, and reads this machine's own
 * IPv4 addresses from the operating system. device_list passes the entries that are not hidden to
 * device_of, which yields nothing for one without endpoints. The hidden map is shared, so it is
 * pruned and read under its mutex; local_addresses uses no service state.
 */
#include "service/devices.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <string_view>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace tidewren::service {

namespace {

// At most 15 characters and a dotted IPv4 address.
bool is_ipv4_text(const std::string& text) {
    // Four groups of three digits and three dots make 15 characters, so longer text cannot match.
    if (text.size() > 15)
        return false;
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool is_tunnel(std::string_view name) {
    // The match is anchored at the start, so "utun3" needs its own entry beside "tun".
    constexpr std::array<std::string_view, 4> prefixes{"tun", "utun", "ppp", "wg"};
    for (const auto prefix : prefixes)
        if (name.starts_with(prefix))
            return true;
    return false;
}

}  // namespace

std::optional<control::event::Device> device_of(const discovery::StoreEntry& entry) {
    const auto endpoints = discovery::device_endpoints(entry);
    if (endpoints.empty())
        return std::nullopt;
    control::event::Device device;
    device.alias = entry.record.alias;
    device.device_model = entry.record.device_model;
    if (entry.record.device_type)
        device.device_type = std::string(model::to_v2_text(*entry.record.device_type));
    device.fingerprint = entry.record.fingerprint;
    // Host, port and protocol come from the same first endpoint. The loop below looks for IPv4
    // separately: with an IPv6 endpoint first and an IPv4 one second, host is the IPv6 text and
    // ipv4_host the other.
    device.host = endpoints.front().address;
    device.port = endpoints.front().port;
    device.protocol = std::string(model::to_text(endpoints.front().protocol));
    for (const auto& endpoint : endpoints) {
        if (is_ipv4_text(endpoint.address)) {
            device.ipv4_host = endpoint.address;
            break;
        }
    }
    return device;
}

std::vector<control::event::Device> device_list(ServiceState& state) {
    std::vector<control::event::Device> out;
    std::lock_guard lock(state.hidden.mutex);
    auto& hidden = state.hidden.value;
    const auto now = std::chrono::system_clock::now();
    // Must run before the walk, which tests only whether a fingerprint is present. An entry
    // stamped at second 100 is kept at 114 and dropped at 115.
    std::erase_if(hidden, [&](const auto& entry) { return entry.second <= now - hidden_duration; });
    for (const auto& entry : state.store->all_devices()) {
        if (hidden.contains(entry.record.fingerprint))
            continue;
        if (auto device = device_of(entry))
            out.push_back(std::move(*device));
    }
    return out;
}

std::vector<std::string> local_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface can have a null address, so that test comes before the family is read. The
        // family in turn makes the sockaddr_in cast below valid.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (entry->ifa_name != nullptr && is_tunnel(entry->ifa_name))
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // The system stores the address in network byte order, while address_v4 takes an integer
        // in host order.
        const boost::asio::ip::address_v4 v4(ntohl(address->sin_addr.s_addr));
        if (v4.to_bytes()[0] == 127)
            continue;
        out.push_back(v4.to_string());
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace tidewren::service
