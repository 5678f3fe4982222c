#pragma once
// What an accept loop does after a failed accept: back off on exhausted resources,
// retry at once on per-connection trouble, give up after too many failures in a row.

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <variant>

namespace tidewren::http::server {

/// First wait after an accept failed for lack of resources.
inline constexpr std::chrono::milliseconds accept_initial_backoff{50};
/// The wait doubles up to this.
inline constexpr std::chrono::milliseconds accept_max_backoff{1000};
/// Consecutive failures after which the loop gives up.
inline constexpr std::uint32_t accept_failure_limit = 100;

class AcceptPolicy {
public:
    struct RetryNow {};
    struct BackOff {
        std::chrono::milliseconds wait;
    };
    /// The loop ends with "accepting connections failed {failures} time(s) in a row".
    struct GiveUp {
        std::uint32_t failures;
    };
    using Decision = std::variant<RetryNow, BackOff, GiveUp>;

    /// A connection was accepted: the count and the back-off start over.
    void on_success();
    /// An accept failed with `error`: what to do next.
    Decision on_error(const boost::system::error_code& error);

    /// True for ENOMEM, ENFILE, EMFILE and ENOBUFS: the process or system ran out.
    static bool is_exhaustion(const boost::system::error_code& error);

private:
    std::uint32_t failures_ = 0;
    std::chrono::milliseconds backoff_ = accept_initial_backoff;
};

}  // namespace tidewren::http::server
