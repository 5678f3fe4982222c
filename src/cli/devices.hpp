#pragma once
// "devices": the devices on the network and those remembered; "devices add" and
// "devices forget".

#include "cli/format.hpp"
#include "cli/helper_session.hpp"
#include "cli/options.hpp"

namespace tidewren::cli {

/// The "add_device" command for a device named by its address.
control::Cmd add_device_command(const DeviceAddress& address);

/// Runs "devices" (or "devices add", "devices forget") and returns the exit status.
int run_devices(HelperSession& helper, const Options& options);

}  // namespace tidewren::cli
