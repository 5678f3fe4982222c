/*
 * Takes a send from its arguments to its exit status in three stages: the paths and the text are
 * checked, the peer is looked for, and one "send" command goes to the helper, whose events are
 * then followed until the transfer ends. The search asks for the device list again and again,
 * while a callback picks up the answer to a device added by address. The last stage feeds the
 * progress bar, or passes the event lines on in JSON mode, and turns an interrupt into a cancel
 * request whose outcome it still waits for.
 */
#include "cli/send.hpp"

#include "cli/devices.hpp"
#include "cli/environment.hpp"
#include "cli/format.hpp"
#include "cli/progress.hpp"
#include "cli/send_paths.hpp"
#include "cli/wait.hpp"
#include "core/util/utf8.hpp"

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tidewren::cli {

namespace {

using control::event::DeviceAddFailed;
using control::event::DeviceAdded;
using control::event::SendEnd;
using control::event::SendProgress;
using control::event::SendStatus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds default_peer_wait{10};
// How often the device list is asked for while looking for a peer.
constexpr auto peer_poll_interval = 500ms;
// How long a cancelled transfer has to report its end.
constexpr auto cancel_patience = 15s;

// The text of --text: as given, or all of standard input for "-". Why it cannot be sent,
// if it cannot.
std::optional<std::string> read_text(const std::string& given, std::string& text) {
    // `text` may hold a partial or unusable text when a reason is returned; the caller must then
    // drop it, as run_send does by returning.
    text = given;
    if (given == "-") {
        text.clear();
        char buffer[4096];
        for (;;) {
            const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // A read broken off by a signal before any byte came is tried again, not reported as a
            // failure.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fmt::format("reading the text from standard input failed: {}", std::strerror(errno));
            if (n == 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
            // An endless input stops here instead of filling memory: the text is at most one
            // buffer over the limit, and the size check below then refuses it. A text of exactly
            // the limit passes.
            if (text.size() > control::max_send_text_bytes)
                break;
        }
    }
    if (text.empty())
        return given == "-" ? "standard input held no text" : "the text is empty";
    if (text.size() > control::max_send_text_bytes)
        return fmt::format("the text is longer than {} bytes; send it as a file", control::max_send_text_bytes);
    // Checked on the whole text, not on each read: a character split between two 4096-byte reads
    // is complete again by now.
    if (!util::is_valid_utf8(text))
        return "the text is not UTF-8; send it as a file";
    return std::nullopt;
}
}  // namespace

int run_send(HelperSession& helper, const Options& options) {
    // With --text the peer alone is enough: one argument passes with it and is a usage error
    // without it. Past this point the first argument exists, which front() and begin() + 1 below
    // rely on.
    if (options.arguments.empty() || (options.arguments.size() < 2 && !options.text))
        return usage_error("send needs a peer and at least one path");
    const auto& name = options.arguments.front();
    // Every path is checked before anything is offered: the receiver never sees an offer
    // that cannot be kept.
    const auto offer = send_paths({options.arguments.begin() + 1, options.arguments.end()});
    // All problems are printed before giving up, so one run shows everything that has to be put
    // right. Notes, further down, do not stop the send.
    for (const auto& problem : offer.problems)
        std::cerr << "tidewren: " << problem << "\n";
    if (!offer.problems.empty()) {
        std::cerr << "tidewren: nothing was sent\n";
        return exit_error;
    }
    for (const auto& note : offer.notes)
        std::cerr << "tidewren: " << note << "\n";
    std::optional<std::string> text;
    if (options.text) {
        text.emplace();
        if (const auto problem = read_text(*options.text, *text)) {
            std::cerr << "tidewren: " << *problem << "\n";
            std::cerr << "tidewren: nothing was sent\n";
            return exit_error;
        }
    }
    // The paths left nothing to offer, though without a problem being reported. A text alone still
    // goes on.
    if (offer.paths.empty() && !text) {
        std::cerr << "tidewren: nothing was sent\n";
        return exit_error;
    }

    // Look for the peer until it appears or the wait is over. A name that can only be an
    // address is added at once; a single word is first looked for as an alias, then
    // tried as a host name.
    const auto address = parse_device_address(name);
    // Set once the add command is issued, so that it goes out at most once. `added` and
    // `add_error` hold its answer, which comes later as an event.
    bool adding = false;
    std::optional<Peer> added;
    std::optional<std::string> add_error;
    // Handed to both list_devices and settle, so the answer can be noted during either call. The
    // device goes through peers_of to take the same form as the listed ones.
    const EventWatch watch_add = [&](const Event& event) {
        if (const auto* done = event.as<DeviceAdded>())
            added = peers_of(std::vector<control::event::Device>{done->device}).front();
        else if (const auto* failed = event.as<DeviceAddFailed>())
            add_error = terminal_safe(failed->error);
    };
    // Dereferences `address`, so callers test it first.
    const auto add = [&] {
        helper.command(add_device_command(*address));
        adding = true;
    };
    if (address && address->only_address)
        add();
    const auto patience = options.wait.value_or(default_peer_wait);
    // Fixed once for the whole search. With a wait of 0 the list is still asked for and matched
    // once, because the deadline is tested only after the match.
    const auto deadline = Clock::now() + patience;
    std::optional<Peer> peer;
    // Left by `break` only with `peer` set; the code after the loop dereferences it unchecked.
    for (;;) {
        const auto peers = list_devices(helper, watch_add);
        // No list at all means the helper gave no answer; an empty list is an ordinary result and
        // the search goes on.
        if (!peers) {
            std::cerr << "tidewren: the helper stopped answering\n";
            return exit_error;
        }
        if (added) {
            peer = added;
            break;
        }
        // Such a name skips both the alias match and the deadline below: the answer to the add
        // decides.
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
        // Matched before the deadline is tested, so a device that shows up in the last round still
        // counts.
        const auto match = match_peer(*peers, name);
        if (match.kind == PeerMatch::Kind::found) {
            peer = match.peers.front();
            break;
        }
        // Ends the search at once, without using up the rest of the wait.
        if (match.kind == PeerMatch::Kind::ambiguous) {
            std::cerr << "tidewren: \"" << name << "\" could mean several devices:\n" << device_table(match.peers);
            std::cerr << "Name one by a longer fingerprint.\n";
            return exit_error;
        }
        // Reached only when the list held no match, so a known alias wins before any host name is
        // tried.
        if (address && !adding)
            add();
        // An add still unanswered holds the search open past the deadline. With a wait of 10 s and
        // an add that fails after 12 s, the message comes after the 12 s and includes the reason.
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

    // The names go only with a folder: a file alone is offered under its last name anyway.
    auto send = control::Cmd{.cmd = "send", .fingerprint = peer->device.fingerprint, .paths = offer.paths};
    if (offer.folders)
        send.names = offer.names;
    send.text = text;
    send.pin = options.pin;
    helper.command(send);
    // The trailing comma belongs to the sentence built below: "Sending 2 file(s), 1.5 MiB, to
    // ...".
    const auto files = fmt::format("{} file(s), {},", offer.paths.size(), format_size(offer.bytes));
    const auto what = !text                 ? files
                      : offer.paths.empty() ? fmt::format("a text ({} bytes)", text->size())
                                            : fmt::format("{} and a text ({} bytes)", files, text->size());
    // The summary's time runs from the offer: the receiver's decision is part of it.
    const auto offered_at = Clock::now();
    const auto bytes = offer.bytes + (text ? text->size() : 0);
    if (!options.json)
        std::cout << fmt::format("Sending {} to {} ({})...", what, peer->device.alias,
                                 short_fingerprint(peer->device.fingerprint))
                  << "\n"
                  << fmt::format("Waiting for {} to accept…", peer->device.alias) << std::endl;

    // In JSON mode the bar is never updated, so its finish() calls below write nothing.
    ProgressBar view(/*plain_lines=*/true);
    std::optional<Clock::time_point> cancelled_at;
    // The helper said why the transfer is in trouble (an "error" event).
    bool told_why = false;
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
        // Only the first interrupt sends the cancel; later ones are ignored. The loop goes on
        // because the end event still has to tell how many files were sent, or that the transfer
        // was complete after all.
        if (wake == Wake::interrupt) {
            if (!cancelled_at) {
                helper.command(control::Cmd{.cmd = "cancel_send"});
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
        // A wake without an event, such as a timeout, just starts the next round.
        if (wake != Wake::event)
            continue;
        if (const auto* progress = event->as<SendProgress>()) {
            if (options.json)
                std::cout << event->line << std::endl;
            else
                view.update(Progress{progress->bytes_done, progress->bytes_total, progress->files_done,
                                     progress->files_total});
        } else if (const auto* end = event->as<SendEnd>()) {
            // A transfer sent whole shows its bar full.
            auto full = view.last_shown();
            // The last progress event may fall short of the total: 90 of 100 bytes and 2 of 3
            // files are redrawn as 100 of 100 and 3 of 3. `full` is a copy, so the bar's own
            // record stays as it was, and other endings leave the bar where it stood.
            if (full && end->status == SendStatus::sent) {
                full->bytes_done = full->bytes_total;
                full->files_done = full->files_total;
            }
            view.finish(end->status == SendStatus::sent ? full : std::nullopt);
            const auto sent = end->files_sent;
            if (options.json)
                std::cout << event->line << std::endl;
            if (end->status == SendStatus::sent) {
                if (!options.json)
                    std::cout << fmt::format("Sent {} file(s) to {}, {}.", sent, peer->device.alias,
                                             transfer_summary(bytes, Clock::now() - offered_at))
                              << std::endl;
                return exit_ok;
            }
            if (end->status == SendStatus::declined) {
                if (!options.json)
                    std::cout << peer->device.alias << " declined." << std::endl;
                return exit_declined;
            }
            // The receiver is named as the one who cancelled only if no interrupt was handled here
            // and no error event came before. The exit status is the same in both cases.
            if (end->status == SendStatus::cancelled) {
                // Not cancelled here: the receiver's user stopped it.
                if (!options.json)
                    std::cout << (cancelled_at || told_why ? fmt::format("Cancelled after {} file(s).", sent)
                                               : fmt::format("{} cancelled the transfer after {} file(s).",
                                                             peer->device.alias, sent))
                              << std::endl;
                return exit_cancelled;
            }
            // Any other status is a failure. Its text goes to standard error in JSON mode too,
            // beside the event line already written to standard output.
            std::cerr << "tidewren: " << terminal_safe(end->error.value_or("")) << "\n";
            // The helper's own text for a receiver that wants a PIN it was not given.
            if (end->error == "PIN protected receivers are not supported yet")
                std::cerr << fmt::format("tidewren: {} asks for a PIN: send again with --pin PIN\n",
                                         terminal_safe(peer->device.alias));
            return exit_error;
        } else if (const auto* error = event->as<control::event::Error>()) {
            // Ends the bar's line first, so the message starts on its own. An error event does not
            // end the loop: the exit status still comes from the end event or from the helper
            // closing.
            view.finish();
            std::cerr << "tidewren: " << error->message << "\n";
            told_why = true;
        }
    }
}

}  // namespace tidewren::cli
