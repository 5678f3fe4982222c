#pragma once
// `tidewren up`: the device's receiver in the background, as a service of the user's
// service manager. It owns the device's helper and serves the device's other commands
// like `tidewren receive`, without a terminal: offers from trusted devices are accepted,
// the others wait for a `tidewren receive` that attaches to it and answers them, and are
// declined when nobody has answered in time. What happens is logged on standard error,
// one line each; a desktop session is notified of offers waiting and files received.

#include "cli/device_server.hpp"
#include "cli/helper_session.hpp"
#include "cli/options.hpp"

#include <optional>
#include <string>

namespace tidewren::cli {

/// Runs until SIGTERM or SIGINT (exit_ok) or until the helper fails (exit_error).
int run_agent(HelperSession& helper, DeviceServer& device, const std::string& download_dir);

/// Attaches `receiver`, a `tidewren receive` that joined the device's helper, to the
/// receiving of the command that owns it. Why not, when it may not.
std::optional<std::string> attach_receiver(HelperSession& receiver);

}  // namespace tidewren::cli
