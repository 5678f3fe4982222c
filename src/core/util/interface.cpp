/*
 * Asks the operating system for its addresses, folds them into one entry per interface name and
 * picks from these the IPv4 and IPv6 multicast sockets to bind. list_interfaces copies the
 * system's list into plain entries and hands them to group_interface_addresses, which touches no
 * system state. choose_multicast_candidates runs each interface through interface_allowed, where
 * address_text gives the text that address_matches compares with the patterns. Nothing is kept
 * between calls, so a change in the machine's interfaces shows only after another listing.
 */
#include "core/util/interface.hpp"

#include "core/log/log.hpp"

#include <boost/system/system_category.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tidewren::util {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "tidewren::util::interface";

// The addresses of an interface as one text for log lines: "10.0.0.5, fe80::1".
std::string joined_addresses(const NetworkInterface& interface) {
    std::string out;
    for (const auto& address : interface.addresses) {
        if (!out.empty())
            out += ", ";
        out += address_text(address);
    }
    return out;
}

bool matches_any(const std::vector<std::string>& patterns, const std::vector<std::string>& texts) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& text) { return address_matches(pattern, text); });
    });
}

// Gives nothing for a null pointer or a family other than IPv4 and IPv6, such as the link-layer
// entries getifaddrs can also report, so list_interfaces can skip them.
std::optional<asio::ip::address> address_of(const sockaddr* sa) {
    if (sa == nullptr)
        return std::nullopt;
    if (sa->sa_family == AF_INET) {
        sockaddr_in sin{};
        // Copying into a local structure avoids reading the sockaddr through a pointer of another
        // type; the address bytes stay in network order, as bytes_type expects.
        std::memcpy(&sin, sa, sizeof sin);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
        return asio::ip::address(asio::ip::address_v4(bytes));
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, sa, sizeof sin6);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
        // The scope is dropped: the interface index stands for it.
        return asio::ip::address(asio::ip::address_v6(bytes));
    }
    return std::nullopt;
}

}  // namespace

bool is_loopback_address(const asio::ip::address& address) {
    if (address.is_v4())
        return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

std::vector<NetworkInterface> group_interface_addresses(const std::vector<InterfaceAddress>& entries) {
    std::vector<NetworkInterface> interfaces;
    for (const auto& entry : entries) {
        if (is_loopback_address(entry.address))
            continue;
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const NetworkInterface& i) { return i.name == entry.name; });
        if (it == interfaces.end()) {
            interfaces.push_back(NetworkInterface{entry.name, entry.index, {}});
            it = std::prev(interfaces.end());
        } else if (!it->index) {
            // An earlier entry came without an index; a later one may still supply it, but an
            // index already set is never replaced.
            it->index = entry.index;
        }
        it->addresses.push_back(entry.address);
    }
    return interfaces;
}

boost::system::result<std::vector<NetworkInterface>> list_interfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return boost::system::error_code(errno, boost::system::system_category());
    // Owns the list from here on, so it is freed on return and also when an allocation below
    // throws.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);

    std::vector<InterfaceAddress> entries;
    for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        auto address = address_of(it->ifa_addr);
        if (!address || it->ifa_name == nullptr)
            continue;
        std::optional<std::uint32_t> index;
        // Zero is how if_nametoindex reports failure, for example when the interface vanished
        // since the listing, so it becomes an absent index.
        if (const unsigned int found = ::if_nametoindex(it->ifa_name); found != 0)
            index = found;
        entries.push_back(InterfaceAddress{it->ifa_name, index, *address});
    }
    return group_interface_addresses(entries);
}

std::string address_text(const asio::ip::address& address) {
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        v6.scope_id(0);
        return v6.to_string();
    }
    return address.to_string();
}

std::string scoped_address_text(const asio::ip::address& address) {
    auto text = address_text(address);
    if (address.is_v6() && address.to_v6().scope_id() != 0)
        text += fmt::format("%{}", address.to_v6().scope_id());
    return text;
}

bool address_matches(std::string_view pattern, std::string_view address) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos)
        return pattern == address;
    // An address shorter than the text before the star fails here too, as the two pieces then
    // differ in length, so taking the substring from star below cannot go out of range.
    if (address.substr(0, star) != pattern.substr(0, star))
        return false;
    const auto field = address.substr(star);
    const auto field_end = std::min(field.find('.'), field.size());
    const auto pattern_rest = pattern.substr(star + 1);
    // The "*" takes at least one character and never the ".": shortest first.
    for (std::size_t taken = 1; taken <= field_end; ++taken) {
        if (address_matches(pattern_rest, field.substr(taken)))
            return true;
    }
    return false;
}

bool interface_allowed(const NetworkInterface& interface, const InterfaceFilter& filter) {
    std::vector<std::string> texts;
    texts.reserve(interface.addresses.size());
    for (const auto& address : interface.addresses)
        texts.push_back(address_text(address));

    // Deny wins over allow. An allow list that is present but empty matches nothing and so rejects
    // every interface, while an empty deny list rejects none.
    const bool ignored = (filter.allow && !matches_any(*filter.allow, texts)) ||
                         (filter.deny && matches_any(*filter.deny, texts));
    if (ignored)
        log::get(log_target)->debug("Ignoring network interface {} ({})", interface.name, joined_addresses(interface));
    return !ignored;
}

MulticastCandidates choose_multicast_candidates(const std::vector<NetworkInterface>& interfaces,
                                                const InterfaceFilter& filter) {
    MulticastCandidates candidates;
    for (const auto& interface : interfaces) {
        if (!interface_allowed(interface, filter))
            continue;
        // IPv6 gets one candidate per interface however many addresses it has, so the loop only
        // notes that one exists.
        bool has_ipv6 = false;
        for (const auto& address : interface.addresses) {
            if (address.is_v4())
                candidates.ipv4.push_back(Ipv4Candidate{interface.name, address.to_v4()});
            else
                has_ipv6 = true;
        }
        if (!has_ipv6)
            continue;
        if (interface.index)
            candidates.ipv6.push_back(Ipv6Candidate{interface.name, *interface.index});
        else
            log::get(log_target)->debug("Interface {} has no index, not using it for IPv6 multicast", interface.name);
    }
    return candidates;
}

}  // namespace tidewren::util
