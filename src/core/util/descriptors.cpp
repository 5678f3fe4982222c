#include "core/util/descriptors.hpp"

#include <sys/resource.h>

#include <limits>

namespace tidewren::util {

namespace {

// What an unlimited or unreadable limit counts as.
constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t soft_limit(const rlimit& limit) {
    return limit.rlim_cur == RLIM_INFINITY ? unlimited : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return unlimited;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Refused (a hard limit above what the kernel allows): the soft limit stays.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return soft_limit(limit);
}

std::uint64_t open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return unlimited;
    return soft_limit(limit);
}

}  // namespace tidewren::util
