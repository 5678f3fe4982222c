#pragma once
// The service behind the control channel: started by "start", it owns this device's
// identity, the HTTPS server peers call, discovery, the device list and the incoming and
// outgoing transfers.

#include "control/service.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace tidewren::service {

/// The ports the HTTPS server tries, in order; the first that binds is used.
inline constexpr std::uint16_t first_server_port = 53318;
inline constexpr std::uint16_t last_server_port = 53327;

/// Starts the service for `cmd` (the helper's ServiceStarter). Fails with the text of the
/// "error" event, leaving nothing running.
boost::asio::awaitable<control::StartResult> start_service(const control::StartCmd& cmd,
                                                           control::ServiceContext context);

}  // namespace tidewren::service
