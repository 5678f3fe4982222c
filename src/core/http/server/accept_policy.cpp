/*
 * Turns each failed accept into a decision, using two pieces of state: a count of failures and the
 * next back-off wait. Exhaustion is tested first and leaves the count alone; other errors raise
 * it. Only a successful accept resets either.
 */
#include "core/http/server/accept_policy.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>

namespace tidewren::http::server {

namespace {

bool is_transient(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category() &&
        error.category() != boost::system::generic_category())
        return false;
    const int value = error.value();
    return value == ECONNRESET || value == ECONNABORTED || value == EINTR;
}

}  // namespace

void AcceptPolicy::on_success() {
    failures_ = 0;
    backoff_ = accept_initial_backoff;
}

// The category is checked first because the same number means something else in another category.
bool AcceptPolicy::is_exhaustion(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category() &&
        error.category() != boost::system::generic_category())
        return false;
    const int value = error.value();
    return value == ENOMEM || value == ENFILE || value == EMFILE || value == ENOBUFS;
}

AcceptPolicy::Decision AcceptPolicy::on_error(const boost::system::error_code& error) {
    if (is_exhaustion(error)) {
        // Waiting does not count as a failure: the resources come back by themselves.
        const auto wait = backoff_;
        // Successive waits are 50, 100, 200, 400, 800, then 1000 ms.
        backoff_ = std::min(backoff_ * 2, accept_max_backoff);
        return BackOff{wait};
    }
    ++failures_;
    // A non-transient error gives up at once; transient ones are retried 99 times and the 100th
    // ends it.
    if (is_transient(error) && failures_ < accept_failure_limit)
        return RetryNow{};
    return GiveUp{failures_};
}

}  // namespace tidewren::http::server
