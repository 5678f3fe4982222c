#pragma once
// Which handler serves a request, and the per-request entry point that turns every
// handler error into its answer.

#include "core/http/server/app_state.hpp"
#include "core/http/server/client_info.hpp"
#include "core/http/server/error.hpp"
#include "core/http/server/exchange.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace tidewren::http::server {

/// The message of the 403 that refuses a request of another site's page.
inline constexpr std::string_view cross_site_refused = "Cross-site request refused.";

/// Dispatches on the method and the exact path (case-sensitive, query excluded, an empty
/// path read as "/"). A method other than GET and POST, or a path no route lists, is
/// answered 404 with an empty body and no Content-Type; a route that needs the receive
/// state answers ServerError::status(404) while `state.receive` is absent. A request
/// with an Origin header that is not this server's own origin (is_own_origin) is answered
/// 403 cross_site_refused on every route but those that only read: "/", "/i18n.json" and
/// the info routes.
boost::asio::awaitable<HandlerResult> route_request(Request& request, const AppState& state,
                                                    const RequestClientInfo& client);

/// Whether the route of `request` answers from what the server holds, without waiting
/// for the front end or another party (the info, the page and its texts).
bool answers_at_once(const Request& request);

/// Serves one request; never fails: a ServerError is logged (ERROR "Error handling
/// request: {}", target tidewren::http::server) and answered with its rendering.
boost::asio::awaitable<Response> handle_request(Request request, AppState state, RequestClientInfo client);

/// What every request of one connection is served with: the server state and the client.
struct ConnectionScope {
    AppState state;
    RequestClientInfo client;
};

/// handle_request() for a request of the connection `scope` belongs to: the state and the
/// client are the connection's, shared rather than copied for each request.
boost::asio::awaitable<Response> handle_request(Request request, std::shared_ptr<const ConnectionScope> scope);

}  // namespace tidewren::http::server
