// tidewren: the command-line front end. Starts a tidewren-helper of its own, speaks the
// control protocol with it, and shows what happens in words (or, with --json, as the
// helper's own events, one per line).

#include "cli/format.hpp"
#include "cli/helper_session.hpp"
#include "core/json/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tidewren::cli;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_error = 1;
constexpr int exit_usage = 2;
constexpr int exit_declined = 3;
constexpr int exit_cancelled = 4;

constexpr std::chrono::seconds default_devices_wait{3};
constexpr std::chrono::seconds default_peer_wait{10};
// How often the device list is asked for while looking for a peer.
constexpr auto peer_poll_interval = 500ms;
// Plain progress lines (output not a terminal) come at most this often.
constexpr auto plain_progress_interval = 1s;
// How long a cancelled transfer has to report its end.
constexpr auto cancel_patience = 15s;

const char* const usage_text = R"(usage: tidewren [OPTIONS] COMMAND [ARGS]

Commands:
  devices [--wait SECONDS]              list the devices on the network; "*" marks
                                        those remembered
  devices add HOST[:PORT]               reach a device by its address (when discovery
                                        cannot) and remember it
  devices forget PEER                   stop remembering a device added by address
  send [--wait SECONDS] PEER PATH...    send files to PEER: an alias, a fingerprint, the
                                        start of one, or an address: HOST, HOST:PORT,
                                        [IPv6]:PORT
  receive [--dir DIR] [--yes] [--once]  receive files; asks before accepting unless --yes;
                                        --once stops after the first transfer
  status                                this device's name, port and addresses

Options:
  --alias NAME          the name peers see (default: the host name)
  --data-dir DIR        where this device's identity is kept
                        (default: $XDG_DATA_HOME/tidewren or ~/.local/share/tidewren)
  --download-dir DIR    where received files go (default: the XDG download directory)
  --json                one JSON object per line instead of text
  --helper PATH         the tidewren-helper to run (default: the one installed beside tidewren)
  -h, --help            this text

Exit status: 0 done, 1 error, 2 usage, 3 declined by the receiver, 4 cancelled.
)";

struct Options {
    std::string command;
    std::vector<std::string> arguments;
    std::optional<std::string> alias;
    std::optional<std::string> data_dir;
    std::optional<std::string> download_dir;
    std::optional<std::string> helper;
    std::optional<std::chrono::seconds> wait;
    bool json = false;
    bool yes = false;
    bool once = false;
    bool help = false;
};

int usage_error(const std::string& message) {
    std::cerr << "tidewren: " << message << "\n\n" << usage_text;
    return exit_usage;
}

std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return std::chrono::seconds(value);
}

// The options anywhere on the line; the first other word is the command.
std::variant<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    const std::map<std::string_view, std::optional<std::string> Options::*> valued{
        {"--alias", &Options::alias},
        {"--data-dir", &Options::data_dir},
        {"--download-dir", &Options::download_dir},
        {"--dir", &Options::download_dir},
        {"--helper", &Options::helper},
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

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string home() {
    return env_or("HOME", "/root");
}

// The download directory the desktop knows: XDG_DOWNLOAD_DIR from the environment or
// from user-dirs.dirs, else ~/Downloads.
std::string default_download_dir() {
    if (const char* value = std::getenv("XDG_DOWNLOAD_DIR"); value && *value)
        return value;
    std::ifstream dirs(fs::path(env_or("XDG_CONFIG_HOME", home() + "/.config")) / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    while (std::getline(dirs, line)) {
        if (!line.starts_with(key) || line.back() != '"')
            continue;
        auto value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.starts_with("$HOME"))
            value = home() + value.substr(5);
        if (value.starts_with("/"))
            return value;
    }
    return home() + "/Downloads";
}

std::string default_alias() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
        return name;
    return "tidewren";
}

std::string device_model() {
    utsname system{};
    if (::uname(&system) == 0)
        return system.sysname;
    return "Linux";
}

