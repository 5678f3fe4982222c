/*
 * Shares files with browsers through the helper and stays in the foreground until the share ends.
 * run_share checks the paths, settles the PIN, sends "share" and waits for the answer, then
 * handles events one at a time. Events that arrive while the user is being asked about a browser
 * go into `pending`, which the loop empties before it waits on the helper again. Ctrl-C, in the
 * loop or at a question, leads to unshare, which waits for the helper to confirm. With JSON
 * output, the event lines themselves take the place of the text on standard output.
 */
#include "cli/share.hpp"

#include "cli/environment.hpp"
#include "cli/format.hpp"
#include "cli/wait.hpp"
#include "cli/web_address.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tidewren::cli {

namespace {

namespace fs = std::filesystem;
namespace event = control::event;
using namespace std::chrono_literals;

// How long the helper has to end the share after Ctrl-C.
constexpr auto unshare_patience = 10s;
// A download's progress line comes at most this often.
constexpr auto progress_line_interval = 1s;

// Why `path` cannot be shared, if it cannot: it is missing, unreadable or no regular file.
std::optional<std::string> unshareable(const std::string& path) {
    // stat sorts out folders and special files first, so that each gets its own message. Only the
    // open shows whether this user may read the file; the descriptor is not needed after that.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return fmt::format("{}: {}", path, std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return fmt::format("{} is a folder; share the files in it ({}/*)", path, path);
    if (!S_ISREG(st.st_mode))
        return fmt::format("{} is not a regular file", path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fmt::format("{}: {}", path, std::strerror(errno));
    ::close(fd);
    return std::nullopt;
}

// Asks on the terminal whether the browser of `request` may download; events that arrive
// meanwhile are kept in `pending`. Nothing on Ctrl-C or when the helper went away.
std::optional<bool> ask(HelperSession& helper, std::vector<Event>& pending, const std::string& prompt) {
    const auto answer = ask_yes_no(helper, pending, prompt);
    // Nothing is kept apart from false: false refuses this one browser and the share goes on,
    // while nothing makes run_share end the share.
    if (answer == Answer::interrupted || answer == Answer::closed)
        return std::nullopt;
    return answer == Answer::yes;
}

// "ip (user agent)", as the user is asked about a browser.
std::string browser_text(const event::ShareRequest& request) {
    // The user agent is whatever text the browser sent, so it goes through terminal_safe before it
    // is put in a prompt.
    const auto ip = terminal_safe(request.ip);
    return request.user_agent ? fmt::format("{} ({})", ip, terminal_safe(*request.user_agent)) : ip;
}

// Ends the share after Ctrl-C: the helper's "share_ended", within its patience.
int unshare(HelperSession& helper, const Options& options) {
    helper.command(control::Cmd{.cmd = "unshare"});
    // Downloads may still finish or report progress between the command and "share_ended"; JSON
    // output shows those lines, text output drops them. The wait also ends with nothing when the
    // helper closes or Ctrl-C is pressed again.
    const auto ended = next_event<event::ShareEnded>(helper, unshare_patience, [&](const Event& other) {
        if (options.json && (other.as<event::ShareDownloadDone>() || other.as<event::ShareProgress>()))
            std::cout << other.line << "\n";
    });
    if (!ended) {
        std::cerr << "tidewren: the share did not end after Ctrl-C\n";
        return exit_error;
    }
    if (options.json)
        std::cout << ended->line << std::endl;
    else
        std::cout << "Stopped sharing." << std::endl;
    return exit_ok;
}

}  // namespace

std::optional<std::string> random_pin() {
    std::string pin;
    while (pin.size() < share_pin_digits) {
        unsigned char byte = 0;
        // A signal may interrupt the call, which is then simply repeated. Any other failure
        // returns with errno still set, and run_share prints its reason.
        if (::getrandom(&byte, 1, 0) != 1) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        // 250 of the 256 values keep every digit equally likely.
        if (byte < 250)
            pin += static_cast<char>('0' + byte % 10);
    }
    // Each digit comes from 25 of the accepted bytes: 137 gives 7, as do 7 and 247. A byte such as
    // 253 is thrown away and another one read; if 250 to 255 counted, the digits 0 to 5 would each
    // have 26 chances instead of 25.
    return pin;
}

int run_share(HelperSession& helper, const Options& options) {
    if (options.arguments.empty())
        return usage_error("share needs at least one path");
    if (options.pin && options.no_pin)
        return usage_error("--pin and --no-pin exclude each other");
    if (options.pin && options.pin->empty())
        return usage_error("--pin needs a PIN that is not empty");
    // All paths are checked before anything is sent, so the user sees every problem in one run,
    // and a single bad path keeps the others from being shared.
    std::vector<std::string> paths;
    bool usable = true;
    for (const auto& shown : options.arguments) {
        if (const auto problem = unshareable(shown)) {
            std::cerr << "tidewren: " << *problem << "\n";
            usable = false;
            continue;
        }
        // The helper may be the receiver's, started elsewhere.
        std::error_code ec;
        const auto path = fs::absolute(shown, ec);
        paths.push_back(ec ? shown : path.string());
    }
    if (!usable) {
        std::cerr << "tidewren: nothing was shared\n";
        return exit_error;
    }
    // A PIN given is used as it is, --no-pin leaves this empty, and otherwise a random one is
    // made. An empty optional, not an empty string, means no PIN from here on.
    std::optional<std::string> pin = options.pin;
    if (!pin && !options.no_pin) {
        pin = random_pin();
        if (!pin) {
            std::cerr << "tidewren: no random PIN could be made: " << std::strerror(errno) << "\n";
            return exit_error;
        }
    }

    helper.command(control::Cmd{.cmd = "share", .paths = paths, .pin = pin});
    const auto answer = next_event<event::ShareStarted, event::ShareFailed>(helper, answer_patience);
    if (!answer) {
        std::cerr << "tidewren: the helper did not start the share\n";
        return exit_error;
    }
    // Printed before the two answers are told apart, so JSON output carries a failed start as
    // well.
    if (options.json)
        std::cout << answer->line << std::endl;
    if (const auto* failed = answer->as<event::ShareFailed>()) {
        std::cerr << "tidewren: " << terminal_safe(failed->error) << "\n";
        return exit_error;
    }
    // The wait accepts just two kinds of event and the failure has returned above, so this pointer
    // is not null.
    const auto& started = *answer->as<event::ShareStarted>();
    if (!options.json) {
        // The web addresses need this device's IPs, and the fingerprint is shown beside them; both
        // are taken from a status answer. JSON output shows neither and skips the question.
        helper.command(control::Cmd{.cmd = "status"});
        const auto status = next_event<event::Status>(helper, answer_patience);
        if (!status) {
            std::cerr << "tidewren: the helper did not report its status\n";
            return exit_error;
        }
        const auto& own = *status->as<event::Status>();
        const auto urls = web_share_urls(own.local_ips, started.port);
        std::cout << fmt::format("Sharing {} file(s) with browsers", started.files.size())
                  << (urls.empty() ? "; this device has no network address for them.\n" : " at:\n");
        // The QR code carries the PIN: whoever can scan the screen can read it anyway.
        const auto qr_url = urls.empty() ? "" : with_pin(urls.front(), pin);
        show_web_share(std::cout, urls, qr_url, own.fingerprint, !options.no_qr && is_terminal());
        std::cout << (pin ? "PIN: " + *pin : std::string("No PIN: anyone on the network may ask.")) << "\n"
                  << "Press Ctrl-C to stop sharing." << std::endl;
    }

    std::vector<Event> pending;
    // When each download's progress was last shown, by session and file.
    std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> shown;
    for (;;) {
        std::optional<Event> event;
        // Events kept during a question come out first and in order, so a second browser that
        // asked meanwhile gets its own question next.
        const auto wake = next_to_handle(helper, pending, event);
        if (wake == Wake::interrupt)
            return unshare(helper, options);
        if (wake == Wake::closed) {
            std::cerr << "tidewren: the helper stopped unexpectedly\n";
            return exit_error;
        }
        // A wait that ended for another reason, such as its time running out, just begins again.
        if (wake != Wake::event)
            continue;
        // The helper may report other things too; only events of these kinds reach the JSON
        // output.
        const bool own = event->as<event::ShareRequest>() || event->as<event::ShareProgress>() ||
                         event->as<event::ShareDownloadDone>() || event->as<event::ShareEnded>() ||
                         event->as<control::event::Error>();
        if (options.json && own)
            std::cout << event->line << std::endl;
        if (const auto* request = event->as<event::ShareRequest>()) {
            bool allow = options.yes;
            if (!options.yes) {
                // Asked with JSON output as well, unless --yes was given. The prompt goes to
                // standard error, so standard output still holds nothing but event lines.
                const auto answer =
                    ask(helper, pending, fmt::format("Allow {} to download? [y/N] ", browser_text(*request)));
                if (!answer)
                    return unshare(helper, options);
                allow = *answer;
            }
            helper.command(control::Cmd{.cmd = allow ? "share_allow" : "share_deny", .session_id = request->session_id});
            if (!options.json)
                std::cout << fmt::format("{} {}.", allow ? "Allowed" : "Refused", browser_text(*request)) << std::endl;
        } else if (const auto* progress = event->as<event::ShareProgress>()) {
            const auto now = std::chrono::steady_clock::now();
            // A download seen for the first time gets a default time point, the clock's epoch, so
            // its first line normally appears at once. `last` moves only when a line is printed:
            // with events at 5.0, 5.4 and 6.1 seconds, the first and third are shown.
            auto& last = shown[{progress->session_id, progress->file_id}];
            if (options.json || now - last < progress_line_interval)
                continue;
            last = now;
            std::cout << fmt::format("{} → {}: {} / {}", terminal_safe(progress->file_name),
                                         terminal_safe(progress->session_id), format_size(progress->bytes_done),
                                         format_size(progress->bytes_total))
                          << std::endl;
        } else if (const auto* done = event->as<event::ShareDownloadDone>()) {
            // Forgets the time of the last line, so the map does not grow with finished downloads
            // and the same file fetched again in this session starts afresh.
            shown.erase({done->session_id, done->file_id});
            if (options.json)
                continue;
            const auto name = terminal_safe(done->file_name);
            const auto who = terminal_safe(done->session_id);
            if (done->completed)
                std::cout << fmt::format("Sent {} to {} ({}).", name, who, format_size(done->bytes_total)) << std::endl;
            else
                std::cout << fmt::format("The download of {} by {} stopped after {} of {}.", name, who,
                                         format_size(done->bytes_done), format_size(done->bytes_total))
                          << std::endl;
        } else if (event->as<event::ShareEnded>()) {
            // The share ended without Ctrl-C here, which still counts as success.
            if (!options.json)
                std::cout << "The share ended." << std::endl;
            return exit_ok;
        } else if (const auto* error = event->as<control::event::Error>()) {
            if (!options.json)
                std::cerr << "tidewren: " << error->message << "\n";
            return exit_error;
        }
    }
}

}  // namespace tidewren::cli
