#pragma once
// Strands: whether an executor is one, and the strand a task runs on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tidewren::runtime {

/// True when `executor` runs its work one piece at a time (a strand).
inline bool is_strand(const boost::asio::any_io_executor& executor) {
    return executor.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr ||
           executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr;
}

/// `executor` when it is a strand, else a new strand on it: where a new task runs.
inline boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& executor) {
    if (is_strand(executor))
        return executor;
    return boost::asio::make_strand(executor);
}

}  // namespace tidewren::runtime
