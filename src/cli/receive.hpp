#pragma once
// "receive": show each incoming request, accept it (asking first unless --yes), and
// report the files saved.

#include "cli/helper_session.hpp"
#include "cli/options.hpp"

#include <string>

namespace tidewren::cli {

/// Runs "receive" into `download_dir` and returns the exit status.
int run_receive(HelperSession& helper, const Options& options, const std::string& download_dir);

}  // namespace tidewren::cli
