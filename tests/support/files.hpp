#pragma once
// Files for tests: large pseudo-random content, and reading a file back whole.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tidewren::test {

/// Writes `size` pseudo-random bytes (the same for the same `seed`) to `path`.
void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed = 1);

/// The whole content of `path` ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace tidewren::test
