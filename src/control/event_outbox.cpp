/*
 * Serialises each event before taking the lock, so the mutex covers only the queue's own push, pop
 * and clear.
 */
#include "control/event_outbox.hpp"

namespace tidewren::control {

void EventOutbox::emit(const ControlEvent& event) {
    push(to_json(event));
}

void EventOutbox::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // The line is queued by now, so a woken writer can take it.
    signal_.notify();
}

std::optional<std::string> EventOutbox::pop() {
    std::lock_guard lock(mutex_);
    if (lines_.empty())
        return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void EventOutbox::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace tidewren::control
