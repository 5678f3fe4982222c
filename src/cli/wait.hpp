#pragma once
// Waiting on the helper: for its next event of a kind, for discovery to run a while, and
// for the device lists it answers with.

#include "cli/format.hpp"
#include "cli/helper_session.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace tidewren::cli {

/// How long the helper has to answer a command from what it holds.
inline constexpr std::chrono::seconds answer_patience{10};

/// Sees the events a wait passes over.
using EventWatch = std::function<void(const Event&)>;

/// Waits for the next event `wanted` accepts, showing others to `others`; nothing when the
/// helper closed, the time ran out, or Ctrl-C was pressed.
std::optional<Event> next_event_where(HelperSession& helper, const std::function<bool(const Event&)>& wanted,
                                      std::chrono::milliseconds patience, const EventWatch& others = {});

/// The next event that is one of `E...`, as next_event_where waits for it.
template <class... E>
std::optional<Event> next_event(HelperSession& helper, std::chrono::milliseconds patience,
                                const EventWatch& others = {}) {
    const auto wanted = [](const Event& event) { return ((event.as<E>() != nullptr) || ...); };
    return next_event_where(helper, wanted, patience, others);
}

/// Asks for the device list; nothing when the helper does not answer.
std::optional<std::vector<Peer>> list_devices(HelperSession& helper, const EventWatch& others = {});

/// Asks for the remembered devices: the "remembered" event, nothing when the helper does
/// not answer.
std::optional<Event> list_remembered(HelperSession& helper);

/// The next event a command's loop handles: the first of those kept in `pending` (while a
/// question was asked, say), else the helper's next one, waited for without a time limit.
/// Wake::event when `event` holds it; else why the wait ended.
Wake next_to_handle(HelperSession& helper, std::vector<Event>& pending, std::optional<Event>& event);

/// How a question on the terminal ended.
enum class Answer { yes, no, withdrawn, interrupted, closed };

/// Asks the user the yes/no question `prompt` (written to standard error) and reads a
/// line from standard input ("y", "Y", "yes" or "Yes" say yes; the end of the input says
/// no). What was typed before the question was on screen answers nothing: a "y" meant for
/// another question must not answer this one, so pending input is dropped before the
/// prompt is written, never after. Events that arrive meanwhile are kept in `pending`; one
/// that `withdrawn` accepts ends the question unanswered.
Answer ask_yes_no(HelperSession& helper, std::vector<Event>& pending, std::string_view prompt,
                  const std::function<bool(const Event&)>& withdrawn = {});

/// Lets discovery run for `duration`, other events shown to `others`; false on Ctrl-C.
bool settle(HelperSession& helper, std::chrono::milliseconds duration, const EventWatch& others = {});

}  // namespace tidewren::cli
