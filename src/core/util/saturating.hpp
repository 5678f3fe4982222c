#pragma once
// Sums of sizes that peers state: they stop at the largest value instead of wrapping.

#include <cstdint>
#include <limits>

namespace tidewren::util {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace tidewren::util
