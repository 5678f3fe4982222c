/*
 * Turns helper data into text for the screen and command-line text into devices. Peers are made by
 * peers_of, which cleans the displayed names with terminal_safe; device_table and match_peer then
 * work on those cleaned aliases, so a name is matched as it is shown. parse_device_address is the
 * counterpart of format_address and takes brackets off where the other puts them on. Functions
 * here hold no state and report unusable input through an empty optional or a match kind.
 */
#include "cli/format.hpp"

#include "core/util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace tidewren::cli {

namespace {

// A shorter name is not tried as the start of a fingerprint, though it can still be an alias or a
// whole fingerprint.
constexpr std::size_t minimum_prefix = 4;
constexpr std::size_t shown_fingerprint = 12;

// The cast to unsigned char is needed: std::tolower is undefined for negative values, which bytes
// above 0x7F may be as plain char.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // An ill-formed sequence is not decoded; c is then only a placeholder. The whole step is
        // replaced by one U+FFFD. An escape sequence loses just its ESC, and the rest, such as
        // "[31m", stays as harmless text.
        const auto step = util::utf8_step(p, end);
        const auto c = step.valid ? util::utf8_decode(p, step.length) : char32_t{0};
        if (!step.valid || util::is_control(c) || util::is_invisible(c))
            out += replacement;
        else
            out.append(reinterpret_cast<const char*>(p), step.length);
        p += step.length;
    }
    return out;
}

// Fingerprint and address are left untouched, since callers compare them and send the fingerprint
// back. The remembered and trusted marks start as false; run_devices sets them later.
std::vector<Peer> peers_of(const std::vector<control::event::Device>& devices) {
    std::vector<Peer> peers;
    for (const auto& device : devices) {
        Peer peer{device, false};
        peer.device.alias = terminal_safe(device.alias);
        if (device.device_model)
            peer.device.device_model = terminal_safe(*device.device_model);
        peers.push_back(std::move(peer));
    }
    return peers;
}

std::vector<Peer> peers_of(const std::vector<control::event::RememberedDevice>& devices) {
    std::vector<Peer> peers;
    for (const auto& kept : devices) {
        // Only what the helper remembers is filled in, so there is no model or type to show.
        Peer peer{{}, true};
        peer.device.alias = terminal_safe(kept.alias);
        peer.device.fingerprint = kept.fingerprint;
        peer.device.host = kept.host;
        peer.device.port = kept.port;
        peers.push_back(std::move(peer));
    }
    return peers;
}

std::string format_size(std::uint64_t bytes) {
    constexpr std::array<const char*, 5> units{"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so a huge size is shown as many PiB instead of running past the
    // array. 4294967296 bytes is 4194304 KiB, then 4096 MiB, then 4 GiB, where unit is 2 and the
    // value below 10, hence "4.00 GiB".
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    if (value < 10.0 && unit >= 2)
        return fmt::format("{:.2f} {}", value, units[unit]);
    return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string format_duration(std::optional<std::chrono::seconds> duration) {
    if (!duration)
        return "--";
    // The smaller unit is cut off, not rounded: 7425 s gives "2h03m", with 45 s dropped.
    const auto s = duration->count();
    if (s >= 3600)
        return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
    if (s >= 60)
        return fmt::format("{}m{:02}s", s / 60, s % 60);
    return fmt::format("{}s", s);
}

std::string short_fingerprint(std::string_view fingerprint) {
    return std::string(fingerprint.substr(0, shown_fingerprint));
}

// A colon in the host can only mean IPv6 here; without brackets the port could not be told from
// the address.
std::string format_address(std::string_view host, std::uint16_t port) {
    return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                    : fmt::format("{}:{}", host, port);
}

std::string device_table(const std::vector<Peer>& peers) {
    if (peers.empty())
        return "No devices found.\n";
    std::vector<std::array<std::string, 5>> rows{{"ALIAS", "MODEL", "TYPE", "ADDRESS", "FINGERPRINT"}};
    bool marked = false;
    bool trust_marked = false;
    for (const auto& [device, remembered, trusted] : peers) {
        // Remembers whether some row carries a mark, so that the line explaining it is printed
        // only when needed.
        marked = marked || remembered;
        trust_marked = trust_marked || trusted;
        const auto alias = device.alias + (remembered ? " *" : "") + (trusted ? " +" : "");
        rows.push_back({alias, device.device_model.value_or("-"),
                        device.device_type.value_or("-"), format_address(device.host, device.port),
                        short_fingerprint(device.fingerprint)});
    }
    std::array<std::size_t, 5> widths{};
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the column's widest cell plus two spaces. The last column gets none, so
            // lines have no trailing blanks.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    if (marked)
        out += "* remembered: added by address, added again whenever the helper starts\n";
    if (trust_marked)
        out += "+ trusted: receive --trusted accepts its offers without asking\n";
    return out;
}

std::optional<DeviceAddress> parse_device_address(std::string_view text) {
    const auto port_of = [](std::string_view digits) -> std::optional<std::uint16_t> {
        // Wider than a port, so 70000 is read in full and then refused by the range check instead
        // of wrapping. The end check refuses "80x", and 0 is no port.
        unsigned value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value == 0 ||
            value > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(value);
    };
    const auto is_host_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' ||
               c == '%' || static_cast<unsigned char>(c) >= 0x80;
    };
    DeviceAddress address;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            // Assigns and tests in one step: after the bracket comes either nothing or ":" and a
            // valid port.
            if (!rest.starts_with(':') || !(address.port = port_of(rest.substr(1))))
                return std::nullopt;
        }
        // Brackets are for IPv6 only, so "[nas]:80" is refused.
        if (address.host.find(':') == std::string::npos)
            return std::nullopt;
        address.only_address = true;
    } else if (std::count(text.begin(), text.end(), ':') > 1) {
        // Colons without brackets: an IPv6 address, which leaves no room for a port.
        address.host = std::string(text);
        address.only_address = true;
    } else {
        // At most one colon is left at this point. Without one, substr takes the whole text;
        // "nas:" fails because its port is empty.
        const auto colon = text.find(':');
        address.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            if (!(address.port = port_of(text.substr(colon + 1))))
                return std::nullopt;
        }
        // "nas" may still be an alias, while "nas:80" and "nas.local" can only be addresses.
        address.only_address = address.port.has_value() || address.host.find('.') != std::string::npos;
    }
    if (address.host.empty() || address.host.front() == '-' ||
        !std::all_of(address.host.begin(), address.host.end(), is_host_char))
        return std::nullopt;
    // "%" introduces the zone of an IPv6 address, so it is refused in a host without a colon.
    if (address.host.find('%') != std::string::npos && address.host.find(':') == std::string::npos)
        return std::nullopt;
    return address;
}

