#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace tidewren::helper {

inline constexpr std::string_view control_port_option = "--control-port";
inline constexpr std::string_view control_fd_option = "--control-fd";

/// What the helper writes to standard error when its command line does not read.
inline constexpr const char* usage_line = "usage: tidewren-helper --control-port <u16> | --control-fd <fd>\n";

/// "--control-port": listen on 127.0.0.1 at this port and wait for the front end.
struct ControlPort {
    std::uint16_t port = 0;
    friend bool operator==(const ControlPort&, const ControlPort&) = default;
};

/// "--control-fd": the control connection is this descriptor, inherited already connected.
struct ControlFd {
    int fd = -1;
    friend bool operator==(const ControlFd&, const ControlFd&) = default;
};

using ControlOption = std::variant<ControlPort, ControlFd>;

/// "--version" or "--help" anywhere on the command line, but as the value of a control
/// option: the helper prints its version or its usage and does nothing else.
enum class InfoOption { version, help };
std::optional<InfoOption> parse_info_option(std::span<const std::string_view> args);

/// Scans the command line (program name included) for the first "--control-port" or
/// "--control-fd": that one decides, and the argument after it is its value, an optional
/// "+" then decimal digits (at most 65535 for a port, 2147483647 for a descriptor).
/// Nothing when neither option is there, or the deciding one has no value or a value
/// that does not parse.
std::optional<ControlOption> parse_control_option(std::span<const std::string_view> args);

/// What a control descriptor is, as the helper's socket needs to know it.
struct StreamSocketKind {
    int family = 0;    ///< AF_UNIX, AF_INET, ...
    int protocol = 0;  ///< 0 for AF_UNIX, IPPROTO_TCP for TCP
};

/// `fd` when it is an open stream socket connected to a peer (one end of a socketpair, a
/// connected TCP socket); nothing for anything else (not open, no socket, a datagram or
/// sequenced-packet socket, a listener, a socket never connected).
std::optional<StreamSocketKind> connected_stream_socket(int fd);

}  // namespace tidewren::helper
