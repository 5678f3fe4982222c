#pragma once
// Reaching a device by its address when discovery cannot: this device registers with it
// over HTTPS, as it answers an announcement, but learns the device's fingerprint from the
// certificate the device presents in that handshake, which must be the fingerprint its
// register answer names. The device is then recorded as proven, and, since the register
// is mutual, it learns this device too. Devices added on the front end's request are
// remembered (remembered.hpp) and added again, quietly, at every start and while they
// stay out of reach.

#include "service/errors.hpp"
#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tidewren::service {

using namespace std::chrono_literals;

/// The port a device is added at when none is given: the first of the peer range.
inline constexpr std::uint16_t default_device_port = 53318;
/// How long adding a device waits for its answer.
inline constexpr std::chrono::milliseconds add_timeout = 10s;
/// How often remembered devices not reached yet are tried again.
inline constexpr std::chrono::milliseconds remembered_retry_interval = 30s;

/// The host as it is kept and called: an IP address in its usual text form, an IPv6 zone
/// given by interface name replaced by the interface's index ("fe80::1%3"), brackets
/// around an IPv6 literal dropped; a host name as given, for the system resolver. Fails
/// when the host cannot be used: `host_empty`, `host_has_nul`, `not_an_address`,
/// `ipv4_zone`, `empty_zone`, `no_interface`.
util::Result<std::string> device_host(std::string_view host);

/// Registers with the device at `host` (as device_host gives it) and `port` over HTTPS and
/// records it as proven. With `expected`, the device's certificate must have that
/// fingerprint. The device as the device list shows it, or why not: `client_setup_failed`,
/// the client's own error when it has one (`no_answer`, ...), else `not_registered`,
/// `tls_info_not_found`, `fingerprint_mismatch`, `own_device`, `no_reachable_address`.
boost::asio::awaitable<util::Result<control::event::Device>> add_device(
    std::shared_ptr<ServiceState> state, std::string host, std::uint16_t port, std::optional<std::string> expected);

/// "add_device": adds the device in the background, remembers it, and emits
/// "device_added", or "device_add_failed" with the reason.
void start_add_device(const std::shared_ptr<ServiceState>& state, std::string host,
                      std::optional<std::uint16_t> port);

/// "forget_device": stops remembering the device and emits "device_forgotten" once the
/// file says so. The device stays in the device list while this helper runs.
void start_forget_device(const std::shared_ptr<ServiceState>& state, std::string fingerprint);

/// Adds each remembered device that is not in the device store, with its remembered
/// fingerprint pinned, now and every `interval` until `stop`. Failures are only logged.
boost::asio::awaitable<void> keep_remembered(std::shared_ptr<ServiceState> state, runtime::CancellationToken stop,
                                             std::chrono::milliseconds interval = remembered_retry_interval);

}  // namespace tidewren::service
