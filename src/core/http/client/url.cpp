// Request URLs (hosts, scoped IPv6 addresses as synthetic names, queries) and the
// resolver that turns their hosts into endpoints.
#include "core/http/client/mod.hpp"
#include "core/util/url_component.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tidewren::http::client {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// --- URLs

namespace {

// A decimal 32-bit zone, an optional leading "+" allowed.
std::optional<std::uint32_t> parse_zone(std::string_view text) {
    // from_chars takes no plus sign, so one is removed here; a second one, as in "++5", fails the
    // digit check below.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t zone = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), zone);
    // Digits alone can still overflow 32 bits: 4294967295 passes, 4294967296 is out of range and
    // gives nullopt.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return zone;
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view text) {
    // A scope written into the text would be taken by the parser; it is not ours to give.
    if (text.find('%') != std::string_view::npos)
        return std::nullopt;
    error_code ec;
    // With the error_code overload, text that is no IPv6 address comes back as an error instead of
    // an exception.
    auto address = asio::ip::make_address_v6(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return address;
}


}  // namespace

// Gives the host as it stands in a URL. "fe80::1%3" becomes "fe80--1s3" plus the suffix, "fe80::1"
// becomes "[fe80::1]", and a name or IPv4 address stays as it is. When the zone is not a decimal
// number, as in "%eth0", the host falls through to the bracket rule unchanged.
std::string url_host(std::string_view host) {
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
        const auto zone = parse_zone(host.substr(percent + 1));
        const auto address = parse_v6(host.substr(0, percent));
        if (zone && address) {
            // The text is the normalised form without a zone, since parse_v6 accepts no '%'; the
            // zone is added separately below.
            auto text = address->to_string();
            // An address written with a dotted IPv4 tail cannot be carried this way.
            if (text.find('.') == std::string::npos) {
                // A colon would end the host and start the port. scoped_address_of reverses this
                // replacement, so the two must change together.
                std::replace(text.begin(), text.end(), ':', '-');
                return fmt::format("{}s{}{}", text, *zone, scoped_host_suffix);
            }
        }
    }
    if (host.find(':') != std::string_view::npos)
        return fmt::format("[{}]", host);
    return std::string(host);
}

// The path is inserted as given and must bring its own leading slash: "v2" and "/register" make
// "/api/tidewren/v2/register". Only query names and values are encoded here.
ClientResult<std::string> build_url(const RequestTarget& target) {
    auto text = fmt::format("{}://{}:{}/api/tidewren/{}{}", model::to_text(target.protocol), url_host(target.host),
                            target.port, target.api_version, target.path);
    if (!target.query.empty()) {
        char separator = '?';
        for (const auto& [name, value] : target.query) {
            text += separator;
            text += util::encode_url_component(name);
            text += '=';
            text += util::encode_url_component(value);
            separator = '&';
        }
    }
    // Parsing the finished text catches a host or path that does not fit in a URL, which the
    // caller gets as `invalid_url`.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return ClientError::Other{{Errc::invalid_url, fmt::format("{}: {}", text, parsed.error().message())}};
    return std::string(parsed->buffer());
}

// Inverse of the scoped form made by url_host; nullopt means the name is to be treated as an
// ordinary host.
std::optional<asio::ip::address_v6> scoped_address_of(std::string_view host_name) {
    if (host_name.size() <= scoped_host_suffix.size() || !host_name.ends_with(scoped_host_suffix))
        return std::nullopt;
    const auto name = host_name.substr(0, host_name.size() - scoped_host_suffix.size());
    // Hex digits and dashes contain no 's', so the first one separates address from zone:
    // "fe80--1s3" splits into "fe80--1" and "3".
    const auto s = name.find('s');
    if (s == std::string_view::npos)
        return std::nullopt;
    std::string address_text(name.substr(0, s));
    std::replace(address_text.begin(), address_text.end(), '-', ':');
    auto address = parse_v6(address_text);
    const auto zone = parse_zone(name.substr(s + 1));
    if (!address || !zone)
        return std::nullopt;
    address->scope_id(*zone);
    return address;
}

// Tries the synthetic scoped name first, then an address literal, and asks the resolver only for
// what is neither.
asio::awaitable<boost::system::result<std::vector<tcp::endpoint>>> resolve_host(std::string host,
                                                                               std::uint16_t port) {
    if (auto scoped = scoped_address_of(host))
        co_return std::vector<tcp::endpoint>{tcp::endpoint(*scoped, port)};
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec)
        co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The port is already a number, so no service name is looked up; as_tuple returns a failure as
    // a value instead of throwing it.
    auto [resolve_error, results] =
        co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                       asio::as_tuple(asio::use_awaitable));
    if (resolve_error)
        co_return resolve_error;
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

}  // namespace tidewren::http::client
