#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tidewren::runtime {

/// Completes after `duration` on the caller's executor. Cancellable, so it can lose a race.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace tidewren::runtime
