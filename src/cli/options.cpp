/*
 * Turns the command line into an Options value, or into one line of text saying what is wrong with
 * it. The work has two stages: parse_options deals with the spelling of options and their values,
 * and command_error then judges whether the command, its arguments and its options fit together.
 * Neither stage prints; main hands the text to usage_error, which writes it and supplies the exit
 * status. Between the two, main answers --help and --version, so these need no command. Both
 * stages run before the config file is loaded, so they see only what was typed.
 */
#include "cli/options.hpp"

#include "cli/complete.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>

namespace tidewren::cli {

namespace {

// The whole text has to be digits: from_chars skips no blanks and takes no sign for an unsigned
// type, and `end` must reach the end of the text. "10" gives 10 seconds and "0" is allowed, while
// "10s" stops at the "s" and gives nothing, as do an empty text and a number too large for
// unsigned.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return std::chrono::seconds(value);
}

// False has two meanings: the name is a flag, whose expected minimum is 0, or it is no registered
// option at all. A caller that must tell these apart looks the name up again.
bool takes_value(const CLI::App& app, std::string_view name) {
    const auto* option = app.get_option_no_throw(std::string(name));
    return option && option->get_expected_min() > 0;
}

// What CLI11 would read otherwise: "--alias=" has no value (CLI11 would take the next
// word), "--json=no" gives a flag one (CLI11 would turn the flag off).
std::optional<std::string> misspelt_value(const CLI::App& app, int argc, char** argv) {
    // Starts past the program's name and ends at "--", since the words after it are not options.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view word = argv[i];
        // The next word is this option's value, so it is stepped over unread: in "--alias
        // --json=no" the second word is an alias, not a flag with a value.
        if (takes_value(app, word)) {
            ++i;
            continue;
        }
        const auto equals = word.find('=');
        if (!word.starts_with("--") || equals == std::string_view::npos)
            continue;
        const auto name = word.substr(0, equals);
        // The equals sign is the last character: in "--alias=" it stands at 7 and the word is 8
        // long. A value after it, as in "--alias=x", is left to CLI11.
        if (takes_value(app, name) && equals + 1 == word.size())
            return fmt::format("{} needs a value", name);
        // The second lookup lets unknown names through, so that "--nonsense=1" is reported by
        // parse_options as an unknown option and not as a flag.
        if (!takes_value(app, name) && app.get_option_no_throw(std::string(name)))
            return fmt::format("{} takes no value", name);
    }
    return std::nullopt;
}

}  // namespace

// Plain text that nothing derives from the registered options: a change to an option, a command or
// an exit status has to be repeated here by hand.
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
  send --pin PIN PEER PATH...           give the PIN a receiver asks for
  receive [--dir DIR] [--yes] [--once]  receive files; asks before accepting unless --yes;
                                        --once stops after the first transfer; shows
                                        the address browsers upload to
  receive --trusted | --trusted-only    accept trusted devices without asking; ask about
                                        the others, or (--trusted-only) decline them
  receive --pin PIN                     only devices and browsers that give PIN may offer
                                        files
  share [--pin PIN | --no-pin] [--yes] FILE...
                                        offer files to browsers on the network (a
                                        random PIN unless given); asks before each
                                        browser may download unless --yes; Ctrl-C stops
  status                                this device's name, port and addresses
  config                                the settings in force and where each came from
  up                                    receive in the background (the service): accept
                                        trusted devices; other offers wait for a
                                        receive to answer them, else are declined

Options:
  --alias NAME          the name peers see (default: the host name)
  --data-dir DIR        where this device's identity is kept
                        (default: $XDG_DATA_HOME/tidewren or ~/.local/share/tidewren)
  --download-dir DIR    where received files go (default: the XDG download directory)
  --json                one JSON object per line instead of text
  --no-qr, --qr         receive, share: no QR code of the address, or one
  --ask                 receive: ask about every offer
  --config FILE         the config file (default: $XDG_CONFIG_HOME/tidewren/config.toml)
  --helper PATH         the tidewren-helper to run (default: the one installed beside tidewren)
  -h, --help            this text
  --version             the version of tidewren

Exit status: 0 done, 1 error, 2 usage, 3 declined by the receiver, 4 cancelled.
)";

// Returns the exit status, so that main can end with `return usage_error(...)`.
int usage_error(const std::string& message) {
    std::cerr << "tidewren: " << message << "\nTry 'tidewren --help' for more.\n";
    return exit_usage;
}

