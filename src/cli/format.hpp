#pragma once
// What the command line shows: sizes, rates, the device table, the progress bar, and
// which peer a name on the command line means. Plain functions, no terminal or socket.

#include "control/events.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::cli {

/// A peer as the command line shows it: the device as "devices" lists it, and whether
/// the helper remembers it.
struct Peer {
    control::event::Device device;
    /// Added by address and kept by the helper, to be added again at every start.
    bool remembered = false;
    /// Trusted to send without being asked (devices trust).
    bool trusted = false;
};

/// `text` from a peer (an alias, a file name, a message) as it may be shown on a terminal:
/// what would act on the terminal or hide what follows (the controls U+0000..U+001F and
/// U+007F..U+009F, escape sequences with them; the bidirectional controls and zero-width
/// characters) shows as U+FFFD, and so does each ill-formed UTF-8 sequence.
std::string terminal_safe(std::string_view text);

/// The peers of a "devices" event, their aliases and models terminal_safe.
std::vector<Peer> peers_of(const std::vector<control::event::Device>& devices);
/// The peers of a "remembered" event: alias, fingerprint and address, each remembered.
std::vector<Peer> peers_of(const std::vector<control::event::RememberedDevice>& devices);

/// "host:port", or "[host]:port" for an IPv6 address.
std::string format_address(std::string_view host, std::uint16_t port);

/// "0 B", "999 B", "1.0 KiB", "12.3 MiB", "4.00 GiB".
std::string format_size(std::uint64_t bytes);

/// "1m05s", "42s", "2h03m"; "--" when unknown.
std::string format_duration(std::optional<std::chrono::seconds> duration);

/// The first characters of a fingerprint, enough to tell peers apart on screen.
std::string short_fingerprint(std::string_view fingerprint);

/// The peers as an aligned table with a header line (ALIAS MODEL TYPE ADDRESS
/// FINGERPRINT), each line ending in "\n"; "No devices found.\n" when there are none. A
/// remembered peer's alias is marked with "*", explained in a last line.
std::string device_table(const std::vector<Peer>& peers);

/// Which peer `name` means: an alias (exact), a fingerprint (any case), or else the one
/// peer whose alias it is in another case or whose fingerprint it starts (at least 4
/// characters, any case).
struct PeerMatch {
    enum class Kind { found, none, ambiguous } kind = Kind::none;
    /// The peer found, or the candidates of an ambiguous name.
    std::vector<Peer> peers;
};
PeerMatch match_peer(const std::vector<Peer>& peers, std::string_view name);

/// A device named by its address on the command line.
struct DeviceAddress {
    /// A host name, or an IP address (an IPv6 one without brackets, with its zone).
    std::string host;
    /// When the text named one.
    std::optional<std::uint16_t> port;
    /// The text can only be an address: an IP address, a bracketed one, a port, or a host
    /// name with a dot. A single word may as well be an alias.
    bool only_address = false;
};

/// Reads "HOST", "HOST:PORT", "[IPv6]", "[IPv6]:PORT" or a bare IPv6 address (no port);
/// nothing when the text is no address (empty, a bad port, stray brackets, spaces, ...).
std::optional<DeviceAddress> parse_device_address(std::string_view text);

/// One progress line: "[#####     ]  45%  12.3 MiB / 27.0 MiB  3.1 MiB/s  ETA 5s  file 2/3",
/// at most `width` characters.
std::string progress_line(std::uint64_t bytes_done, std::uint64_t bytes_total, std::uint32_t files_done,
                          std::uint32_t files_total, double bytes_per_second, std::size_t width);

}  // namespace tidewren::cli
