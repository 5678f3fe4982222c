#pragma once
// Bounded channels between tasks. A sender waits while the channel holds `capacity`
// items, which is how a slow consumer slows its producer instead of filling memory.
//
// Note for users: close() discards items still buffered, so a stream of items ends with
// an end marker sent through the channel, never by closing it (the multicast events do).
// File content has a channel of its own (model/transfer.hpp), whose end is a flag.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace tidewren::runtime {

template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

}  // namespace tidewren::runtime
