// tidewren-helper: the headless helper a front end starts and drives over its control
// connection.

#include "core/log/log.hpp"
#include "core/util/descriptors.hpp"
#include "helper/control.hpp"
#include "service/service.hpp"

#include <csignal>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // A front end that stops reading the helper's output (standard output, or the log on
    // standard error) must not end it: a write there fails, and the helper goes on.
    std::signal(SIGPIPE, SIG_IGN);
    tidewren::log::init_from_env();
    // Every peer connection and every file being received takes a descriptor.
    tidewren::util::raise_open_file_limit();
    const std::vector<std::string_view> args(argv, argv + argc);
    return tidewren::helper::run_helper(args, tidewren::service::start_service);
}
