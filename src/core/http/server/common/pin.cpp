#include "core/http/server/common/pin.hpp"

#include <mutex>

namespace tidewren::http::server::common {

AttemptKey attempt_key(const boost::asio::ip::address& ip) {
    if (ip.is_v4()) {
        const auto bytes = ip.to_v4().to_bytes();
        return AttemptKey(bytes.begin(), bytes.end());
    }
    // to_bytes() leaves the scope out, so scoped forms of one address share their entry.
    const auto bytes = ip.to_v6().to_bytes();
    return AttemptKey(bytes.begin(), bytes.end());
}

std::optional<ServerError> check_pin(const std::optional<std::string>& pin, AttemptTable& table,
                                     const std::map<std::string, std::string>& query,
                                     const boost::asio::ip::address& ip) {
    if (!pin)
        return std::nullopt;

    const auto key = attempt_key(ip);
    // One lock for the whole check, so concurrent guesses of one address count in turn.
    std::lock_guard lock(table.mutex);

    std::uint32_t failures = 0;
    if (const auto* count = table.table.find(key)) {
        if (*count >= max_pin_attempts)
            return ServerError::custom(429, "Too many requests");
        failures = *count;
    }

    const auto given = query.find("pin");
    if (given == query.end())
        return ServerError::custom(401, "PIN required");

    if (given->second == *pin) {
        table.table.erase(key);
        return std::nullopt;
    }

    table.table.insert(key, failures + 1);
    return ServerError::custom(401, "Invalid PIN");
}

}  // namespace tidewren::http::server::common
