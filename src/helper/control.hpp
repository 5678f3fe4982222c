#pragma once

#include "control/service.hpp"

#include <span>
#include <string_view>

namespace tidewren::helper {

/// Runs the helper process with its command line (program name first) and returns the
/// exit status: parses --control-port, starts the runtime, listens on 127.0.0.1, prints
/// the readiness line, serves the one control connection with `starter`'s service and
/// shuts down in order.
int run_helper(std::span<const std::string_view> args, const control::ServiceStarter& starter);

}  // namespace tidewren::helper
