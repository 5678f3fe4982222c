#pragma once
// tidewren share FILE...: offers files to browsers through the helper's web share, with
// a PIN, until Ctrl-C.

#include "cli/helper_session.hpp"
#include "cli/options.hpp"

#include <optional>
#include <string>

namespace tidewren::cli {

int run_share(HelperSession& helper, const Options& options);

/// A PIN of `share_pin_digits` decimal digits from the system's random source; nothing
/// when that cannot be read.
std::optional<std::string> random_pin();

inline constexpr std::size_t share_pin_digits = 6;

}  // namespace tidewren::cli
