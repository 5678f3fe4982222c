#pragma once
// The v1/v2 endpoints through which a peer learns who this device is and makes itself
// known: info and register.

#include "core/http/server/app_state.hpp"
#include "core/http/server/client_info.hpp"
#include "core/http/server/error.hpp"
#include "core/http/server/exchange.hpp"
#include "core/model/wire.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tidewren::http::server::v2 {

/// This device's `RegisterResponseDtoV2`: the device info (copied under its lock) and
/// `download` set exactly when the web share offers files for download.
model::RegisterResponseDtoV2 own_info(const AppState& state);

/// to_json(own_info(state)), serialized once per device record (SharedDeviceInfo).
std::string own_info_json(const AppState& state);

/// GET v1/v2 info: 200 with own_info(); query and body are not read.
boost::asio::awaitable<HandlerResult> info(Request& request, const AppState& state, const RequestClientInfo& client);

/// POST v2 register: reads a `RegisterDtoV2`, offers a `Register` event to the service
/// without waiting (unless a client certificate contradicts the claimed fingerprint;
/// proven when one confirms it) and answers 200 with own_info(). Needs `state.receive` (the route checks it).
boost::asio::awaitable<HandlerResult> register_device(Request& request, const AppState& state,
                                                      const RequestClientInfo& client);

}  // namespace tidewren::http::server::v2