// The helper beside this program (installed together, or side by side in a build tree).
std::string default_helper() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const auto& candidate : {self.parent_path() / "tidewren-helper",
                                      self.parent_path().parent_path() / "helper" / "tidewren-helper"}) {
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
    }
    return "tidewren-helper";  // from PATH
}

bool is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::size_t terminal_width() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
        return size.ws_col;
    return 80;
}

std::string command_json(std::string_view cmd, std::optional<std::string> session_id = std::nullopt) {
    tidewren::json::Writer w;
    w.begin_object();
    w.key("cmd").string(cmd);
    if (session_id)
        w.key("sessionId").string(*session_id);
    w.end_object();
    return w.take();
}

std::string add_device_json(const DeviceAddress& address) {
    tidewren::json::Writer w;
    w.begin_object();
    w.key("cmd").string("add_device");
    w.key("host").string(address.host);
    if (address.port)
        w.key("port").number(*address.port);
    w.end_object();
    return w.take();
}

std::string forget_device_json(std::string_view fingerprint) {
    tidewren::json::Writer w;
    w.begin_object();
    w.key("cmd").string("forget_device");
    w.key("fingerprint").string(fingerprint);
    w.end_object();
    return w.take();
}

// A device object of the helper's events.
Peer peer_of(const Event& device) {
    Peer peer;
    peer.alias = device.text("alias");
    if (device.at("deviceModel").is_string())
        peer.device_model = device.text("deviceModel");
    if (device.at("deviceType").is_string())
        peer.device_type = device.text("deviceType");
    peer.fingerprint = device.text("fingerprint");
    peer.host = device.text("host");
    peer.port = static_cast<std::uint16_t>(device.number("port"));
    return peer;
}

// The devices of a "devices" or "remembered" event.
std::vector<Peer> peers_of(const Event& devices) {
    std::vector<Peer> peers;
    const auto& list = devices.at("devices");
    if (!list.is_array())
        return peers;
    for (const auto& item : list.as_array()) {
        const Event device{{}, item};
        if (devices.type() == "remembered") {
            Peer peer;
            peer.alias = device.text("alias");
            peer.fingerprint = device.text("fingerprint");
            peer.host = device.text("host");
            peer.port = static_cast<std::uint16_t>(device.number("port"));
            peer.remembered = true;
            peers.push_back(std::move(peer));
        } else {
            peers.push_back(peer_of(device));
        }
    }
    return peers;
}

// Sees the events a wait passes over.
using EventWatch = std::function<void(const Event&)>;

// Waits for the next event of one of `types`, showing others to `others`; nothing when
// the helper closed, the time ran out, or Ctrl-C was pressed (`interrupted` is then set).
std::optional<Event> next_event_of(HelperSession& helper, std::initializer_list<std::string_view> types,
                                   std::chrono::milliseconds patience, bool* interrupted = nullptr,
                                   const EventWatch& others = {}) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        std::optional<Event> event;
        const auto wake = helper.wait(event, left);
        if (wake == Wake::interrupt && interrupted)
            *interrupted = true;
        if (wake != Wake::event)
            return std::nullopt;
        if (std::find(types.begin(), types.end(), event->type()) != types.end())
            return event;
        if (others)
            others(*event);
    }
}

std::optional<Event> next_event(HelperSession& helper, std::string_view type, std::chrono::milliseconds patience,
                                bool* interrupted = nullptr, const EventWatch& others = {}) {
    return next_event_of(helper, {type}, patience, interrupted, others);
}

std::optional<std::vector<Peer>> list_devices(HelperSession& helper, const EventWatch& others = {}) {
    helper.command(command_json("list_devices"));
    auto devices = next_event(helper, "devices", 10s, nullptr, others);
    if (!devices)
        return std::nullopt;
    return peers_of(*devices);
}

