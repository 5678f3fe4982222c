#pragma once
// Captures the log events of every target while alive, as "LEVEL target: message".

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every line captured so far.
    std::vector<std::string> lines() const;
    /// True when a captured line equals "LEVEL target: message".
    bool contains(std::string_view level, std::string_view target, std::string_view message) const;
    /// How many captured lines start with `prefix`.
    std::size_t count_prefix(std::string_view prefix) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tidewren::test
