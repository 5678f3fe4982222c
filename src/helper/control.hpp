#pragma once

#include "control/service.hpp"

#include <span>
#include <string_view>

namespace tidewren::helper {

/// Runs the helper process with its command line (program name first) and returns the
/// exit status: parses --control-port or --control-fd and starts the runtime. With a port
/// it listens on 127.0.0.1, prints the readiness line and serves the first connection of
/// a process of its own user; with a descriptor, that connected stream socket is the
/// control connection. Either is served with `starter`'s service and shut down in order.
int run_helper(std::span<const std::string_view> args, const control::ServiceStarter& starter);

}  // namespace tidewren::helper
