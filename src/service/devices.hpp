#pragma once
// What "list_devices" and "status" report: the peers a front end can send to, and this
// machine's own IPv4 addresses.

#include "control/events.hpp"
#include "service/state.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::service {

/// How long a peer that registered with port 0 stays out of the device list.
inline constexpr std::chrono::seconds hidden_duration{15};

/// The peer as the device list shows it; nothing when it has no endpoint to offer.
std::optional<control::event::Device> device_of(const discovery::StoreEntry& entry);

/// The peers of the store with a reachable endpoint, hidden ones left out, in store
/// order; forgets hidden entries that have expired.
std::vector<control::event::Device> device_list(ServiceState& state);

/// This machine's IPv4 addresses in dotted form, in the operating system's order, without
/// 127.x.x.x and without tunnel interfaces ("tun", "utun", "ppp", "wg"); empty when the
/// interfaces cannot be read.
std::vector<std::string> local_addresses();

}  // namespace tidewren::service
