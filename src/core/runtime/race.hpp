#pragma once
// The race of two waits: `co_await (a || b)` completes with the first of the two to
// finish, as a std::variant (std::monostate for a void side), and cancels the other.
//
// Asio's own operator runs both sides on the caller's executor. On an executor that
// several threads run, that lets the cancellation of the loser (which is not
// thread-safe) meet the loser running on another thread, and a lost cancellation leaves
// the race waiting forever. A race therefore runs only on a serial executor: one of the
// runtime's loops (one thread each), where every task of the helper runs, or a strand
// (what a TaskGroup gives a task spawned elsewhere). A race anywhere else is a
// programming error, thrown as std::logic_error rather than run unsafely.

#include "core/runtime/strand.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace tidewren::runtime {

template <class T>
using RaceSlot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Keeps a side's value apart from Asio's variant flattening.
template <class T>
struct RaceBox {
    std::optional<RaceSlot<T>> value;
};

template <class T>
boost::asio::awaitable<RaceBox<T>> boxed(boost::asio::awaitable<T> side) {
    // Built in steps: GCC 12 mishandles an aggregate whose initializer holds a co_await.
    RaceBox<T> box;
    if constexpr (std::is_void_v<T>) {
        co_await std::move(side);
        box.value.emplace();
    } else {
        auto value = co_await std::move(side);
        box.value.emplace(std::move(value));
    }
    co_return box;
}

template <class A, class B>
boost::asio::awaitable<std::variant<RaceSlot<A>, RaceSlot<B>>> race_here(boost::asio::awaitable<A> a,
                                                                       boost::asio::awaitable<B> b) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await (boxed(std::move(a)) || boxed(std::move(b)));
    if (first.index() == 0)
        co_return std::variant<RaceSlot<A>, RaceSlot<B>>(std::in_place_index<0>, std::move(*std::get<0>(first).value));
    co_return std::variant<RaceSlot<A>, RaceSlot<B>>(std::in_place_index<1>, std::move(*std::get<1>(first).value));
}

}  // namespace detail

/// The race of `a` and `b` (what `a || b` does for two plain sides).
template <class A, class B>
boost::asio::awaitable<std::variant<RaceSlot<A>, RaceSlot<B>>> race(boost::asio::awaitable<A> a,
                                                                  boost::asio::awaitable<B> b) {
    const auto executor = co_await boost::asio::this_coro::executor;
    if (!is_serial(executor))
        throw std::logic_error("a race runs only on a loop or a strand");
    co_return co_await detail::race_here(std::move(a), std::move(b));
}

template <class A, class B>
boost::asio::awaitable<std::variant<RaceSlot<A>, RaceSlot<B>>> operator||(boost::asio::awaitable<A> a,
                                                                        boost::asio::awaitable<B> b) {
    return race(std::move(a), std::move(b));
}

namespace detail {

// Moves the alternative of `inner` into the same place of the wider variant.
template <class Wide, std::size_t I = 0, class... Ts>
Wide widen(std::variant<Ts...>&& inner) {
    if constexpr (I + 1 < sizeof...(Ts)) {
        if (inner.index() != I)
            return widen<Wide, I + 1>(std::move(inner));
    }
    return Wide(std::in_place_index<I>, std::move(std::get<I>(inner)));
}

}  // namespace detail

/// A race joined to an earlier one (`a || b || c`): one flat variant, as with three sides.
template <class... Ts, class B>
boost::asio::awaitable<std::variant<Ts..., RaceSlot<B>>> operator||(boost::asio::awaitable<std::variant<Ts...>> a,
                                                                  boost::asio::awaitable<B> b) {
    using Wide = std::variant<Ts..., RaceSlot<B>>;
    auto first = co_await race(std::move(a), std::move(b));
    if (first.index() == 0)
        co_return detail::widen<Wide>(std::move(std::get<0>(first)));
    co_return Wide(std::in_place_index<sizeof...(Ts)>, std::move(std::get<1>(first)));
}

}  // namespace tidewren::runtime
