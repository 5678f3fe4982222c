#include "cli/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tidewren::cli {

namespace {

constexpr std::size_t minimum_prefix = 4;
constexpr std::size_t shown_fingerprint = 12;

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
    constexpr std::array<const char*, 5> units{"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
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

std::string device_table(const std::vector<Peer>& peers) {
    if (peers.empty())
        return "No devices found.\n";
    std::vector<std::array<std::string, 5>> rows{{"ALIAS", "MODEL", "TYPE", "ADDRESS", "FINGERPRINT"}};
    for (const auto& peer : peers) {
        const auto address = peer.host.find(':') != std::string::npos
                                 ? fmt::format("[{}]:{}", peer.host, peer.port)
                                 : fmt::format("{}:{}", peer.host, peer.port);
        rows.push_back({peer.alias, peer.device_model.value_or("-"), peer.device_type.value_or("-"), address,
                        short_fingerprint(peer.fingerprint)});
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
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

PeerMatch match_peer(const std::vector<Peer>& peers, std::string_view name) {
    PeerMatch match;
    // An alias wins over a fingerprint; two peers of one alias make the name ambiguous.
    for (const auto& peer : peers)
        if (peer.alias == name)
            match.peers.push_back(peer);
    if (match.peers.empty()) {
        const auto wanted = lower(name);
        for (const auto& peer : peers) {
            const auto fingerprint = lower(peer.fingerprint);
            if (fingerprint == wanted) {
                match.peers = {peer};
                break;
            }
            if (wanted.size() >= minimum_prefix && fingerprint.starts_with(wanted))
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
    const double fraction =
        bytes_total == 0 ? 1.0 : std::min(1.0, static_cast<double>(bytes_done) / static_cast<double>(bytes_total));
    std::optional<std::chrono::seconds> eta;
    if (bytes_per_second > 0 && bytes_done <= bytes_total)
        eta = std::chrono::seconds(
            static_cast<std::int64_t>(static_cast<double>(bytes_total - bytes_done) / bytes_per_second + 0.5));
    const auto current_file = std::min(files_done + 1, std::max<std::uint32_t>(files_total, 1));
    const auto tail = fmt::format(" {:3.0f}%  {} / {}  {}/s  ETA {}  file {}/{}", fraction * 100.0,
                                  format_size(bytes_done), format_size(bytes_total),
                                  format_size(static_cast<std::uint64_t>(bytes_per_second)), format_duration(eta),
                                  current_file, files_total);
    const std::size_t bar = width > tail.size() + 12 ? std::min<std::size_t>(30, width - tail.size() - 2) : 10;
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(bar));
    auto line = "[" + std::string(filled, '#') + std::string(bar - filled, ' ') + "]" + tail;
    if (line.size() > width)
        line.resize(width);
    return line;
}

}  // namespace tidewren::cli