// Lets discovery run for `duration`, other events shown to `others`; false on Ctrl-C.
bool settle(HelperSession& helper, std::chrono::milliseconds duration, const EventWatch& others = {}) {
    const auto deadline = Clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return true;
        std::optional<Event> event;
        const auto wake = helper.wait(event, left);
        if (wake == Wake::interrupt)
            return false;
        if (wake == Wake::closed)
            return true;
        if (wake == Wake::event && others)
            others(*event);
    }
}

// How long the answer to "add_device" may take: the helper gives up after a few seconds.
constexpr auto add_patience = 60s;

int run_devices_add(HelperSession& helper, const Options& options) {
    const auto& text = options.arguments.at(1);
    const auto address = parse_device_address(text);
    if (!address)
        return usage_error(fmt::format("\"{}\" is no address: give HOST, HOST:PORT or [IPv6]:PORT", text));
    helper.command(add_device_json(*address));
    const auto answer = next_event_of(helper, {"device_added", "device_add_failed"}, add_patience);
    if (!answer) {
        std::cerr << "tidewren: the helper did not answer\n";
        return exit_error;
    }
    if (options.json)
        std::cout << answer->line << "\n";
    if (answer->type() == "device_add_failed") {
        std::cerr << fmt::format("tidewren: could not add {}: {}\n", text, answer->text("error"));
        return exit_error;
    }
    const auto device = peer_of(Event{{}, answer->at("device")});
    if (!options.json)
        std::cout << fmt::format("Added {} ({}) at {}; it is remembered.\n", device.alias,
                                 short_fingerprint(device.fingerprint), format_address(device.host, device.port));
    return exit_ok;
}

std::optional<Event> list_remembered(HelperSession& helper) {
    helper.command(command_json("list_remembered"));
    return next_event(helper, "remembered", 10s);
}

int run_devices_forget(HelperSession& helper, const Options& options) {
    const auto& name = options.arguments.at(1);
    const auto listed = list_remembered(helper);
    if (!listed) {
        std::cerr << "tidewren: the helper did not list the remembered devices\n";
        return exit_error;
    }
    const auto remembered = peers_of(*listed);
    auto match = match_peer(remembered, name);
    if (match.kind == PeerMatch::Kind::none) {
        // Also by the address it was added at.
        if (const auto address = parse_device_address(name)) {
            for (const auto& peer : remembered)
                if (peer.host == address->host && (!address->port || *address->port == peer.port))
                    match.peers.push_back(peer);
            match.kind = match.peers.empty()      ? PeerMatch::Kind::none
                         : match.peers.size() == 1 ? PeerMatch::Kind::found
                                                   : PeerMatch::Kind::ambiguous;
        }
    }
    if (match.kind != PeerMatch::Kind::found) {
        std::cerr << fmt::format("tidewren: {} remembered device \"{}\"",
                                 match.kind == PeerMatch::Kind::none ? "no" : "more than one", name);
        std::cerr << (remembered.empty() ? " (none are remembered)\n"
                                         : "; remembered:\n" + device_table(match.kind == PeerMatch::Kind::none
                                                                                 ? remembered
                                                                                 : match.peers));
        return exit_error;
    }
    const auto& peer = match.peers.front();
    helper.command(forget_device_json(peer.fingerprint));
    const auto forgotten = next_event(helper, "device_forgotten", 10s);
    if (!forgotten) {
        std::cerr << "tidewren: the helper did not answer\n";
        return exit_error;
    }
    if (options.json)
        std::cout << forgotten->line << "\n";
    else
        std::cout << fmt::format("Forgot {} ({}) at {}.\n", peer.alias, short_fingerprint(peer.fingerprint),
                                 format_address(peer.host, peer.port));
    return exit_ok;
}

