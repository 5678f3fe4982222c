#include "core/http/server/common/collect_to_json.hpp"

#include "core/log/log.hpp"

namespace tidewren::http::server::common {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::http::server::common::collect_to_json");
    return instance;
}

}  // namespace

namespace {

// Counts what the body holds against its connection's bound while it is read; the text
// handed back is the caller's to free, and its parse ends before any other handler of
// the connection runs again.
class HeldText {
public:
    explicit HeldText(std::shared_ptr<HeldBodies> held) : held_(std::move(held)) {}
    HeldText(const HeldText&) = delete;
    HeldText& operator=(const HeldText&) = delete;
    ~HeldText() {
        if (held_)
            held_->give_back(bytes_);
    }

    std::optional<HoldRefusal> take(std::size_t bytes) {
        if (held_) {
            if (auto refused = held_->take(bytes))
                return refused;
        }
        bytes_ += bytes;
        return std::nullopt;
    }

private:
    std::shared_ptr<HeldBodies> held_;
    std::size_t bytes_ = 0;
};

}  // namespace

boost::asio::awaitable<boost::system::result<std::string, ServerError>> collect_body(RequestBody& body) {
    std::string text;
    HeldText held(body.held);
    for (;;) {
        auto read = co_await body.next();
        if (!read)
            co_return ServerError::internal("Failed to read the request body: " + read.error().message());
        if (!*read)
            co_return std::move(text);
        const auto chunk = (*read)->chars();
        if (chunk.size() > json_body_limit - text.size())
            co_return ServerError::custom(413, "Request body too large");
        if (const auto refused = held.take(chunk.size())) {
            if (*refused == HoldRefusal::server)
                co_return ServerError::custom(503, "Server busy");
            co_return ServerError::custom(413, "Request body too large");
        }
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
