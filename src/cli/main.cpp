// tidewren: the command-line front end. Starts a tidewren-helper of its own, speaks the
// control protocol with it, and shows what happens in words (or, with --json, as the
// helper's own events, one per line).

#include "cli/devices.hpp"
#include "cli/environment.hpp"
#include "cli/helper_session.hpp"
#include "cli/options.hpp"
#include "cli/receive.hpp"
#include "cli/send.hpp"
#include "cli/status.hpp"

#include <iostream>
#include <string>
#include <variant>

int main(int argc, char** argv) {
    using namespace tidewren::cli;
    auto parsed = parse_options(argc, argv);
    if (auto* error = std::get_if<std::string>(&parsed))
        return usage_error(*error);
    const auto options = std::get<Options>(std::move(parsed));
    if (options.help) {
        std::cout << usage_text;
        return exit_ok;
    }
    if (const auto error = command_error(options))
        return usage_error(*error);

    const tidewren::control::StartCmd start{
        .cmd = "start",
        .alias = options.alias.value_or(default_alias()),
        .device_model = device_model(),
        .device_type = "desktop",
        .data_dir = options.data_dir.value_or(default_data_dir()),
        .download_dir = options.download_dir.value_or(default_download_dir()),
    };

    HelperSession::catch_interrupts();
    auto helper = HelperSession::open(options.helper.value_or(default_helper()), start);
    if (!helper) {
        std::cerr << "tidewren: " << helper.error() << "\n";
        return exit_error;
    }
    int status = exit_ok;
    if (options.command == "devices")
        status = run_devices(*helper, options);
    else if (options.command == "status")
        status = run_status(*helper, options);
    else if (options.command == "send")
        status = run_send(*helper, options);
    else
        status = run_receive(*helper, options, start.download_dir);
    helper->stop();
    return status;
}
