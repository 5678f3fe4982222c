/*
 * Finds the port option on the command line and turns its value into a 16-bit number, or into
 * nothing.
 */
#include "helper/args.hpp"

namespace tidewren::helper {

namespace {

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value never passes 655359 and cannot wrap.
        if (value > UINT16_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::uint16_t> parse_control_port(std::span<const std::string_view> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != control_port_option)
            continue;
        if (i + 1 == args.size())
            return std::nullopt;
        // The first occurrence decides: a bad value is not rescued by a later one.
        return parse_u16(args[i + 1]);
    }
    return std::nullopt;
}

}  // namespace tidewren::helper
