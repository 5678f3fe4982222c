#pragma once
// "complete-peers", the shell completions' question: the aliases of the devices the
// device's receiver knows. Asked only of a receiver (or agent) that runs already: it never
// starts a helper of its own, and says nothing when none runs.

#include "cli/helper_session.hpp"

#include <string_view>

namespace tidewren::cli {

/// The command's name; the usage text does not show it.
inline constexpr std::string_view complete_peers_command = "complete-peers";

/// Writes the aliases of the devices `helper` lists and remembers, each once, one a line,
/// sorted; an alias no shell word can hold (a control character in it) is left out.
int run_complete_peers(HelperSession& helper);

}  // namespace tidewren::cli