int run_devices(HelperSession& helper, const Options& options) {
    if (!options.arguments.empty() && options.arguments.front() == "add")
        return run_devices_add(helper, options);
    if (!options.arguments.empty() && options.arguments.front() == "forget")
        return run_devices_forget(helper, options);
    if (!settle(helper, options.wait.value_or(default_devices_wait)))
        return exit_cancelled;
    helper.command(command_json("list_devices"));
    auto devices = next_event(helper, "devices", 10s);
    auto remembered = list_remembered(helper);
    if (!devices || !remembered) {
        std::cerr << "tidewren: the helper did not list the devices\n";
        return exit_error;
    }
    if (options.json) {
        std::cout << devices->line << "\n" << remembered->line << "\n";
        return exit_ok;
    }
    auto peers = peers_of(*devices);
    std::vector<Peer> out_of_reach;
    for (const auto& kept : peers_of(*remembered)) {
        const auto listed = std::find_if(peers.begin(), peers.end(),
                                         [&](const Peer& peer) { return peer.fingerprint == kept.fingerprint; });
        if (listed != peers.end())
            listed->remembered = true;
        else
            out_of_reach.push_back(kept);
    }
    std::cout << device_table(peers);
    if (!out_of_reach.empty())
        std::cout << "\nRemembered, not reached now:\n" << device_table(out_of_reach);
    return exit_ok;
}

int run_status(HelperSession& helper, const Options& options) {
    helper.command(command_json("status"));
    auto status = next_event(helper, "status", 10s);
    if (!status) {
        std::cerr << "tidewren: the helper did not report its status\n";
        return exit_error;
    }
    if (options.json) {
        std::cout << status->line << "\n";
        return exit_ok;
    }
    std::string addresses;
    if (const auto& ips = status->at("localIps"); ips.is_array())
        for (const auto& ip : ips.as_array())
            addresses += (addresses.empty() ? "" : ", ") + (ip.is_string() ? ip.as_string() : std::string());
    const auto& multicast = status->at("multicastError");
    std::cout << "Alias:      " << status->text("alias") << "\n"
              << "Port:       " << status->number("port") << "\n"
              << "Addresses:  " << (addresses.empty() ? "none" : addresses) << "\n"
              << "Discovery:  " << (multicast.is_string() ? "unavailable: " + multicast.as_string() : "running")
              << "\n";
    return exit_ok;
}

// Shows send progress: a bar redrawn in place on a terminal, plain lines otherwise.
class ProgressView {
public:
    explicit ProgressView(bool json) : json_(json), terminal_(is_terminal()), started_(Clock::now()) {}

    void update(const Event& progress) {
        if (json_) {
            std::cout << progress.line << std::endl;
            return;
        }
        const auto now = Clock::now();
        const auto done = progress.number("bytesDone");
        const double elapsed = std::chrono::duration<double>(now - started_).count();
        const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
        const auto files_done = static_cast<std::uint32_t>(progress.number("filesDone"));
        const auto files_total = static_cast<std::uint32_t>(progress.number("filesTotal"));
        if (terminal_) {
            std::cout << "\r\x1b[K"
                      << progress_line(done, progress.number("bytesTotal"), files_done, files_total, rate,
                                       terminal_width() - 1)
                      << std::flush;
            drawn_ = true;
        } else if (now - last_plain_ >= plain_progress_interval) {
            last_plain_ = now;
            std::cout << progress_line(done, progress.number("bytesTotal"), files_done, files_total, rate, 200)
                      << std::endl;
        }
    }
    void finish() {
        if (drawn_)
            std::cout << "\n";
        drawn_ = false;
    }

private:
    bool json_;
    bool terminal_;
    bool drawn_ = false;
    Clock::time_point started_;
    Clock::time_point last_plain_{};
};

