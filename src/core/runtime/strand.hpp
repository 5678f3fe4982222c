#pragma once
// Where a new task runs: an executor that runs its work one piece at a time.

#include "core/runtime/loop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace tidewren::runtime {

/// `executor` when it is serial already (a Loop's, or a strand), else a new strand on it.
/// On the runtime's loops no strand is ever made: a loop is one thread.
inline boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& executor) {
    if (is_serial(executor))
        return executor;
    return boost::asio::make_strand(executor);
}

}  // namespace tidewren::runtime
