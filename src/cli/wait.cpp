/*
 * Holds the waits that the commands share, all built on HelperSession::wait. next_event_where and
 * settle run against a deadline and show passing events to a watcher, while ask_yes_no stores them
 * in the caller's `pending`. next_to_handle later takes them from there, so a command that asks
 * questions must use the same vector for both.
 */
#include "cli/wait.hpp"

#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace tidewren::cli {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::optional<Event> next_event_where(HelperSession& helper, const std::function<bool(const Event&)>& wanted,
                                      std::chrono::milliseconds patience, const EventWatch& others) {
    // Fixed once, so that passing events do not prolong the wait: with 10 seconds of patience and
    // an event after 4, the next wait gets 6.
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        std::optional<Event> event;
        const auto wake = helper.wait(event, left);
        if (wake != Wake::event)
            return std::nullopt;
        if (wanted(*event))
            return event;
        if (others)
            others(*event);
    }
}

std::optional<std::vector<Peer>> list_devices(HelperSession& helper, const EventWatch& others) {
    helper.command(control::Cmd{.cmd = "list_devices"});
    const auto devices = next_event<control::event::Devices>(helper, answer_patience, others);
    if (!devices)
        return std::nullopt;
    return peers_of(devices->as<control::event::Devices>()->devices);
}

std::optional<Event> list_remembered(HelperSession& helper) {
    helper.command(control::Cmd{.cmd = "list_remembered"});
    return next_event<control::event::Remembered>(helper, answer_patience);
}

Wake next_to_handle(HelperSession& helper, std::vector<Event>& pending, std::optional<Event>& event) {
    using namespace std::chrono_literals;
    if (pending.empty())
        return helper.wait(event, 24h);
    // Oldest first, so events are handled in the order they arrived.
    event = std::move(pending.front());
    pending.erase(pending.begin());
    return Wake::event;
}

Answer ask_yes_no(HelperSession& helper, std::vector<Event>& pending, std::string_view prompt,
                  const std::function<bool(const Event&)>& withdrawn) {
    // Only a terminal is flushed; an answer piped in beforehand stays and counts.
    if (::isatty(STDIN_FILENO))
        ::tcflush(STDIN_FILENO, TCIFLUSH);
    std::cerr << prompt << std::flush;
    using namespace std::chrono_literals;
    std::string answer;
    for (;;) {
        std::optional<Event> event;
        const auto wake = helper.wait(event, 24h, true);
        if (wake == Wake::interrupt)
            return Answer::interrupted;
        if (wake == Wake::closed)
            return Answer::closed;
        if (wake == Wake::event) {
            // Judged before the event is moved away. An event that withdraws the question is kept
            // as well, so the caller's loop still handles it.
            const bool gone = withdrawn && withdrawn(*event);
            pending.push_back(std::move(*event));
            if (gone)
                return Answer::withdrawn;
            continue;
        }
        if (wake != Wake::input)
            continue;
        char c = 0;
        // One byte at a time, so nothing after the newline is taken and piped input can answer the
        // next question too.
        const auto n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            return Answer::no;  // nobody to answer
        if (c != '\n') {
            answer += c;
            continue;
        }
        // The whole line must match: "YES", "y " and an empty line all mean no.
        return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" ? Answer::yes : Answer::no;
    }
}

bool settle(HelperSession& helper, std::chrono::milliseconds duration, const EventWatch& others) {
    const auto deadline = Clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return true;
        std::optional<Event> event;
        const auto wake = helper.wait(event, left);
        if (wake == Wake::interrupt)
            return false;
        // A closed helper ends the wait early but is not reported as Ctrl-C.
        if (wake == Wake::closed)
            return true;
        if (wake == Wake::event && others)
            others(*event);
    }
}

}  // namespace tidewren::cli
