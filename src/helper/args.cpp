/*
 * Reads the helper's command line and inspects a descriptor named on it. The two option parsers
 * scan the same arguments independently and keep no state, so they can run in either order. A
 * descriptor that parses is only a number in range; connected_stream_socket then asks the kernel
 * what it refers to.
 */
#include "helper/args.hpp"

#include <cerrno>
#include <climits>

#include <sys/socket.h>

namespace tidewren::helper {

namespace {

// An optional "+", then decimal digits, at most `limit`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t limit) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint32_t>(c - '0');
        // Tests before multiplying, so `value` can neither pass `limit` nor wrap. With limit 65535
        // and value 6553, digit 5 gives 65530 / 10 = 6553 and passes; digit 6 gives 65529 / 10 =
        // 6552 and is refused.
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<ControlOption> parse_control_option(std::span<const std::string_view> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool port = args[i] == control_port_option;
        if (!port && args[i] != control_fd_option)
            continue;
        if (i + 1 == args.size())
            return std::nullopt;
        // A bad value ends the scan: "--control-port x --control-fd 3" yields nothing, not
        // descriptor 3.
        const auto value = parse_decimal(args[i + 1], port ? UINT16_MAX : INT_MAX);
        if (!value)
            return std::nullopt;
        if (port)
            return ControlPort{static_cast<std::uint16_t>(*value)};
        return ControlFd{static_cast<int>(*value)};
    }
    return std::nullopt;
}

std::optional<InfoOption> parse_info_option(std::span<const std::string_view> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Skips the option's value, so "--control-port --help" does not ask for help.
        if (args[i] == control_port_option || args[i] == control_fd_option)
            ++i;
        else if (args[i] == "--version")
            return InfoOption::version;
        else if (args[i] == "--help" || args[i] == "-h")
            return InfoOption::help;
    }
    return std::nullopt;
}

std::optional<StreamSocketKind> connected_stream_socket(int fd) {
    int type = 0;
    int family = 0;
    int protocol = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return std::nullopt;
    // getsockopt overwrites `length` with the size it returned, so it is set again before each
    // call.
    length = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0)
        return std::nullopt;
    length = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0)
        return std::nullopt;
    // A listener or a socket never connected has no peer.
    sockaddr_storage peer{};
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return std::nullopt;
    return StreamSocketKind{family, protocol};
}

}  // namespace tidewren::helper
