#include "core/http/server/common/collect_to_json.hpp"

#include "core/log/log.hpp"

namespace tidewren::http::server::common {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::http::server::common::collect_to_json");
    return instance;
}

}  // namespace

boost::asio::awaitable<boost::system::result<std::string, ServerError>> collect_body(RequestBody& body) {
    std::string text;
    for (;;) {
        auto read = co_await body.next();
        if (!read)
            co_return ServerError::internal("Failed to read the request body: " + read.error().message());
        if (!*read)
            co_return std::move(text);
        const auto chunk = (*read)->chars();
        if (chunk.size() > json_body_limit - text.size())
            co_return ServerError::custom(413, "Request body too large");
        text.append(chunk);
    }
}

ServerError invalid_json_body() {
    return ServerError::bad_request("Invalid JSON body");
}

namespace detail {

void log_invalid_json(const json::Error& error) {
    logger()->warn("Failed to parse JSON body: {}", error.text());
}

}  // namespace detail

}  // namespace tidewren::http::server::common
