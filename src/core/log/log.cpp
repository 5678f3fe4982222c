/*
 * Hands out named loggers that share one fan-out sink and one level, both held in a process-wide
 * registry. A new logger takes the stored level, and set_level() updates that level along with the
 * existing loggers, so either may come first. init_from_env() builds on the same functions to
 * attach standard error output.
 */
#include "core/log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace tidewren::log {

namespace {

// Every logger writes into this one fan-out sink, so adding a sink reaches all of them.
struct Registry {
    // Guards `loggers` and `level`. The fan-out sink locks itself, so adding or removing sinks
    // does not take this mutex.
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    spdlog::level::level_enum level = spdlog::level::off;
};

// Built on the first call, which C++ makes thread-safe, so loggers can be requested even during
// static initialisation.
Registry& registry() {
    static Registry instance;
    return instance;
}

class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const auto name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

// Critical and err share one name; `off` falls to the default.
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::trace: return "TRACE";
    default: return "OFF";
    }
}

// Lookup and insertion happen under one lock, so threads racing for a new target receive the same
// logger.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end())
        return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.fan_out);
    // Without this the logger would start at spdlog's own default level, info.
    logger->set_level(r.level);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

void add_sink(const spdlog::sink_ptr& sink) {
    registry().fan_out->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
    registry().fan_out->remove_sink(sink);
}

void set_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [name, logger] : r.loggers)
        logger->set_level(level);
}

// An unset or empty variable counts as success and changes nothing. Names match exactly, so "INFO"
// is rejected. Each successful call adds another sink, so a second one would print every event
// twice.
bool init_from_env() {
    const char* value = std::getenv("TIDEWREN_LOG");
    if (value == nullptr || *value == '\0')
        return true;
    static const std::map<std::string, spdlog::level::level_enum, std::less<>> levels{
        {"error", spdlog::level::err}, {"warn", spdlog::level::warn}, {"info", spdlog::level::info},
        {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
    };
    const auto it = levels.find(std::string_view(value));
    if (it == levels.end())
        return false;
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is registered before the pattern is set, because set_pattern compiles the pattern
    // with the flags known then. `%*` then prints level_name's text, as in "WARN tidewren::helper:
    // message".
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%e %* %n: %v");
    sink->set_formatter(std::move(formatter));
    add_sink(sink);
    set_level(it->second);
    return true;
}

}  // namespace tidewren::log