// Tries an exact alias first, and looser readings only if there is none. With peers "Nas" and
// "nas", the name "Nas" finds one, while "NAS" fits both and is ambiguous.
PeerMatch match_peer(const std::vector<Peer>& peers, std::string_view name) {
    PeerMatch match;
    // An exact alias wins; two peers of one alias make the name ambiguous.
    for (const auto& peer : peers)
        if (peer.device.alias == name)
            match.peers.push_back(peer);
    if (match.peers.empty()) {
        // Else a whole fingerprint; else whatever the name could mean: an alias in another
        // case, the start of a fingerprint. Found only when that is one peer.
        const auto wanted = lower(name);
        for (const auto& peer : peers) {
            if (lower(peer.device.fingerprint) == wanted) {
                // A whole fingerprint replaces the candidates gathered so far and ends the search,
                // so an alias that happens to look the same cannot make it ambiguous.
                match.peers = {peer};
                break;
            }
            if (lower(peer.device.alias) == wanted ||
                (wanted.size() >= minimum_prefix && lower(peer.device.fingerprint).starts_with(wanted)))
                match.peers.push_back(peer);
        }
    }
    match.kind = match.peers.empty()      ? PeerMatch::Kind::none
                 : match.peers.size() == 1 ? PeerMatch::Kind::found
                                           : PeerMatch::Kind::ambiguous;
    return match;
}

std::string progress_line(std::uint64_t bytes_done, std::uint64_t bytes_total, std::uint32_t files_done,
                          std::uint32_t files_total, double bytes_per_second, std::size_t width) {
    // An empty transfer counts as complete, which also avoids dividing by zero. The cap at 1.0
    // keeps filled from exceeding bar below.
    const double fraction =
        bytes_total == 0 ? 1.0 : std::min(1.0, static_cast<double>(bytes_done) / static_cast<double>(bytes_total));
    std::optional<std::chrono::seconds> eta;
    // Without a speed, or with more bytes done than expected, the ETA stays unknown and shows as
    // "--"; the second test also keeps the unsigned subtraction from wrapping. Adding 0.5 rounds
    // to the nearest second.
    if (bytes_per_second > 0 && bytes_done <= bytes_total)
        eta = std::chrono::seconds(
            static_cast<std::int64_t>(static_cast<double>(bytes_total - bytes_done) / bytes_per_second + 0.5));
    // The file in progress is one past those done, held at the total: 2 of 3 done shows 3, and so
    // does 3 of 3.
    const auto current_file = std::min(files_done + 1, std::max<std::uint32_t>(files_total, 1));
    const auto tail = fmt::format(" {:3.0f}%  {} / {}  {}/s  ETA {}  file {}/{}", fraction * 100.0,
                                  format_size(bytes_done), format_size(bytes_total),
                                  format_size(static_cast<std::uint64_t>(bytes_per_second)), format_duration(eta),
                                  current_file, files_total);
    // The 2 is for the brackets. With width 80 and a tail of 60, the bar gets 18 and the line is
    // exactly 80 long. The test comes first so that the subtraction cannot wrap; a narrow terminal
    // gets a bar of 10, and the line is cut to width at the end.
    const std::size_t bar = width > tail.size() + 12 ? std::min<std::size_t>(30, width - tail.size() - 2) : 10;
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(bar));
    auto line = fmt::format("[{}{}]{}", std::string(filled, '#'), std::string(bar - filled, ' '), tail);
    if (line.size() > width)
        line.resize(width);
    return line;
}

}  // namespace tidewren::cli
