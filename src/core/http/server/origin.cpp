/*
 * Splits the Origin value and the Host value into host and port with the same parser, then
 * compares the parts. The connection's scheme must match first and also supplies the default port
 * for both sides. Whatever fails to parse on either side yields false.
 */
#include "core/http/server/origin.hpp"

#include "core/util/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tidewren::http::server {

namespace {

struct Authority {
    std::string_view host;
    std::uint16_t port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port given or `default_port`.
std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port) {
    if (text.empty() || text.find_first_of("/?#@ \t\\") != std::string_view::npos)
        return std::nullopt;
    std::size_t host_end = 0;
    if (text.front() == '[') {
        host_end = text.find(']');
        if (host_end == std::string_view::npos)
            return std::nullopt;
        ++host_end;
    } else {
        // Without a colon find gives npos, so min takes the whole text as host. An unbracketed
        // "fe80::1" splits into "fe80" and "::1", whose port text ":1" then fails to parse.
        host_end = std::min(text.find(':'), text.size());
    }
    Authority authority{text.substr(0, host_end), default_port};
    if (authority.host.empty())
        return std::nullopt;
    const auto rest = text.substr(host_end);
    if (rest.empty())
        return authority;
    if (rest.front() != ':' || rest.size() == 1)
        return std::nullopt;
    const auto digits = rest.substr(1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The end check refuses trailing text such as "80x". The range check must precede the
    // narrowing cast, which would turn 99999 into 34463.
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
        return std::nullopt;
    authority.port = static_cast<std::uint16_t>(port);
    return authority;
}

}  // namespace

bool is_own_origin(std::string_view origin, std::optional<std::string_view> host, bool secure) {
    if (!host)
        return false;
    const std::string_view scheme = secure ? "https" : "http";
    const std::uint16_t default_port = secure ? 443 : 80;
    const auto separator = origin.find("://");
    if (separator == std::string_view::npos || !util::ascii_iequal(origin.substr(0, separator), scheme))
        return false;
    // Skips the three characters of "://"; a trailing slash left in the rest makes the parse fail.
    const auto claimed = parse_authority(origin.substr(separator + 3), default_port);
    const auto reached = parse_authority(*host, default_port);
    return claimed && reached && claimed->port == reached->port && util::ascii_iequal(claimed->host, reached->host);
}

}  // namespace tidewren::http::server
