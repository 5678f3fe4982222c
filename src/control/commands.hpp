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

/// The first line of the control connection.
struct StartCmd {
    std::string cmd;
    std::string alias;
    std::string device_model;
    std::string device_type;
    std::string data_dir;
    std::string download_dir;
    /// Whether the helper reports uploads under way ("receive_progress"); optional, off
    /// unless asked for.
    bool receive_progress = false;
};

/// Every later line. A command carries only the fields it needs; the others stay absent
/// (so `Cmd{.cmd = "status"}` is the whole "status" command).
struct Cmd {
    std::string cmd;
    std::optional<std::string> session_id{};
    std::optional<std::string> fingerprint{};
    std::optional<std::vector<std::string>> paths{};
    /// "add_device": the device's host name or address, and its port.
    std::optional<std::string> host{};
    std::optional<std::uint16_t> port{};
};

/// Reads a start command; the error text is what "bad start command: {}" quotes.
json::Result<StartCmd> parse_start_cmd(std::string_view line);
/// Reads a later command; a line that fails is ignored by the caller.
json::Result<Cmd> parse_cmd(std::string_view line);

/// The start command as one compact JSON text: every key, in the order the array form
/// reads them; an optional one only when it is set.
std::string to_json(const StartCmd& cmd);
/// The command as one compact JSON text: "cmd" first, then the fields it carries in their
/// fixed order; an absent field is left out.
std::string to_json(const Cmd& cmd);

}  // namespace tidewren::control
