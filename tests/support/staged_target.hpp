#pragma once
// The service's side of a file destination, for tests of the server: the file created
// where the test says, handed over open, and each success answered as placed (or refused,
// or held for the test to answer).

#include "core/http/server/events.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/util/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/error_code.hpp>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tidewren::test {

/// How a test service answers a success: placed, refused with a system error, or held
/// (the placement's sender given to `hold`).
struct Placement {
    std::optional<boost::system::error_code> failure;
    std::function<void(runtime::OneshotSender<http::server::FileResult>)> hold;
};

namespace detail {
inline boost::asio::awaitable<void> answer_target(runtime::OneshotReceiver<http::server::FileResult> result,
                                                  runtime::OneshotSender<http::server::FileResult> placed,
                                                  std::function<void(const std::string&)> on_result,
                                                  Placement placement) {
    auto reported = co_await result.receive();
    if (on_result)
        on_result(!reported ? "none" : *reported ? "ok" : reported->error().message());
    if (!reported || !*reported)
        co_return;
    if (placement.hold)
        placement.hold(std::move(placed));
    else if (placement.failure)
        placed.send(http::server::FileResult(boost::system::in_place_error, util::Error(*placement.failure)));
    else
        placed.send(http::server::FileResult());
}
}  // namespace detail

/// A destination writing `path` (created, or emptied): `on_result` sees the server's
/// result as text ("ok", the failure's text, "none" when it was dropped).
inline http::server::TargetPath staged_target(const boost::asio::any_io_executor& executor,
                                              const std::filesystem::path& path,
                                              std::function<void(const std::string&)> on_result = {},
                                              Placement placement = {}) {
    auto [result_tx, result_rx] = runtime::oneshot<http::server::FileResult>();
    auto [placed_tx, placed_rx] = runtime::oneshot<http::server::FileResult>();
    auto file = std::make_shared<const util::UniqueFd>(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    boost::asio::co_spawn(executor,
                          detail::answer_target(std::move(result_rx), std::move(placed_tx), std::move(on_result),
                                                std::move(placement)),
                          boost::asio::detached);
    return http::server::TargetPath{std::move(file), path, std::move(result_tx), std::move(placed_rx)};
}

}  // namespace tidewren::test
