// tidewren-helper: the headless helper a front end starts and drives over its control
// connection.

#include "core/log/log.hpp"
#include "helper/control.hpp"

#include <string_view>
#include <vector>

namespace {

// The service is not part of this build yet: a valid "start" is answered with an
// "error" event and the process exits 1.
boost::asio::awaitable<tidewren::helper::StartResult> start_service(const tidewren::helper::StartCmd&,
                                                                     tidewren::helper::ServiceContext) {
    co_return tidewren::helper::StartFailure{"service not available"};
}

}  // namespace

int main(int argc, char** argv) {
    tidewren::log::init_from_env();
    const std::vector<std::string_view> args(argv, argv + argc);
    return tidewren::helper::run_helper(args, start_service);
}
