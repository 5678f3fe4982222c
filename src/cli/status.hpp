#pragma once
// "status": this device's name, port and addresses, and whether discovery runs.

#include "cli/helper_session.hpp"
#include "cli/options.hpp"

namespace tidewren::cli {

/// Runs "status" and returns the exit status.
int run_status(HelperSession& helper, const Options& options);

}  // namespace tidewren::cli
