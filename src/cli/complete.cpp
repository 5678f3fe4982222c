/*
 * Asks the helper for the devices it lists and those it remembers, and prints the aliases of both
 * once there is an answer to each. A std::set shared by the two passes sorts them and drops
 * duplicates.
 */
#include "cli/complete.hpp"

#include "cli/format.hpp"
#include "cli/options.hpp"
#include "cli/wait.hpp"

#include <algorithm>
#include <iostream>
#include <set>

namespace tidewren::cli {

int run_complete_peers(HelperSession& helper) {
    helper.command(control::Cmd{.cmd = "list_devices"});
    const auto devices = next_event<control::event::Devices>(helper, answer_patience);
    const auto remembered = list_remembered(helper);
    // Either answer missing fails the command before anything is printed.
    if (!devices || !remembered)
        return exit_error;
    std::set<std::string> aliases;
    auto keep = [&](const std::vector<Peer>& peers) {
        for (const auto& peer : peers) {
            const auto& alias = peer.device.alias;
            // Taken as unsigned so that UTF-8 bytes from 0x80 up do not count as control
            // characters.
            const bool printable = std::none_of(alias.begin(), alias.end(), [](unsigned char c) {
                return c < 0x20 || c == 0x7f;
            });
            if (!alias.empty() && printable)
                aliases.insert(alias);
        }
    };
    keep(peers_of(devices->as<control::event::Devices>()->devices));
    keep(peers_of(remembered->as<control::event::Remembered>()->devices));
    for (const auto& alias : aliases)
        std::cout << alias << "\n";
    return exit_ok;
}

}  // namespace tidewren::cli
