/*
 * Matches a request's method and path against one constant table, applies the checks its row asks
 * for, and awaits the row's handler. Both handle_request() overloads run route_request() and pass
 * its result to answer_of(), where an error becomes a logged, rendered response. answers_at_once()
 * looks in the same table without running anything.
 */
#include "core/http/server/routes.hpp"

#include "core/http/server/internal.hpp"
#include "core/http/server/origin.hpp"
#include "core/http/server/receive.hpp"
#include "core/http/server/v2.hpp"
#include "core/http/server/v3.hpp"
#include "core/http/server/web.hpp"
#include "core/log/log.hpp"

#include <array>
#include <string_view>

namespace tidewren::http::server {

namespace {

// Created on the first call and reused afterwards; initialisation of a function-local static is
// thread-safe.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::http::server");
    return instance;
}

using RouteHandler = boost::asio::awaitable<HandlerResult> (*)(Request&, const AppState&, const RequestClientInfo&);

enum class Needs { nothing, receive_state };
// Whether the handler may wait on the front end or another party, or answers at once.
enum class Waits { maybe, never };
// Whether a page of another site may make the request: not where it changes state.
enum class CrossSite { allowed, refused };

// The last two fields default to the stricter reading, so a new row may wait and refuses foreign
// origins unless it says otherwise. Rows are filled by position: setting cross_site means writing
// waits too.
struct Route {
    Method method;
    std::string_view path;
    Needs needs;
    RouteHandler handler;
    Waits waits = Waits::maybe;
    CrossSite cross_site = CrossSite::refused;
};

// The route table of the whole system.
constexpr std::array routes{
    Route{Method::get, "/", Needs::nothing, &web::page, Waits::never, CrossSite::allowed},
    Route{Method::get, "/i18n.json", Needs::nothing, &web::texts, Waits::never, CrossSite::allowed},
    Route{Method::get, "/api/tidewren/v1/info", Needs::receive_state, &v2::info, Waits::never, CrossSite::allowed},
    Route{Method::get, "/api/tidewren/v2/info", Needs::receive_state, &v2::info, Waits::never, CrossSite::allowed},
    Route{Method::get, "/api/tidewren/v2/download", Needs::nothing, &web::download},
    Route{Method::post, "/api/tidewren/v2/show", Needs::nothing, &internal::show},
    Route{Method::post, "/api/tidewren/v3/nonce", Needs::nothing, &v3::nonce},
    Route{Method::post, "/api/tidewren/v2/upload", Needs::receive_state, &v2::upload},
    Route{Method::post, "/api/tidewren/v2/cancel", Needs::receive_state, &v2::cancel},
    Route{Method::post, "/api/tidewren/v2/register", Needs::receive_state, &v2::register_device},
    Route{Method::post, "/api/tidewren/v3/register", Needs::nothing, &v3::register_device},
    Route{Method::post, "/api/tidewren/v2/prepare-upload", Needs::receive_state, &v2::prepare_upload},
    Route{Method::post, "/api/tidewren/v2/prepare-download", Needs::nothing, &web::prepare_download},
};

// Compares whole strings, so "/api/tidewren/v2/info/" with its trailing slash finds nothing, and
// neither does a GET of the upload path. The pointer refers into the static table and stays valid
// for the whole run.
const Route* find_route(Method method, std::string_view path) {
    // Method::other never matches: PUT, HEAD, OPTIONS and the rest are unknown routes.
    for (const auto& route : routes)
        if (route.method == method && route.path == path)
            return &route;
    return nullptr;
}

}  // namespace

bool answers_at_once(const Request& request) {
    // Both arms are string_views, so no temporary string is created for the view to outlive.
    const std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
    const Route* route = find_route(request.method, path);
    // An unknown route counts as false here, although route_request() answers it without waiting.
    return route != nullptr && route->waits == Waits::never;
}

boost::asio::awaitable<HandlerResult> route_request(Request& request, const AppState& state,
                                                    const RequestClientInfo& client) {
    // Must read an empty path as answers_at_once() does, or the two would pick different routes
    // for one request.
    const std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
    const Route* route = find_route(request.method, path);
    // An unknown route is an empty 404, unlike a known one whose state is missing.
    if (route == nullptr)
        co_return Response::empty(404);
    // Runs before the receive-state check, so a foreign origin gets 403 on upload whether or not
    // that state is present. A request without an Origin header passes on.
    if (route->cross_site == CrossSite::refused) {
        const auto origin = request.headers.get("origin");
        if (origin && !is_own_origin(*origin, request.headers.get("host"), client.secure))
            co_return ServerError::custom(403, std::string(cross_site_refused));
    }
    if (route->needs == Needs::receive_state && !state.receive)
        co_return ServerError::status(404);
    co_return co_await route->handler(request, state, client);
}

namespace {

// Takes the result by value so that a successful response can be moved out. For an error,
// display() feeds the log and render() the client.
Response answer_of(HandlerResult answer) {
    if (answer)
        return std::move(*answer);
    logger()->error("Error handling request: {}", answer.error().display());
    return answer.error().render();
}

}  // namespace

// The parameters are values because they then live in the coroutine frame, where the references
// given to the handler stay valid while it is suspended.
boost::asio::awaitable<Response> handle_request(Request request, AppState state, RequestClientInfo client) {
    co_return answer_of(co_await route_request(request, state, client));
}

// The shared_ptr held in this frame keeps the scope alive until the answer is ready, even if its
// other owners let go.
boost::asio::awaitable<Response> handle_request(Request request, std::shared_ptr<const ConnectionScope> scope) {
    co_return answer_of(co_await route_request(request, scope->state, scope->client));
}

}  // namespace tidewren::http::server