int run_send(HelperSession& helper, const Options& options) {
    if (options.arguments.size() < 2)
        return usage_error("send needs a peer and at least one path");
    const auto& name = options.arguments.front();
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < options.arguments.size(); ++i) {
        std::error_code ec;
        const auto path = fs::absolute(options.arguments[i], ec);
        const auto& shown = options.arguments[i];
        if (ec || !fs::exists(path, ec))
            std::cerr << "tidewren: skipping " << shown << ": no such file\n";
        paths.push_back(ec ? shown : path.string());
    }

    // Look for the peer until it appears or the wait is over. A name that can only be an
    // address is added at once; a single word is first looked for as an alias, then
    // tried as a host name.
    const auto address = parse_device_address(name);
    bool adding = false;
    std::optional<Peer> added;
    std::optional<std::string> add_error;
    const EventWatch watch_add = [&](const Event& event) {
        if (event.type() == "device_added")
            added = peer_of(Event{{}, event.at("device")});
        else if (event.type() == "device_add_failed")
            add_error = event.text("error");
    };
    const auto add = [&] {
        helper.command(add_device_json(*address));
        adding = true;
    };
    if (address && address->only_address)
        add();
    const auto patience = options.wait.value_or(default_peer_wait);
    const auto deadline = Clock::now() + patience;
    std::optional<Peer> peer;
    for (;;) {
        const auto peers = list_devices(helper, watch_add);
        if (!peers) {
            std::cerr << "tidewren: the helper stopped answering\n";
            return exit_error;
        }
        if (added) {
            peer = added;
            break;
        }
        if (address && address->only_address) {
            if (add_error) {
                std::cerr << fmt::format("tidewren: could not reach {}: {}\n", name, *add_error);
                return exit_error;
            }
            // The helper answers within its own time limit, whatever --wait says.
            if (!settle(helper, peer_poll_interval, watch_add))
                return exit_cancelled;
            continue;
        }
        const auto match = match_peer(*peers, name);
        if (match.kind == PeerMatch::Kind::found) {
            peer = match.peers.front();
            break;
        }
        if (match.kind == PeerMatch::Kind::ambiguous) {
            std::cerr << "tidewren: \"" << name << "\" could mean several devices:\n" << device_table(match.peers);
            std::cerr << "Name one by a longer fingerprint.\n";
            return exit_error;
        }
        if (address && !adding)
            add();
        if (Clock::now() >= deadline && (!adding || add_error)) {
            std::cerr << fmt::format("tidewren: no device \"{}\" appeared within {} s", name, patience.count());
            std::cerr << (peers->empty() ? " (no devices found at all)" : "");
            if (add_error)
                std::cerr << fmt::format("; as an address: {}", *add_error);
            std::cerr << (peers->empty() ? "\n" : "; devices seen:\n" + device_table(*peers));
            return exit_error;
        }
        if (!settle(helper, peer_poll_interval, watch_add))
            return exit_cancelled;
    }

    tidewren::json::Writer w;
    w.begin_object();
    w.key("cmd").string("send");
    w.key("fingerprint").string(peer->fingerprint);
    w.key("paths").begin_array();
    for (const auto& path : paths)
        w.string(path);
    w.end_array();
    w.end_object();
    helper.command(w.take());
    if (!options.json)
        std::cout << fmt::format("Sending {} file(s) to {} ({})...", paths.size(), peer->alias,
                                 short_fingerprint(peer->fingerprint))
                  << std::endl;

    ProgressView view(options.json);
    std::optional<Clock::time_point> cancelled_at;
    for (;;) {
        auto timeout = 24h;
        if (cancelled_at) {
            const auto left = cancel_patience - (Clock::now() - *cancelled_at);
            if (left <= 0s) {
                view.finish();
                std::cerr << "tidewren: the transfer did not end after cancelling\n";
                return exit_cancelled;
            }
            timeout = std::chrono::duration_cast<std::chrono::hours>(left) + 1h;
        }
        std::optional<Event> event;
        const auto wake = helper.wait(event, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 cancelled_at ? cancel_patience : timeout));
        if (wake == Wake::interrupt) {
            if (!cancelled_at) {
                helper.command(command_json("cancel_send"));
                cancelled_at = Clock::now();
                if (!options.json) {
                    view.finish();
                    std::cout << "Cancelling..." << std::endl;
                }
            }
            continue;
        }
        if (wake == Wake::closed) {
            view.finish();
            std::cerr << "tidewren: the helper stopped unexpectedly\n";
            return exit_error;
        }
        if (wake != Wake::event)
            continue;
        const auto type = event->type();
        if (type == "send_progress") {
            view.update(*event);
        } else if (type == "send_end") {
            view.finish();
            const auto status = event->text("status");
            const auto sent = event->number("filesSent");
            if (options.json)
                std::cout << event->line << std::endl;
            if (status == "sent") {
                if (!options.json)
                    std::cout << fmt::format("Sent {} file(s) to {}.", sent, peer->alias) << std::endl;
                return exit_ok;
            }
            if (status == "declined") {
                if (!options.json)
                    std::cout << peer->alias << " declined." << std::endl;
                return exit_declined;
            }
            if (status == "cancelled") {
                if (!options.json)
                    std::cout << fmt::format("Cancelled after {} file(s).", sent) << std::endl;
                return exit_cancelled;
            }
            std::cerr << "tidewren: " << event->text("error") << "\n";
            return exit_error;
        } else if (type == "error") {
            view.finish();
            std::cerr << "tidewren: " << event->text("message") << "\n";
        }
    }
}

