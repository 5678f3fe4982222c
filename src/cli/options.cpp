#include "cli/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>

namespace tidewren::cli {

namespace {

std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return std::chrono::seconds(value);
}

}  // namespace

const std::string_view usage_text = R"(usage: tidewren [OPTIONS] COMMAND [ARGS]

Commands:
  devices [--wait SECONDS]              list the devices on the network; "*" marks
                                        those remembered
  devices add HOST[:PORT]               reach a device by its address (when discovery
                                        cannot) and remember it
  devices forget PEER                   stop remembering a device added by address
  devices trust PEER                    let PEER send without being asked (with receive
                                        --trusted); "+" marks trusted devices
  devices untrust PEER                  stop trusting PEER
  send [--wait SECONDS] PEER PATH...    send files and folders to PEER: an alias, a
                                        fingerprint, the start of one, or an address:
                                        HOST, HOST:PORT, [IPv6]:PORT
  send PEER --text TEXT [PATH...]       send a short text (--text - reads standard input)
  receive [--dir DIR] [--yes] [--once]  receive files; asks before accepting unless --yes;
                                        --once stops after the first transfer; shows
                                        the address browsers upload to
  receive --trusted | --trusted-only    accept trusted devices without asking; ask about
                                        the others, or (--trusted-only) decline them
  share [--pin PIN | --no-pin] [--yes] FILE...
                                        offer files to browsers on the network (a
                                        random PIN unless given); asks before each
                                        browser may download unless --yes; Ctrl-C stops
  status                                this device's name, port and addresses
  up                                    receive in the background (the service): accept
                                        trusted devices; other offers wait for a
                                        receive to answer them, else are declined

Options:
  --alias NAME          the name peers see (default: the host name)
  --data-dir DIR        where this device's identity is kept
                        (default: $XDG_DATA_HOME/tidewren or ~/.local/share/tidewren)
  --download-dir DIR    where received files go (default: the XDG download directory)
  --json                one JSON object per line instead of text
  --no-qr               receive, share: no QR code of the address
  --helper PATH         the tidewren-helper to run (default: the one installed beside tidewren)
  -h, --help            this text

Exit status: 0 done, 1 error, 2 usage, 3 declined by the receiver, 4 cancelled.
)";

int usage_error(const std::string& message) {
    std::cerr << "tidewren: " << message << "\n\n" << usage_text;
    return exit_usage;
}

std::variant<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    const std::map<std::string_view, std::optional<std::string> Options::*> valued{
        {"--alias", &Options::alias},
        {"--data-dir", &Options::data_dir},
        {"--download-dir", &Options::download_dir},
        {"--dir", &Options::download_dir},
        {"--helper", &Options::helper},
        {"--text", &Options::text},
        {"--pin", &Options::pin},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--yes" || arg == "-y") {
            options.yes = true;
        } else if (arg == "--once") {
            options.once = true;
        } else if (arg == "--trusted") {
            options.trusted = true;
        } else if (arg == "--trusted-only") {
            options.trusted = true;
            options.trusted_only = true;
        } else if (arg == "--no-qr") {
            options.no_qr = true;
        } else if (arg == "--no-pin") {
            options.no_pin = true;
        } else if (arg == "--wait") {
            if (i + 1 >= argc)
                return std::string("--wait needs a number of seconds");
            options.wait = parse_seconds(argv[++i]);
            if (!options.wait)
                return fmt::format("--wait needs a number of seconds, not \"{}\"", argv[i]);
        } else if (const auto it = valued.find(arg); it != valued.end()) {
            if (i + 1 >= argc)
                return fmt::format("{} needs a value", arg);
            options.*(it->second) = argv[++i];
        } else if (arg.starts_with("--") && arg.size() > 2) {
            return fmt::format("unknown option {}", arg);
        } else if (options.command.empty()) {
            options.command = arg;
        } else {
            options.arguments.emplace_back(arg);
        }
    }
    return options;
}

std::optional<std::string> command_error(const Options& options) {
    static const std::vector<std::string> commands{"devices", "send", "receive", "status", "share", "up"};
    if (options.command.empty())
        return "no command given";
    if (std::find(commands.begin(), commands.end(), options.command) == commands.end())
        return fmt::format("unknown command \"{}\"", options.command);
    if (options.command == "status" && !options.arguments.empty())
        return "status takes no arguments";
    if (options.command == "up" && !options.arguments.empty())
        return "up takes no arguments";
    if (options.command == "up" && (options.yes || options.once))
        return "up accepts trusted devices only: --yes and --once go with receive";
    if (options.command == "devices" && !options.arguments.empty()) {
        const auto& sub = options.arguments.front();
        if (sub != "add" && sub != "forget" && sub != "trust" && sub != "untrust")
            return fmt::format("unknown devices command \"{}\": add, forget, trust or untrust", sub);
        if (options.arguments.size() != 2)
            return sub == "add" ? "devices add needs one HOST[:PORT]" : fmt::format("devices {} needs one PEER", sub);
    }
    if (options.command == "send" && options.arguments.empty())
        return "send needs a peer and at least one path or --text";
    if (options.command == "send" && options.arguments.size() < 2 && !options.text)
        return "send needs a peer and at least one path";
    if (options.text && options.command != "send")
        return "--text goes with send";
    if (options.trusted && options.command != "receive")
        return options.trusted_only ? "--trusted-only goes with receive" : "--trusted goes with receive";
    if (options.trusted && options.yes)
        return "--yes accepts every offer already: give --yes or --trusted, not both";
    if (options.command == "share" && options.arguments.empty())
        return "share needs at least one path";
    if ((options.pin || options.no_pin) && options.command != "share")
        return options.pin ? "--pin goes with share" : "--no-pin goes with share";
    return std::nullopt;
}

}  // namespace tidewren::cli
