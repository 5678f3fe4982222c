#pragma once
// The race of two waits: `co_await (a || b)` completes with the first of the two to
// finish (as a std::variant) and cancels the other.

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tidewren::runtime {
using namespace boost::asio::experimental::awaitable_operators;
}  // namespace tidewren::runtime
