#pragma once
// The command line's words: options anywhere, the first other word the command, the rest
// its arguments; the usage text and the exit statuses.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidewren::cli {

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_error = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_declined = 3;
inline constexpr int exit_cancelled = 4;

/// What -h shows.
extern const std::string_view usage_text;

struct Options {
    std::string command;
    std::vector<std::string> arguments;
    std::optional<std::string> alias;
    std::optional<std::string> data_dir;
    std::optional<std::string> download_dir;
    std::optional<std::string> helper;
    std::optional<std::chrono::seconds> wait;
    /// send --text: the text to send, "-" for standard input.
    std::optional<std::string> text;
    bool json = false;
    bool yes = false;
    bool once = false;
    /// receive --trusted: trusted devices' offers are accepted without asking;
    /// --trusted-only: and the others' declined.
    bool trusted = false;
    bool trusted_only = false;
    bool help = false;
    bool version = false;
    /// No QR code of the web share's address.
    bool no_qr = false;
    /// "share": the PIN browsers must give, or none at all (no_pin).
    std::optional<std::string> pin;
    bool no_pin = false;
    /// --config: the config file to read instead of the default one.
    std::optional<std::string> config;
    /// receive --ask: ask about every offer, whatever the config file says.
    bool ask = false;
    /// --qr: show the QR code, whatever the config file says.
    bool qr = false;
};

/// Writes "tidewren: MESSAGE" and a line pointing to --help to standard error; returns
/// exit_usage.
int usage_error(const std::string& message);

/// The options anywhere on the line; the first other word is the command. The text of a
/// usage error when an option does not read.
std::variant<Options, std::string> parse_options(int argc, char** argv);

/// The text of a usage error when the command is unknown or its arguments do not fit it.
std::optional<std::string> command_error(const Options& options);

}  // namespace tidewren::cli
