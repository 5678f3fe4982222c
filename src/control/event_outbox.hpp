#pragma once

#include "control/events.hpp"
#include "core/runtime/notify.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tidewren::control {

/// The process-wide queue of events for the front end. Any task may emit; only the
/// control writer takes lines out, in the order the pushes took the lock. The lock is
/// held for one push or one pop, never while writing to the socket, so emitters never
/// wait for a slow front end (the queue grows instead).
class EventOutbox {
public:
    /// Serialises `event`, queues it and wakes the writer. Never blocks on the network.
    void emit(const ControlEvent& event);

    /// Queues one serialised event (without line terminator) and wakes the writer.
    void push(std::string line);

    /// Takes the oldest queued line.
    std::optional<std::string> pop();

    /// Drops every queued line.
    void clear();

    /// Fires whenever a line was queued; a wake-up with no waiter is kept.
    const runtime::Notify& signal() const { return signal_; }

private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
    runtime::Notify signal_;
};

}  // namespace tidewren::control
