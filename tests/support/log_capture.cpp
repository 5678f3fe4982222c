/*
 * Keeps log messages in memory through a sink that is registered for as long as a LogCapture
 * lives. Logging threads append under the sink's mutex and queries copy the lines under the same
 * mutex, so a test may query while others still log.
 */
#include "support/log_capture.hpp"

#include "core/log/log.hpp"

#include <spdlog/details/log_msg.h>

#include <algorithm>

namespace tidewren::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // The spdlog base class calls this with mutex_ already held, so taking the lock here would
    // deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line(log::level_name(msg.level));
        line += ' ';
        line.append(msg.logger_name.data(), msg.logger_name.size());
        line += ": ";
        line.append(msg.payload.data(), msg.payload.size());
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    log::add_sink(sink_);
    log::set_level(spdlog::level::trace);
}

// The level ends at off, whatever it was before the capture began.
LogCapture::~LogCapture() {
    log::set_level(spdlog::level::off);
    log::remove_sink(sink_);
}

std::vector<std::string> LogCapture::lines() const {
    return sink_->snapshot();
}

bool LogCapture::contains(std::string_view level, std::string_view target, std::string_view message) const {
    const std::string wanted = std::string(level) + " " + std::string(target) + ": " + std::string(message);
    const auto all = lines();
    return std::find(all.begin(), all.end(), wanted) != all.end();
}

std::size_t LogCapture::count_prefix(std::string_view prefix) const {
    const auto all = lines();
    // rfind with position 0 matches only at the start of a line.
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

}  // namespace tidewren::test
