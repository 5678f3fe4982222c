// tidewren-helper: the headless helper a front end starts and drives over its control
// connection.

#include "core/log/log.hpp"
#include "core/util/descriptors.hpp"
#include "helper/args.hpp"
#include "helper/control.hpp"
#include "service/service.hpp"
#include "tidewren/version.hpp"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // Two malloc arenas, not one per thread: the two loops and the file pool's threads
    // would each get an arena of their own, each holding its freed memory resident (about
    // 3 MiB of a receiving helper); small allocations are served by each thread's cache.
    // Before any thread starts.
    mallopt(M_ARENA_MAX, 2);
    const std::vector<std::string_view> args(argv, argv + argc);
    if (const auto info = tidewren::helper::parse_info_option(args)) {
        if (*info == tidewren::helper::InfoOption::version)
            std::printf("tidewren-helper %s\n", tidewren::version);
        else
            std::printf("%sA front end starts it and drives it over the control connection; "
                        "see tidewren-helper(1).\n",
                        tidewren::helper::usage_line);
        return 0;
    }
    // A front end that stops reading the helper's output (standard output, or the log on
    // standard error) must not end it: a write there fails, and the helper goes on.
    std::signal(SIGPIPE, SIG_IGN);
    tidewren::log::init_from_env();
    // Every peer connection and every file being received takes a descriptor.
    tidewren::util::raise_open_file_limit();
    return tidewren::helper::run_helper(args, tidewren::service::start_service);
}
