#pragma once
// The process's open-file limit.

#include <cstdint>

namespace tidewren::util {

/// Raises the soft open-file limit to the hard one, as far as the system allows, and
/// returns the soft limit now in force.
std::uint64_t raise_open_file_limit();

/// The soft open-file limit in force.
std::uint64_t open_file_limit();

}  // namespace tidewren::util
