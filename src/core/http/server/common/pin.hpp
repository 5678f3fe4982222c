#pragma once
// The PIN that may protect the start of a transfer, and the count of wrong guesses per
// IP address that refuses an address after too many of them.

#include "core/http/server/app_state.hpp"
#include "core/http/server/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tidewren::http::server::common {

/// An address with this many failed attempts is refused before its PIN is looked at.
inline constexpr std::uint32_t max_pin_attempts = 3;

/// The attempt-table key of `ip`: its 4 or 16 address bytes, without an IPv6 scope.
AttemptKey attempt_key(const boost::asio::ip::address& ip);

/// Checks the query's `pin` against the configured `pin`; nullopt when the caller may go
/// on. Without a configured PIN every request passes and `table` is untouched. Otherwise,
/// under the table's lock: 429 "Too many requests" for an address with max_pin_attempts
/// or more failures; 401 "PIN required" without `pin` (the count unchanged); a matching
/// `pin` (exact bytes) clears the address's entry; a different one counts a failure and
/// answers 401 "Invalid PIN".
std::optional<ServerError> check_pin(const std::optional<std::string>& pin, AttemptTable& table,
                                     const std::map<std::string, std::string>& query,
                                     const boost::asio::ip::address& ip);

}  // namespace tidewren::http::server::common
