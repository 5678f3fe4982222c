/*
 * Accepts a list of arguments over HTTP and passes it into a channel, refusing in turn a missing
 * configuration, a bad token, an unreadable body and malformed JSON.
 */
#include "core/http/server/internal.hpp"

#include "core/http/server/common/collect_to_json.hpp"
#include "core/http/server/query.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"
#include "core/model/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tidewren::http::server::internal {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::http::server::internal");
    return instance;
}

}  // namespace

boost::asio::awaitable<HandlerResult> show(Request& request, const AppState& state, const RequestClientInfo&) {
    // This check also guards every later dereference of `state.show`.
    if (!state.show)
        co_return ServerError::status(404);

    const auto query = parse_query(request.query);
    const auto token = query.find("token");
    // A missing and a wrong token get the same 403, before any of the body is collected; the
    // `end()` test must come first because `token->second` is invalid there.
    if (token == query.end() || token->second != state.show->token)
        co_return ServerError::custom(403, "Invalid token");

    auto text = co_await common::collect_body(*request.body);
    if (!text)
        co_return text.error();
    auto body = json::read_text<model::ShowRequest>(*text);
    if (!body) {
        logger()->warn("Failed to parse show request body: {}", body.error().text());
        co_return common::invalid_json_body();
    }

    // Waits for room; a closed channel (its receiver gone) drops the list.
    if (const auto& sender = state.show->sender) {
        const boost::system::error_code no_error;
        // `as_tuple` turns a failed send into a returned value instead of an exception; it is
        // discarded, so a closed channel still yields 200, as does a null `sender`.
        const auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);
        co_await sender->async_send(no_error, std::move(body->args), as_result);
    }
    co_return Response::empty(200);
}

}  // namespace tidewren::http::server::internal
