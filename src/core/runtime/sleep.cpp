/*
 * Suspends the calling coroutine on a steady timer.
 */
#include "core/runtime/sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tidewren::runtime {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple delivers the error code as a value, so a cancelled wait resumes here without
    // throwing operation_aborted.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tidewren::runtime
