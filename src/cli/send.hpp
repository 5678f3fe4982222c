#pragma once
// "send": find the peer (by name, or by its address), offer it the files, show the
// progress, and cancel on Ctrl-C.

#include "cli/helper_session.hpp"
#include "cli/options.hpp"

namespace tidewren::cli {

/// Runs "send" and returns the exit status.
int run_send(HelperSession& helper, const Options& options);

}  // namespace tidewren::cli
