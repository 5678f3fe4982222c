#include "cli/receive.hpp"

#include "cli/device_socket.hpp"
#include "cli/format.hpp"
#include "cli/wait.hpp"
#include "cli/web_address.hpp"
#include "cli/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <termios.h>
#include <unistd.h>

namespace tidewren::cli {

namespace {

using namespace std::chrono_literals;
using control::event::EndReason;
using control::event::ReceiveEnd;
using control::event::ReceiveFileDone;
using control::event::ReceiveProgress;
using control::event::ReceiveRequest;
using control::event::ReceiveRequestClosed;

// Asks on the terminal whether to accept `request`; events that arrive meanwhile are
// kept in `pending`. Nothing when the request was closed while asking.
std::optional<bool> ask(HelperSession& helper, const ReceiveRequest& request, std::vector<Event>& pending,
                        bool& interrupted) {
    const auto answer = ask_yes_no(helper, pending, "Accept? [y/N] ", [&](const Event& event) {
        const auto* closed = event.as<ReceiveRequestClosed>();
        return closed && closed->session_id == request.session_id;
    });
    interrupted = answer == Answer::interrupted;
    if (answer == Answer::withdrawn) {
        std::cerr << "\n";
        return std::nullopt;
    }
    return answer == Answer::yes;
}

// A text carried by an offer (a file's preview), shown under the file, a line at a time.
constexpr std::size_t preview_lines_shown = 20;

std::string preview_block(std::string_view preview) {
    std::vector<std::string_view> lines;
    while (!preview.empty()) {
        const auto end = preview.find('\n');
        lines.push_back(preview.substr(0, end));
        preview = end == std::string_view::npos ? std::string_view() : preview.substr(end + 1);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < preview_lines_shown; ++i)
        out += "    | " + terminal_safe(lines[i]) + "\n";
    if (lines.size() > preview_lines_shown)
        out += fmt::format("    | … ({} more line(s))\n", lines.size() - preview_lines_shown);
    return out;
}

// Where a browser on the same network uploads: the helper's addresses, a QR code of the
// first for a phone's camera (on a terminal only) and the certificate's fingerprint.
// Events that arrive before the status are kept in `pending`.
void show_upload_address(HelperSession& helper, const Options& options, std::vector<Event>& pending) {
    helper.command(control::Cmd{.cmd = "status"});
    const auto answer = next_event<control::event::Status>(
        helper, answer_patience, [&](const Event& event) { pending.push_back(event); });
    if (!answer)
        return;
    const auto& status = *answer->as<control::event::Status>();
    const auto urls = web_share_urls(status.local_ips, status.port);
    std::cout << (urls.empty() ? "No network address for browsers.\n" : "Browsers upload at:\n");
    // The QR code carries the PIN: whoever can scan the screen can read it anyway.
    const auto qr_url = urls.empty() ? "" : with_pin(urls.front(), options.pin);
    show_web_share(std::cout, urls, qr_url, status.fingerprint, !options.no_qr && ::isatty(STDOUT_FILENO));
    if (options.pin)
        std::cout << "PIN: " << *options.pin << " (browsers and devices must give it to send here)\n";
    std::cout << std::flush;
}

// What the summary of a session counts: the files offered, not yet saved, and how much
// and since when was saved.
struct SessionTally {
    explicit SessionTally(const ReceiveRequest& offer)
        : unsaved(offer.files), offered_files(offer.files.size()), offered_bytes(offer.total_size) {}

    std::vector<control::event::OfferedFile> unsaved;
    std::size_t offered_files = 0;
    std::uint64_t offered_bytes = 0;
    std::uint64_t saved_bytes = 0;
    std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();

    // The bytes of the `received` files: every offered byte when all were.
    std::uint64_t bytes(std::uint32_t received) const {
        return received == offered_files ? offered_bytes : saved_bytes;
    }
    // A file saved under the name it was offered with counts with its offered size (one
    // stored under another name counts only when every file arrived).
    void saved(const std::string& name) {
        const auto it = std::find_if(unsaved.begin(), unsaved.end(),
                                     [&](const auto& file) { return file.file_name == name; });
        if (it == unsaved.end())
            return;
        saved_bytes += it->size;
        unsaved.erase(it);
    }
};

// The bar of the file being received, one at a time: a file whose progress comes while
// another's bar is drawn takes the line over.
class FileBar {
public:
    FileBar() = default;
    FileBar(const FileBar&) = delete;
    FileBar& operator=(const FileBar&) = delete;
    // What comes after the receiver (the shell's prompt) starts on a line of its own.
    ~FileBar() { end(); }

