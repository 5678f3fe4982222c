#pragma once
// The commands of the control connection: what a front end writes, one JSON text per
// line, and what the helper reads back from it.

#include "core/json/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::control {

/// The longest text "send" takes: a short message, a link, what was copied; a longer one
/// belongs in a file.
inline constexpr std::size_t max_send_text_bytes = 65536;

/// The first line of the control connection.
struct StartCmd {
    std::string cmd;
    std::string alias;
    std::string device_model;
    std::string device_type;
    std::string data_dir;
    std::string download_dir;
    /// Received files keep the folders their offered names lead through (below the
    /// download directory) instead of only their last name. Optional, off when absent.
    bool keep_folders = false;
    /// Whether the helper reports uploads under way ("receive_progress"); optional, off
    /// unless asked for.
    bool receive_progress = false;
    /// The PIN peers and browsers must give to send to this device; optional, none when
    /// absent (anyone on the network may offer files, to be asked about as ever).
    std::optional<std::string> pin;
};

/// Every later line. A command carries only the fields it needs; the others stay absent
/// (so `Cmd{.cmd = "status"}` is the whole "status" command).
struct Cmd {
    std::string cmd;
    std::optional<std::string> session_id{};
    std::optional<std::string> fingerprint{};
    std::optional<std::vector<std::string>> paths{};
    /// "send": the name each path is offered under, one per path (its last component
    /// when absent).
    std::optional<std::vector<std::string>> names{};
    /// "add_device": the device's host name or address, and its port.
    std::optional<std::string> host{};
    std::optional<std::uint16_t> port{};
    /// "send": a short text offered as one more file, a "text/plain" file whose preview
    /// is the text.
    std::optional<std::string> text{};
    /// "share": the PIN browsers must give (absent or null: none).
    std::optional<std::string> pin{};
};

/// Reads a start command; the error text is what "bad start command: {}" quotes.
json::Result<StartCmd> parse_start_cmd(std::string_view line);
/// Reads a later command; a line that fails is ignored by the caller.
json::Result<Cmd> parse_cmd(std::string_view line);

/// The start command as one compact JSON text: every key, in the order the array form
/// reads them; an option that is off is left out.
std::string to_json(const StartCmd& cmd);
/// The command as one compact JSON text: "cmd" first, then the fields it carries in their
/// fixed order; an absent field is left out.
std::string to_json(const Cmd& cmd);

}  // namespace tidewren::control
