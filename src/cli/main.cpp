// tidewren: the command-line front end. Starts a tidewren-helper of its own, speaks the
// control protocol with it, and shows what happens in words (or, with --json, as the
// helper's own events, one per line).

#include "cli/agent.hpp"
#include "cli/complete.hpp"
#include "cli/config.hpp"
#include "cli/device_server.hpp"
#include "cli/device_socket.hpp"
#include "cli/devices.hpp"
#include "cli/environment.hpp"
#include "cli/helper_session.hpp"
#include "cli/options.hpp"
#include "cli/receive.hpp"
#include "cli/send.hpp"
#include "cli/share.hpp"
#include "cli/status.hpp"
#include "cli/wait.hpp"
#include "control/service.hpp"
#include "tidewren/version.hpp"

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>
#include <variant>

namespace {

using namespace tidewren::cli;
using namespace std::chrono_literals;

// How often a command waiting for the device to be free tries again.
constexpr auto device_retry_interval = 500ms;

// The device's helper for this command: the one the device's receiver owns, reached
// through its socket, else one of this command's own. While another command holds the
// device's helper for itself (a send, say), this waits for it to finish: one device has
// one identity and one port on the network. Nothing, and the exit status in `status`,
// when there is none to be had.
std::optional<HelperSession> open_device(const Options& options, const tidewren::control::StartCmd& start,
                                         const std::string& socket, int& status) {
    bool told = false;
    for (;;) {
        if (auto joined = HelperSession::join(socket)) {
            if (options.command == "up") {
                std::cerr << fmt::format("tidewren: this device receives already (pid {})\n", joined->server_pid());
                status = exit_error;
                return std::nullopt;
            }
            // A receive beside a receiver in the background answers its offers.
            if (options.command == "receive") {
                // That helper was started without this PIN: it would let in whoever asks.
                if (options.pin) {
                    std::cerr << "tidewren: --pin: the receiver in the background (tidewren up) takes offers "
                                 "without a PIN; stop it to receive with one\n";
                    status = exit_error;
                    return std::nullopt;
                }
                if (const auto refusal = attach_receiver(*joined)) {
                    std::cerr << "tidewren: " << *refusal << "\n";
                    status = exit_error;
                    return std::nullopt;
                }
            }
            return joined;
        }
        auto own = HelperSession::open(options.helper.value_or(default_helper()), start);
        if (own)
            return std::move(*own);
        // The helper's refusal arrives as its text: another helper holds the data directory.
        if (own.error().message().find(tidewren::control::data_dir_in_use_text) == std::string::npos) {
            std::cerr << "tidewren: " << own.error() << "\n";
            status = exit_error;
            return std::nullopt;
        }
        if (!told && !options.json)
            std::cerr << "Waiting for another tidewren command of this device to finish (Ctrl-C gives up)..."
                      << std::endl;
        told = true;
        if (!HelperSession::pause(device_retry_interval)) {
            status = exit_cancelled;
            return std::nullopt;
        }
    }
}

// A receiver that stops while another command's send goes through its helper: that send
// is cancelled, and its command told why, before the helper goes.
void finish_relayed_send(HelperSession& helper, DeviceServer& device, const Options& options) {
    const auto sending = device.relayed_send();
    if (!sending)
        return;
    if (!options.json)
        std::cout << fmt::format("Cancelling the send of another command: {}.", *sending) << std::endl;
    device.end_relayed_send("the receiver of this device stopped, and its helper with it");
    next_event<tidewren::control::event::SendEnd>(helper, 15s);
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_options(argc, argv);
    if (auto* error = std::get_if<std::string>(&parsed))
        return usage_error(*error);
    auto options = std::get<Options>(std::move(parsed));
    if (options.help) {
        std::cout << usage_text;
        return exit_ok;
    }
    if (options.version) {
        std::cout << "tidewren " << tidewren::version << "\n";
        return exit_ok;
    }
    if (const auto error = command_error(options))
        return usage_error(*error);
    // The config file fills in what the command line leaves out, for every command.
    const auto config = load_config(options.config.value_or(default_config_file()), options.config.has_value());
    if (!config) {
        std::cerr << "tidewren: " << config.error() << "\n";
        return exit_error;
    }
    const auto settings = settings_in_force(options, *config, {default_alias(), default_download_dir()});
    if (options.command == "config")
        return run_config(options, *config, settings);
    options = apply_settings(std::move(options), settings);

    const tidewren::control::StartCmd start{
        .cmd = "start",
        .alias = options.alias.value_or(default_alias()),
        .device_model = device_model(),
        .device_type = "desktop",
        .data_dir = options.data_dir.value_or(default_data_dir()),
        .download_dir = options.download_dir.value_or(default_download_dir()),
        // This front end keeps the folders a peer sends, as it sends its own.
        .keep_folders = true,
        // The receiver shows each file's bar (the one in the background, to a receive attached).
        .receive_progress = options.command == "receive" || options.command == "up",
        // Only a receive protects its helper with a PIN; a send's PIN goes with its offer.
        .pin = options.command == "receive" ? options.pin : std::nullopt,
    };

    // In the background, SIGTERM is how the service manager stops it.
    HelperSession::catch_interrupts(/*terminate_too=*/options.command == "up");
    const auto socket = device_socket_path(start.data_dir);
    if (!socket) {
        std::cerr << "tidewren: " << socket.error() << "\n";
        return exit_error;
    }
    // The shells' completions ask a receiver that runs, and no one else.
    if (options.command == complete_peers_command) {
        auto joined = HelperSession::join(*socket);
        if (!joined)
            return exit_error;
        const int status = run_complete_peers(*joined);
        joined->stop();
        return status;
    }
    int status = exit_ok;
    auto helper = open_device(options, start, *socket, status);
    if (!helper)
        return status;

    // The receiver owns the device's helper: the device's other commands go through it (a
    // receive attached to the receiver in the background leaves that one's socket alone).
    std::unique_ptr<DeviceServer> device;
    if ((options.command == "receive" || options.command == "up") && !helper->joined()) {
        auto served = DeviceServer::open(*helper, *socket);
        if (served) {
            device = std::move(*served);
            helper->attach(device.get());
        } else if (options.command == "up") {
            // In the background the device's socket is the way in: without it, nothing to do.
            std::cerr << "tidewren: " << served.error() << "\n";
            helper->stop();
            return exit_error;
        } else {
            std::cerr << "tidewren: the device's other commands will start helpers of their own: "
                      << served.error() << "\n";
        }
    }
    if (options.command == "devices")
        status = run_devices(*helper, options);
    else if (options.command == "status")
        status = run_status(*helper, options);
    else if (options.command == "send")
        status = run_send(*helper, options);
    else if (options.command == "share")
        status = run_share(*helper, options);
    else if (options.command == "up")
        status = run_agent(*helper, *device, start.download_dir);
    else
        status = run_receive(*helper, options, start.download_dir);
    if (device)
        finish_relayed_send(*helper, *device, options);
    helper->attach(nullptr);
    device.reset();
    helper->stop();
    return status;
}
