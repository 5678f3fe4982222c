#pragma once
// Structured log events: one logger per target, the module path the event comes from
// (for example "tidewren::helper"). Nothing is attached by default, so log events reach
// no output unless a sink is added: TIDEWREN_LOG=<level> adds one on standard error,
// and tests add their own to capture log lines.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace tidewren::log {

/// The logger of `target`, created on first use with every sink added so far.
std::shared_ptr<spdlog::logger> get(std::string_view target);

/// Adds `sink` to every logger, existing and future.
void add_sink(const spdlog::sink_ptr& sink);
/// Removes a sink added with add_sink.
void remove_sink(const spdlog::sink_ptr& sink);

/// Sets the lowest level that is formatted and passed to the sinks (off by default).
void set_level(spdlog::level::level_enum level);

/// Reads TIDEWREN_LOG ("error", "warn", "info", "debug" or "trace"); when it names a
/// level, log events of that level and above are written to standard error.
/// Returns false when the variable holds something else (it is then ignored).
bool init_from_env();

/// The level name as the system writes it: ERROR, WARN, INFO, DEBUG, TRACE.
std::string_view level_name(spdlog::level::level_enum level);

}  // namespace tidewren::log