// Asks on the terminal whether to accept `request`; events that arrive meanwhile are
// kept in `pending`. Nothing when the request was closed while asking.
std::optional<bool> ask(HelperSession& helper, const Event& request, std::vector<Event>& pending, bool& interrupted) {
    std::cerr << "Accept? [y/N] " << std::flush;
    std::string answer;
    for (;;) {
        std::optional<Event> event;
        const auto wake = helper.wait(event, 24h, true);
        if (wake == Wake::interrupt) {
            interrupted = true;
            return false;
        }
        if (wake == Wake::closed)
            return false;
        if (wake == Wake::event) {
            if (event->type() == "receive_request_closed" &&
                event->text("sessionId") == request.text("sessionId")) {
                std::cerr << "\n";
                pending.push_back(std::move(*event));
                return std::nullopt;
            }
            pending.push_back(std::move(*event));
            continue;
        }
        if (wake != Wake::input)
            continue;
        char c = 0;
        const auto n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            return false;  // no one to answer: decline
        if (c != '\n') {
            answer += c;
            continue;
        }
        return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
    }
}

int run_receive(HelperSession& helper, const Options& options, const std::string& download_dir) {
    if (!options.arguments.empty())
        return usage_error("receive takes no arguments");
    if (!options.json)
        std::cout << fmt::format("Receiving into {} (port {}). Press Ctrl-C to stop.", download_dir, helper.port())
                  << std::endl;
    std::vector<Event> pending;
    std::map<std::string, std::string> senders;  // session id → sender alias
    int outcome = exit_ok;
    for (;;) {
        std::optional<Event> event;
        if (!pending.empty()) {
            event = std::move(pending.front());
            pending.erase(pending.begin());
        } else {
            const auto wake = helper.wait(event, 24h);
            if (wake == Wake::interrupt)
                return outcome;
            if (wake == Wake::closed) {
                std::cerr << "tidewren: the helper stopped unexpectedly\n";
                return exit_error;
            }
            if (wake != Wake::event)
                continue;
        }
        const auto type = event->type();
        const auto session = event->text("sessionId");
        if (options.json && type != "devices" && type != "status")
            std::cout << event->line << std::endl;
        if (type == "receive_request") {
            const auto& sender = event->at("sender");
            const auto alias = sender.find("alias") && sender.find("alias")->is_string() ? sender.find("alias")->as_string()
                                                                                          : std::string("?");
            const auto ip = sender.find("ip") && sender.find("ip")->is_string() ? sender.find("ip")->as_string()
                                                                                : std::string("?");
            senders[session] = alias;
            std::size_t count = 0;
            std::string list;
            if (const auto& files = event->at("files"); files.is_array()) {
                for (const auto& file : files.as_array()) {
                    const Event entry{{}, file};
                    ++count;
                    list += fmt::format("  {}  ({})\n", entry.text("fileName"), format_size(entry.number("size")));
                }
            }
            if (!options.json)
                std::cout << fmt::format("{} ({}) wants to send {} file(s), {}:\n{}", alias, ip, count,
                                         format_size(event->number("totalSize")), list)
                          << std::flush;
            bool accept = options.yes;
            if (!options.yes) {
                bool interrupted = false;
                const auto answer = ask(helper, *event, pending, interrupted);
                if (interrupted)
                    return outcome;
                if (!answer)
                    continue;  // the sender gave up; its closing event is pending
                accept = *answer;
            }
            helper.command(command_json(accept ? "accept" : "decline", session));
            if (!options.json)
                std::cout << (accept ? "Accepted." : "Declined.") << std::endl;
            if (!accept && options.once)
                return exit_ok;
        } else if (type == "receive_request_closed") {
            if (!options.json)
                std::cout << fmt::format("{} gave up before an answer.", senders[session]) << std::endl;
            if (options.once)
                return exit_ok;
        } else if (type == "receive_file_done") {
            if (options.json)
                continue;
            if (event->at("path").is_string())
                std::cout << "Saved " << event->text("path") << std::endl;
            else
                std::cout << "Failed " << event->text("fileName") << ": " << event->text("error") << std::endl;
        } else if (type == "receive_end") {
            const bool cancelled = event->text("reason") == "cancelled";
            const auto failed = event->number("failed");
            if (!options.json)
                std::cout << fmt::format("Received {} file(s) from {}, {} failed{}.", event->number("received"),
                                         senders[session], failed, cancelled ? "; the sender cancelled" : "")
                          << std::endl;
            if (cancelled || failed > 0)
                outcome = exit_error;
            if (options.once)
                return outcome;
            outcome = exit_ok;
        } else if (type == "error") {
            if (!options.json)
                std::cerr << "tidewren: " << event->text("message") << "\n";
            return exit_error;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_options(argc, argv);
    if (auto* error = std::get_if<std::string>(&parsed))
        return usage_error(*error);
    const auto options = std::get<Options>(std::move(parsed));
    if (options.help) {
        std::cout << usage_text;
        return exit_ok;
    }
    static const std::vector<std::string> commands{"devices", "send", "receive", "status"};
    if (options.command.empty())
        return usage_error("no command given");
    if (std::find(commands.begin(), commands.end(), options.command) == commands.end())
        return usage_error(fmt::format("unknown command \"{}\"", options.command));
    if (options.command == "status" && !options.arguments.empty())
        return usage_error("status takes no arguments");
    if (options.command == "devices" && !options.arguments.empty()) {
        const auto& sub = options.arguments.front();
        if (sub != "add" && sub != "forget")
            return usage_error(fmt::format("unknown devices command \"{}\": add or forget", sub));
        if (options.arguments.size() != 2)
            return usage_error(sub == "add" ? "devices add needs one HOST[:PORT]" : "devices forget needs one PEER");
    }
    if (options.command == "send" && options.arguments.size() < 2)
        return usage_error("send needs a peer and at least one path");

    StartSettings settings;
    settings.alias = options.alias.value_or(default_alias());
    settings.device_model = device_model();
    settings.device_type = "desktop";
    settings.data_dir = options.data_dir.value_or(env_or("XDG_DATA_HOME", home() + "/.local/share") + "/tidewren");
    settings.download_dir = options.download_dir.value_or(default_download_dir());

    HelperSession::catch_interrupts();
    auto helper = HelperSession::open(options.helper.value_or(default_helper()), settings);
    if (!helper) {
        std::cerr << "tidewren: " << helper.error() << "\n";
        return exit_error;
    }
    int status = exit_ok;
    if (options.command == "devices")
        status = run_devices(*helper, options);
    else if (options.command == "status")
        status = run_status(*helper, options);
    else if (options.command == "send")
        status = run_send(*helper, options);
    else
        status = run_receive(*helper, options, settings.download_dir);
    helper->stop();
    return status;
}
