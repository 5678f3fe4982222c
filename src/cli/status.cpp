/*
 * Asks the helper for its status and prints the answer, either as the event's own JSON line or as
 * a table of labelled lines. The table adds whether the helper belongs to a running receiver or
 * was started for this command, which comes from the session and not from the event.
 */
#include "cli/status.hpp"

#include "cli/device_socket.hpp"
#include "cli/wait.hpp"

#include <fmt/format.h>

#include <iostream>

namespace tidewren::cli {

int run_status(HelperSession& helper, const Options& options) {
    helper.command(control::Cmd{.cmd = "status"});
    // A closed helper and Ctrl-C give nothing too, and end in the same error as ten seconds
    // without an answer.
    const auto answer = next_event<control::event::Status>(helper, answer_patience);
    if (!answer) {
        std::cerr << "tidewren: the helper did not report its status\n";
        return exit_error;
    }
    if (options.json) {
        std::cout << answer->line << "\n";
        return exit_ok;
    }
    // Not null, since the wait accepts no other kind of event.
    const auto& status = *answer->as<control::event::Status>();
    std::string addresses;
    for (const auto& ip : status.local_ips) {
        if (!addresses.empty())
            addresses += ", ";
        addresses += ip;
    }
    std::cout << "Alias:      " << status.alias << "\n"
              << "Port:       " << status.port << "\n"
              << "Addresses:  " << (addresses.empty() ? "none" : addresses) << "\n"
              << "Discovery:  "
              << (status.multicast_error ? fmt::format("unavailable: {}", *status.multicast_error)
                                         : std::string("running"))
              << "\n"
              << "Helper:     "
              << (helper.joined() ? fmt::format("the receiver's ({}, pid {})", device_owner_command(helper.server_pid()),
                                                helper.server_pid())
                                  : std::string("started for this command; no receiver runs for this device"))
              << "\n";
    return exit_ok;
}

}  // namespace tidewren::cli
