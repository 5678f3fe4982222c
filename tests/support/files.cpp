/*
 * Writes reproducible pseudo-random files, where equal seed and size give equal bytes, and reads
 * whole files back unaltered.
 */
#include "support/files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace tidewren::test {

void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    while (size > 0) {
        for (auto& word : block)
            word = random();
        // The last block may be cut: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        const auto n = std::min<std::uint64_t>(size, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tidewren::test
