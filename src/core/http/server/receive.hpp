#pragma once
// The receiving endpoints of protocol v2: prepare-upload (ask to send files and wait for
// the controller), upload (one accepted file's body) and cancel.

#include "core/http/server/app_state.hpp"
#include "core/http/server/client_info.hpp"
#include "core/http/server/error.hpp"
#include "core/http/server/exchange.hpp"

#include <boost/asio/awaitable.hpp>

namespace tidewren::http::server::v2 {

/// POST /api/tidewren/v2/prepare-upload. Needs the receive state.
boost::asio::awaitable<HandlerResult> prepare_upload(Request& request, const AppState& state,
                                                     const RequestClientInfo& client);

/// POST /api/tidewren/v2/upload. Needs the receive state.
boost::asio::awaitable<HandlerResult> upload(Request& request, const AppState& state, const RequestClientInfo& client);

/// POST /api/tidewren/v2/cancel. Needs the receive state.
boost::asio::awaitable<HandlerResult> cancel(Request& request, const AppState& state, const RequestClientInfo& client);

}  // namespace tidewren::http::server::v2
