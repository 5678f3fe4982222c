#pragma once
// Running a task on another executor (a strand of its own) and waiting for it, with the
// caller's cancellation reaching the task.
//
// Asio 1.81's own forwarding (`co_await co_spawn(strand, task, use_awaitable)`) posts the
// cancellation to the task's strand with a pointer into state that the task's end frees:
// a caller cancelled just as the task ends emits on freed memory. Here the signal the
// task listens to is shared by everything that may still emit on it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>

namespace tidewren::runtime {

template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto state = co_await asio::this_coro::cancellation_state;
    if (auto slot = state.slot(); slot.is_connected()) {
        slot.assign([signal, executor](asio::cancellation_type type) {
            asio::post(executor, [signal, type] { signal->emit(type); });
        });
    }
    auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
    if constexpr (std::is_void_v<T>)
        co_await asio::co_spawn(executor, std::move(task), token);
    else
        co_return co_await asio::co_spawn(executor, std::move(task), token);
}

}  // namespace tidewren::runtime