// The string alternative of the result is the error message; Options comes back only when every
// word was understood.
std::variant<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    // Kept as text so that parse_seconds decides what counts as a number and the error can quote
    // what was typed.
    std::optional<std::string> wait;
    bool trusted_only = false;
    CLI::App app;
    // The usage text is ours; an option given twice keeps its last value; every word that
    // is not an option is the command or one of its arguments, wherever it stands.
    app.set_help_flag();
    // Unknown options then end up in remaining() instead of throwing, and the loop after the parse
    // words the error.
    app.allow_extras();
    // Defaults are copied into an option when it is added, so this has to come before the options
    // below.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-h,--help", options.help);
    app.add_flag("--version", options.version);
    app.add_flag("--json", options.json);
    app.add_flag("-y,--yes", options.yes);
    app.add_flag("--once", options.once);
    app.add_flag("--trusted", options.trusted);
    app.add_flag("--trusted-only", trusted_only);
    app.add_flag("--no-qr", options.no_qr);
    app.add_flag("--qr", options.qr);
    app.add_flag("--ask", options.ask);
    app.add_flag("--no-pin", options.no_pin);
    app.add_option("--alias", options.alias);
    app.add_option("--data-dir", options.data_dir);
    app.add_option("--download-dir,--dir", options.download_dir);
    app.add_option("--helper", options.helper);
    app.add_option("--text", options.text);
    app.add_option("--pin", options.pin);
    app.add_option("--config", options.config);
    app.add_option("--wait", wait);
    std::vector<std::string> words;
    // A positional that gathers the command and its arguments in the order typed.
    app.add_option("words", words);
    // Needs the options registered above, because it looks their names up, and has to run before
    // CLI11 reads the words its own way.
    if (auto error = misspelt_value(app, argc, argv))
        return std::move(*error);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ArgumentMismatch& error) {
        // A value is taken whatever it looks like, so only the last word can lack one.
        const std::string_view last = argv[argc - 1];
        // For "tidewren send --alias" the last word is "--alias", which takes a value and has
        // none. Other mismatches keep CLI11's own message.
        if (takes_value(app, last))
            return last == "--wait" ? std::string("--wait needs a number of seconds")
                                    : fmt::format("{} needs a value", last);
        return std::string(error.what());
    } catch (const CLI::ParseError& error) {
        return std::string(error.what());
    }
    // "--" ends the options; any other word CLI11 did not take is an option we do not know.
    for (const auto& extra : app.remaining())
        if (extra != "--")
            return fmt::format("unknown option {}", extra);
    if (wait) {
        options.wait = parse_seconds(*wait);
        if (!options.wait)
            return fmt::format("--wait needs a number of seconds, not \"{}\"", *wait);
    }
    // --trusted-only implies --trusted, so a check of `trusted` covers both flags.
    options.trusted = options.trusted || trusted_only;
    options.trusted_only = trusted_only;
    // "tidewren --json send desk a.txt" gives the command "send" with the arguments "desk" and
    // "a.txt". Without words the command stays empty, which command_error reports.
    if (!words.empty()) {
        options.command = words.front();
        options.arguments.assign(words.begin() + 1, words.end());
    }
    return options;
}

// Returns the first problem found, or nothing when the command can run. The order matters: later
// checks rely on the command being a known one.
std::optional<std::string> command_error(const Options& options) {
    static const std::vector<std::string> commands{"devices", "send", "receive", "status", "share", "config", "up"};
    if (options.command.empty())
        return "no command given";
    // Accepted ahead of the list of commands, which does not name it, and returned from at once,
    // so none of the checks below apply to it.
    if (options.command == complete_peers_command)
        return options.arguments.empty() ? std::nullopt
                                         : std::optional<std::string>(fmt::format("{} takes no arguments", options.command));
    if (std::find(commands.begin(), commands.end(), options.command) == commands.end())
        return fmt::format("unknown command \"{}\"", options.command);
    if ((options.command == "status" || options.command == "config" || options.command == "up") &&
        !options.arguments.empty())
        return options.command + " takes no arguments";
    if (options.command == "up" && (options.yes || options.once))
        return "up accepts trusted devices only: --yes and --once go with receive";
    if (options.command == "devices" && !options.arguments.empty()) {
        const auto& sub = options.arguments.front();
        if (sub != "add" && sub != "forget" && sub != "trust" && sub != "untrust")
            return fmt::format("unknown devices command \"{}\": add, forget, trust or untrust", sub);
        // Two counts the subcommand itself and its one operand, as in "devices trust desk". Plain
        // "devices" has no arguments and skips this block.
        if (options.arguments.size() != 2)
            return sub == "add" ? "devices add needs one HOST[:PORT]" : fmt::format("devices {} needs one PEER", sub);
    }
    if (options.command == "send" && options.arguments.empty())
        return "send needs a peer and at least one path or --text";
    // One argument is the peer alone, which is enough only with --text: "send desk --text hi"
    // passes and "send desk" does not.
    if (options.command == "send" && options.arguments.size() < 2 && !options.text)
        return "send needs a peer and at least one path";
    if (options.text && options.command != "send")
        return "--text goes with send";
    // `trusted` is set for either flag, so `trusted_only` picks the name the user actually typed.
    if (options.trusted && options.command != "receive")
        return options.trusted_only ? "--trusted-only goes with receive" : "--trusted goes with receive";
    if (options.ask && options.command != "receive")
        return "--ask goes with receive";
    if (options.ask && (options.yes || options.trusted))
        return "--ask asks about every offer: give --ask, --yes or --trusted, not two of them";
    if (options.qr && options.no_qr)
        return "give --qr or --no-qr, not both";
    if (options.trusted && options.yes)
        return "--yes accepts every offer already: give --yes or --trusted, not both";
    if (options.command == "share" && options.arguments.empty())
        return "share needs at least one path";
    if (options.no_pin && options.command != "share")
        return "--no-pin goes with share";
    if (options.pin && options.command != "share" && options.command != "receive" && options.command != "send")
        return "--pin goes with share, receive or send";
    // Catches an empty word given as the value (--pin ""); the form "--pin=" was already turned
    // down by misspelt_value.
    if (options.pin && options.pin->empty())
        return "--pin needs a PIN that is not empty";
    return std::nullopt;
}

}  // namespace tidewren::cli
