#pragma once
// In-memory requests for the routing and endpoint tests: a body served from strings in
// chunks, the state and client a handler sees, and a way to run handlers on a Runtime.

#include "core/http/server/app_state.hpp"
#include "core/http/server/client_info.hpp"
#include "core/http/server/exchange.hpp"
#include "core/identity/certificate.hpp"
#include "core/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tidewren::http::server::fake {

/// A body read from memory chunk by chunk; after the chunks it ends, or fails with
/// `failure` when one is given. Counts how many chunks were taken.
class MemoryBody final : public RequestBody {
public:
    MemoryBody(std::vector<std::string> chunks, std::optional<boost::system::error_code> failure)
        : chunks_(std::move(chunks)), failure_(failure), taken_(std::make_shared<std::size_t>(0)) {}

    boost::asio::awaitable<BodyRead> next() override {
        if (*taken_ < chunks_.size())
            co_return std::optional<model::Chunk>(model::Chunk(chunks_[(*taken_)++]));
        if (failure_)
            co_return *failure_;
        co_return std::optional<model::Chunk>();
    }

    /// Shared so that a test can still read it once the request owns the body.
    std::shared_ptr<const std::size_t> taken() const { return taken_; }

private:
    std::vector<std::string> chunks_;
    std::optional<boost::system::error_code> failure_;
    std::shared_ptr<std::size_t> taken_;
};

/// `text` cut into `pieces` chunks of nearly equal length (no empty chunk).
inline std::vector<std::string> split(std::string_view text, std::size_t pieces) {
    std::vector<std::string> chunks;
    const std::size_t size = (text.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < text.size(); at += size)
        chunks.emplace_back(text.substr(at, size));
    return chunks;
}

/// A request for `method` and `target` ("path?query") whose body is `chunks`.
inline Request make_request(std::string_view method, std::string_view target, std::vector<std::string> chunks = {},
                            std::optional<boost::system::error_code> failure = std::nullopt) {
    Request request;
    request.method_text = std::string(method);
    request.method = method_from_text(method);
    std::tie(request.path, request.query) = split_target(target);
    request.body = std::make_unique<MemoryBody>(std::move(chunks), failure);
    return request;
}

/// A POST to `target` whose body is `body` in one chunk.
inline Request post(std::string_view target, std::string_view body) {
    std::vector<std::string> chunks;
    if (!body.empty())
        chunks.emplace_back(body);
    return make_request("POST", target, std::move(chunks));
}

/// The device info every test state describes.
inline DeviceInfo test_device() {
    DeviceInfo info;
    info.alias = "Otter";
    info.fingerprint = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    info.device_model = "Pixel";
    info.device_type = model::DeviceType::mobile;
    return info;
}

/// A server state with test_device(), web share `mode`, and (when `with_receive`) a
/// receive context whose event channel runs on `executor`.
inline AppState make_state(boost::asio::any_io_executor executor, WebShareMode mode = WebShareDisabled{},
                           bool with_receive = true) {
    AppState state;
    state.device_info = std::make_shared<SharedDeviceInfo>(test_device());
    auto web_share = std::make_shared<WebShareConfig>();
    web_share->mode = std::move(mode);
    state.web_share = std::move(web_share);
    if (with_receive) {
        state.receive = std::make_shared<ReceiveContext>();
        state.receive->events = std::make_shared<ServerEventChannel>(executor, server_event_capacity);
    }
    return state;
}

/// A peer at `ip` (text, with an optional "%scope") presenting `certificate`.
inline RequestClientInfo peer(std::string_view ip,
                              std::optional<std::vector<unsigned char>> certificate = std::nullopt) {
    return RequestClientInfo::from_peer(boost::asio::ip::make_address(ip), std::move(certificate));
}

/// The DER of a certificate fixture (tests/fixtures/identity).
inline std::vector<unsigned char> fixture_certificate(std::string_view name) {
    const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fixtures" /
                      "identity" / name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return identity::certificate_der_from_pem(text.str()).value();
}

/// The text body of an answer ("" for a streamed one).
inline std::string body_text(const Response& response) {
    const auto* text = std::get_if<std::string>(&response.body);
    return text ? *text : std::string();
}

/// The Content-Type of an answer, when it has one.
inline std::optional<std::string> content_type(const Response& response) {
    const auto value = response.headers.get("content-type");
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

/// Runs `task()` (an awaitable<void>) to its end as the main task of `runtime`, which
/// stops afterwards: one run per runtime.
template <class F>
void run_main(runtime::Runtime& runtime, F task) {
    auto main = [&task]() -> boost::asio::awaitable<int> {
        co_await task();
        co_return 0;
    };
    runtime.block_on(main());
}

}  // namespace tidewren::http::server::fake