    void update(const ReceiveProgress& progress) {
        if (!bar_ || id_ != std::pair(progress.session_id, progress.file_id)) {
            end();
            bar_ = std::make_unique<ProgressBar>(/*plain_lines=*/false);
            id_ = {progress.session_id, progress.file_id};
            name_ = progress.file_name;
        }
        bar_->update(Progress{progress.bytes_done, progress.bytes_total, progress.files_done, progress.files_total},
                     terminal_safe(progress.file_name));
    }
    /// Ends the bar's line, full when `saved` is the file it shows.
    void end(const ReceiveFileDone* saved = nullptr) {
        if (!bar_)
            return;
        auto last = bar_->last_shown();
        const bool full = saved && saved->path && saved->session_id == id_.first && saved->file_name == name_;
        if (full && last)
            last->bytes_done = last->bytes_total;
        bar_->finish(full ? last : std::nullopt);
        bar_.reset();
    }

private:
    std::unique_ptr<ProgressBar> bar_;
    std::pair<std::string, std::string> id_;
    std::string name_;
};

}  // namespace

int run_receive(HelperSession& helper, const Options& options, const std::string& download_dir) {
    if (!options.arguments.empty())
        return usage_error("receive takes no arguments");
    // Attached to the receiver in the background, this answers its offers; the files go
    // where that one receives them, which its "Saved" lines show.
    if (!options.json && helper.joined())
        std::cout << fmt::format("Receiving through {} (pid {}, port {}): its offers are answered here. Press "
                                 "Ctrl-C to stop.",
                                 device_owner_command(helper.server_pid()), helper.server_pid(), helper.port())
                  << std::endl;
    else if (!options.json)
        std::cout << fmt::format("Receiving into {} (port {}). Press Ctrl-C to stop.", download_dir, helper.port())
                  << std::endl;
    std::vector<Event> pending;
    if (!options.json)
        show_upload_address(helper, options, pending);
    std::map<std::string, std::string> senders;  // session id → sender alias
    std::map<std::string, SessionTally> tallies;  // session id → what it saved
    FileBar bar;
    int outcome = exit_ok;
    for (;;) {
        std::optional<Event> event;
        const auto wake = next_to_handle(helper, pending, event);
        if (wake == Wake::interrupt)
            return outcome;
        if (wake == Wake::closed) {
            std::cerr << "tidewren: the helper stopped unexpectedly\n";
            return exit_error;
        }
        if (wake != Wake::event)
            continue;
        // The receiver's own events; what the device's other commands asked for is theirs.
        const bool own = event->as<ReceiveRequest>() || event->as<ReceiveRequestClosed>() ||
                         event->as<ReceiveFileDone>() || event->as<ReceiveEnd>() ||
                         event->as<ReceiveProgress>() || event->as<control::event::Error>();
        if (options.json && own)
            std::cout << event->line << std::endl;
        if (const auto* progress = event->as<ReceiveProgress>()) {
            if (!options.json)
                bar.update(*progress);
            continue;
        }
        if (own)
            bar.end(event->as<ReceiveFileDone>());
        if (const auto* request = event->as<ReceiveRequest>()) {
            const auto& session = request->session_id;
            // What the peer says of itself and its files is shown, never acted on by the terminal.
            const auto alias = terminal_safe(request->sender.alias);
            senders[session] = alias;
            std::string list;
            for (const auto& file : request->files) {
                list += fmt::format("  {}  ({})\n", terminal_safe(file.file_name), format_size(file.size));
                if (file.preview && !file.preview->empty())
                    list += preview_block(*file.preview);
            }
            // Trusted only with the proof the helper saw in this offer's handshake.
            const bool trusted = request->sender.trusted && request->sender.fingerprint;
            if (!options.json)
                std::cout << fmt::format("{} ({}{}) wants to send {} file(s), {}:\n{}", alias,
                                         terminal_safe(request->sender.ip), trusted ? ", trusted" : "",
                                         request->files.size(), format_size(request->total_size), list)
                          << std::flush;
            bool accept = options.yes;
            if (options.trusted && (trusted || options.trusted_only)) {
                accept = trusted;
                if (!options.json)
                    std::cout << (accept ? "Accepted: a trusted device." : "Declined: not a trusted device.")
                              << std::endl;
            } else if (!options.yes) {
                bool interrupted = false;
                const auto answer = ask(helper, *request, pending, interrupted);
                if (interrupted)
                    return outcome;
                if (!answer)
                    continue;  // the sender gave up; its closing event is pending
                accept = *answer;
            }
            helper.command(control::Cmd{.cmd = accept ? "accept" : "decline", .session_id = session});
            if (accept)
                tallies.insert_or_assign(session, SessionTally(*request));
            if (!options.json && !(options.trusted && (trusted || options.trusted_only)))
                std::cout << (accept ? "Accepted." : "Declined.") << std::endl;
            if (!accept && options.once)
                return exit_ok;
        } else if (const auto* closed = event->as<ReceiveRequestClosed>()) {
            if (!options.json)
                std::cout << fmt::format("{} gave up before an answer.", senders[closed->session_id]) << std::endl;
            if (options.once)
                return exit_ok;
        } else if (const auto* done = event->as<ReceiveFileDone>()) {
            if (const auto tally = tallies.find(done->session_id); tally != tallies.end() && done->path)
                tally->second.saved(done->file_name);
            if (options.json)
                continue;
            if (done->path)
                std::cout << "Saved " << terminal_safe(*done->path) << std::endl;
            else
                std::cout << "Failed " << terminal_safe(done->file_name) << ": "
                          << terminal_safe(done->error.value_or("")) << std::endl;
        } else if (const auto* end = event->as<ReceiveEnd>()) {
            const bool cancelled = end->reason == EndReason::cancelled;
            const auto failed = end->failed;
            const auto tally = tallies.extract(end->session_id);
            const auto summary =
                tally ? transfer_summary(tally.mapped().bytes(end->received),
                                         std::chrono::steady_clock::now() - tally.mapped().accepted_at)
                      : transfer_summary(0, {});
            if (!options.json)
                std::cout << fmt::format("Received {} file(s) from {}, {}, {} failed{}.", end->received,
                                         senders[end->session_id], summary, failed,
                                         cancelled ? "; the sender cancelled" : "")
                          << std::endl;
            if (cancelled || failed > 0)
                outcome = exit_error;
            if (options.once)
                return outcome;
            outcome = exit_ok;
        } else if (const auto* error = event->as<control::event::Error>()) {
            if (!options.json)
                std::cerr << "tidewren: " << error->message << "\n";
            return exit_error;
        }
    }
}

}  // namespace tidewren::cli
