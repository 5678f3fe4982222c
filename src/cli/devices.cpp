/*
 * Runs the "devices" commands by exchanging commands and events with the helper: a listing when no
 * subcommand is given, otherwise adding, forgetting, trusting or untrusting one device.
 * run_devices picks the branch; a branch sends a control::Cmd, waits a limited time for the event
 * that answers it, and prints either a sentence or, in JSON mode, the event's own line.
 * Subcommands that pick a known device first ask the helper for its list, turn it into Peers and
 * let match_peer choose, so the command sent carries a fingerprint and not the typed name. The
 * lists live in the helper; nothing is kept here between calls.
 */
#include "cli/devices.hpp"

#include "cli/wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

namespace tidewren::cli {

namespace {

using namespace std::chrono_literals;
namespace event = control::event;

// How long a plain listing lets settle run before it asks for the devices, unless options.wait is
// set.
constexpr std::chrono::seconds default_devices_wait{3};
// How long the answer to "add_device" may take: the helper gives up after a few seconds.
constexpr auto add_patience = 60s;
// How long "devices trust" looks for the device on the network, and how often.
constexpr std::chrono::seconds default_trust_wait{10};
constexpr auto trust_poll_interval = 500ms;

// The address is parsed before anything is sent, so a typing mistake ends as a usage error without
// involving the helper. It is the second argument, after "add"; at(1) throws when there is none,
// so the argument count has to be settled before this is called.
int run_devices_add(HelperSession& helper, const Options& options) {
    const auto& text = options.arguments.at(1);
    const auto address = parse_device_address(text);
    if (!address)
        return usage_error(fmt::format("\"{}\" is no address: give HOST, HOST:PORT or [IPv6]:PORT", text));
    helper.command(add_device_command(*address));
    // Both outcomes are named here, so a refusal ends the wait as soon as it arrives instead of
    // after the full 60 s.
    const auto answer = next_event<event::DeviceAdded, event::DeviceAddFailed>(helper, add_patience);
    if (!answer) {
        std::cerr << "tidewren: the helper did not answer\n";
        return exit_error;
    }
    // Printed before the outcome is looked at: a failed add also gives its JSON line on standard
    // output, besides the message on standard error and exit_error.
    if (options.json)
        std::cout << answer->line << "\n";
    if (const auto* failed = answer->as<event::DeviceAddFailed>()) {
        std::cerr << fmt::format("tidewren: could not add {}: {}\n", text, terminal_safe(failed->error));
        return exit_error;
    }
    // The one device goes through peers_of so that its alias is terminal_safe before it is
    // printed. The result is a copy, because the temporary vector is gone at the end of this
    // statement and a reference into it would dangle.
    const auto device = peers_of(std::vector<event::Device>{answer->as<event::DeviceAdded>()->device}).front().device;
    if (!options.json)
        std::cout << fmt::format("Added {} ({}) at {}; it is remembered.\n", device.alias,
                                 short_fingerprint(device.fingerprint), format_address(device.host, device.port));
    return exit_ok;
}

// Picks one remembered device by alias, fingerprint or address, then has the helper forget it by
// fingerprint. Nothing is sent unless exactly one device matches.
int run_devices_forget(HelperSession& helper, const Options& options) {
    const auto& name = options.arguments.at(1);
    const auto listed = list_remembered(helper);
    if (!listed) {
        std::cerr << "tidewren: the helper did not list the remembered devices\n";
        return exit_error;
    }
    const auto remembered = peers_of(listed->as<event::Remembered>()->devices);
    auto match = match_peer(remembered, name);
    if (match.kind == PeerMatch::Kind::none) {
        // Also by the address it was added at.
        if (const auto address = parse_device_address(name)) {
            // A name without a port matches the host at any port. With "nas" remembered at ports
            // 1000 and 2000, "nas" gives two candidates, while "nas:1000" gives one. The host has
            // to be equal character for character.
            for (const auto& peer : remembered)
                if (peer.device.host == address->host && (!address->port || *address->port == peer.device.port))
                    match.peers.push_back(peer);
            // The candidates were collected here and not by match_peer, so the kind has to be
            // worked out again from their number; otherwise it would stay none.
            match.kind = match.peers.empty()      ? PeerMatch::Kind::none
                         : match.peers.size() == 1 ? PeerMatch::Kind::found
                                                   : PeerMatch::Kind::ambiguous;
        }
    }
    if (match.kind != PeerMatch::Kind::found) {
        std::cerr << fmt::format("tidewren: {} remembered device \"{}\"",
                                 match.kind == PeerMatch::Kind::none ? "no" : "more than one", name);
        // When nothing matched, the whole list is shown to choose from; when several did, only
        // those candidates.
        std::cerr << (remembered.empty() ? " (none are remembered)\n"
                                         : "; remembered:\n" + device_table(match.kind == PeerMatch::Kind::none
                                                                                 ? remembered
                                                                                 : match.peers));
        return exit_error;
    }
    // Refers into match, which has to outlive every use below. The alias is already terminal_safe
    // from peers_of.
    const auto& device = match.peers.front().device;
    helper.command(control::Cmd{.cmd = "forget_device", .fingerprint = device.fingerprint});
    const auto forgotten = next_event<event::DeviceForgotten>(helper, answer_patience);
    if (!forgotten) {
        std::cerr << "tidewren: the helper did not answer\n";
        return exit_error;
    }
    if (options.json)
        std::cout << forgotten->line << "\n";
    else
        std::cout << fmt::format("Forgot {} ({}) at {}.\n", device.alias, short_fingerprint(device.fingerprint),
                                 format_address(device.host, device.port));
    return exit_ok;
}

// The devices trusted now, as the helper keeps them; nothing when it does not answer.
std::optional<std::vector<control::event::TrustedDevice>> list_trusted(HelperSession& helper) {
    helper.command(control::Cmd{.cmd = "list_trusted"});
    const auto trusted = next_event<event::Trusted>(helper, answer_patience);
    if (!trusted)
        return std::nullopt;
    return trusted->as<event::Trusted>()->devices;
}

// Waits for the named device to show up, then asks the helper to trust its fingerprint. Listing,
// matching and the deadline check come in that order, so even a wait of zero looks once.
int run_devices_trust(HelperSession& helper, const Options& options) {
    const auto& name = options.arguments.at(1);
    // Only a device on the network now can show the certificate that proves who it is.
    const auto deadline = std::chrono::steady_clock::now() + options.wait.value_or(default_trust_wait);
    PeerMatch match;
    std::vector<Peer> peers;
    // Leaves match and peers as the last listing had them, for the messages below. With the
    // default 10 s and a pause of 500 ms, a name that stays unknown is looked up about 20 times; a
    // helper that does not answer ends the command at once, without another try.
    for (;;) {
        auto listed = list_devices(helper);
        if (!listed) {
            std::cerr << "tidewren: the helper did not list the devices\n";
            return exit_error;
        }
        peers = std::move(*listed);
        match = match_peer(peers, name);
        // Only a name that matches nothing is worth waiting for. An ambiguous one ends the loop
        // too and is reported with its candidates.
        if (match.kind != PeerMatch::Kind::none || std::chrono::steady_clock::now() >= deadline)
            break;
        if (!settle(helper, trust_poll_interval))
            return exit_cancelled;
    }
    if (match.kind != PeerMatch::Kind::found) {
        std::cerr << fmt::format("tidewren: {} device \"{}\" on the network",
                                 match.kind == PeerMatch::Kind::none ? "no" : "more than one", name);
        std::cerr << (peers.empty() ? " (no devices found at all)\n"
                                    : "; devices seen:\n" + device_table(match.kind == PeerMatch::Kind::none
                                                                              ? peers
                                                                              : match.peers));
        return exit_error;
    }
    const auto& device = match.peers.front().device;
    helper.command(control::Cmd{.cmd = "trust_device", .fingerprint = device.fingerprint});
    // Takes success or failure, but only for the fingerprint just sent, so an event about another
    // device is not mistaken for the answer. The lambda holds device by reference, which is valid
    // because match lives until the function returns.
    const auto answer = next_event_where(
        helper,
        [&](const Event& e) {
            const auto* trusted = e.as<event::DeviceTrusted>();
            const auto* failed = e.as<event::DeviceTrustFailed>();
            return (trusted && trusted->fingerprint == device.fingerprint) ||
                   (failed && failed->fingerprint == device.fingerprint);
        },
        answer_patience);
    if (!answer) {
        std::cerr << "tidewren: the helper did not answer\n";
        return exit_error;
    }
    // As with "add", the JSON line comes out for a failure as well, before the exit status is
    // decided.
    if (options.json)
        std::cout << answer->line << "\n";
    if (const auto* failed = answer->as<event::DeviceTrustFailed>()) {
        std::cerr << fmt::format("tidewren: could not trust {}: {}\n", device.alias, terminal_safe(failed->error));
        return exit_error;
    }
    if (!options.json)
        std::cout << fmt::format("Trusted {} ({}): tidewren receive --trusted accepts its offers without asking.\n",
                                 device.alias, short_fingerprint(device.fingerprint));
    return exit_ok;
}

// Works from the helper's own trusted list, so the device does not have to be on the network.
int run_devices_untrust(HelperSession& helper, const Options& options) {
    const auto& name = options.arguments.at(1);
    const auto listed = list_trusted(helper);
    if (!listed) {
        std::cerr << "tidewren: the helper did not list the trusted devices\n";
        return exit_error;
    }
    std::vector<Peer> trusted;
    for (const auto& kept : *listed) {
        // match_peer takes Peers, so each trusted entry is made into one. Only alias and
        // fingerprint are filled in; host and port are not, which is why the failure message below
        // prints these two columns itself instead of calling device_table.
        Peer peer;
        peer.device.alias = terminal_safe(kept.alias);
        peer.device.fingerprint = kept.fingerprint;
        peer.trusted = true;
        trusted.push_back(std::move(peer));
    }
    const auto match = match_peer(trusted, name);
    if (match.kind != PeerMatch::Kind::found) {
        std::cerr << fmt::format("tidewren: {} trusted device \"{}\"",
                                 match.kind == PeerMatch::Kind::none ? "no" : "more than one", name);
        if (trusted.empty()) {
            std::cerr << " (none are trusted)\n";
        } else {
            std::cerr << "; trusted:\n";
            for (const auto& peer : match.kind == PeerMatch::Kind::none ? trusted : match.peers)
                std::cerr << fmt::format("  {}  {}\n", peer.device.alias, short_fingerprint(peer.device.fingerprint));
        }
        return exit_error;
    }
    const auto& device = match.peers.front().device;
    helper.command(control::Cmd{.cmd = "untrust_device", .fingerprint = device.fingerprint});
    const auto untrusted = next_event<event::DeviceUntrusted>(helper, answer_patience);
    if (!untrusted) {
        std::cerr << "tidewren: the helper did not answer\n";
        return exit_error;
    }
    if (options.json)
        std::cout << untrusted->line << "\n";
    else
        std::cout << fmt::format("No longer trusting {} ({}).\n", device.alias, short_fingerprint(device.fingerprint));
    return exit_ok;
}

}  // namespace

// The port is handed on as the optional it is: an address given without one leaves it unset in the
// command.
control::Cmd add_device_command(const DeviceAddress& address) {
    return control::Cmd{.cmd = "add_device", .host = address.host, .port = address.port};
}

// The subcommands return before the wait below, which belongs to the plain listing alone.
int run_devices(HelperSession& helper, const Options& options) {
    if (!options.arguments.empty() && options.arguments.front() == "add")
        return run_devices_add(helper, options);
    if (!options.arguments.empty() && options.arguments.front() == "forget")
        return run_devices_forget(helper, options);
    if (!options.arguments.empty() && options.arguments.front() == "trust")
        return run_devices_trust(helper, options);
    if (!options.arguments.empty() && options.arguments.front() == "untrust")
        return run_devices_untrust(helper, options);
    // The listing comes after this wait, so that devices have time to answer. A false result from
    // settle ends the command as cancelled, with nothing listed.
    if (!settle(helper, options.wait.value_or(default_devices_wait)))
        return exit_cancelled;
    // Each question is followed by the wait for its answer before the next is sent. All three
    // answers are needed: if one is missing, nothing is printed on standard output, not even the
    // parts that did arrive.
    helper.command(control::Cmd{.cmd = "list_devices"});
    auto devices = next_event<event::Devices>(helper, answer_patience);
    auto remembered = list_remembered(helper);
    helper.command(control::Cmd{.cmd = "list_trusted"});
    auto trusted = next_event<event::Trusted>(helper, answer_patience);
    if (!devices || !remembered || !trusted) {
        std::cerr << "tidewren: the helper did not list the devices\n";
        return exit_error;
    }
    if (options.json) {
        // Three lines in a fixed order: devices, remembered, trusted. They are not merged as the
        // tables below are.
        std::cout << devices->line << "\n" << remembered->line << "\n" << trusted->line << "\n";
        return exit_ok;
    }
    auto peers = peers_of(devices->as<event::Devices>()->devices);
    std::vector<Peer> out_of_reach;
    // Joins the two lists by fingerprint. With A and B on the network and B and C remembered, B
    // gets its mark in the first table and C goes to out_of_reach for the second.
    for (const auto& kept : peers_of(remembered->as<event::Remembered>()->devices)) {
        const auto listed = std::find_if(peers.begin(), peers.end(), [&](const Peer& peer) {
            return peer.device.fingerprint == kept.device.fingerprint;
        });
        if (listed != peers.end())
            listed->remembered = true;
        else
            out_of_reach.push_back(kept);
    }
    const auto& trusted_devices = trusted->as<event::Trusted>()->devices;
    // Has to follow the join, so that remembered devices that are not on the network get their
    // trust mark too.
    for (auto* list : {&peers, &out_of_reach})
        for (auto& peer : *list)
            peer.trusted = std::any_of(trusted_devices.begin(), trusted_devices.end(), [&](const auto& t) {
                return t.fingerprint == peer.device.fingerprint;
            });
    std::cout << device_table(peers);
    if (!out_of_reach.empty())
        std::cout << "\nRemembered, not reached now:\n" << device_table(out_of_reach);
    return exit_ok;
}

}  // namespace tidewren::cli
