#pragma once
// The show endpoint: a trusted local caller, holding the show token, hands a list of
// arguments to the service.

#include "core/http/server/app_state.hpp"
#include "core/http/server/client_info.hpp"
#include "core/http/server/error.hpp"
#include "core/http/server/exchange.hpp"

#include <boost/asio/awaitable.hpp>

namespace tidewren::http::server::internal {

/// POST v2 show: 404 without show settings, 403 "Invalid token" unless the query's
/// `token` is the show token; reads a `ShowRequest`, sends its `args` on the show channel
/// (waiting for room; dropped when nobody receives any more) and answers 200, empty.
boost::asio::awaitable<HandlerResult> show(Request& request, const AppState& state, const RequestClientInfo& client);

}  // namespace tidewren::http::server::internal
