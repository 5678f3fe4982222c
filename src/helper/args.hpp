#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tidewren::helper {

inline constexpr std::string_view control_port_option = "--control-port";

/// Scans the command line (program name included) for the first "--control-port" and
/// parses the argument after it: an optional "+", then decimal digits, at most 65535.
/// Nothing when the option is absent, has no value or the value does not parse.
std::optional<std::uint16_t> parse_control_port(std::span<const std::string_view> args);

}  // namespace tidewren::helper
