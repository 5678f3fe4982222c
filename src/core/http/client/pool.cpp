#include "core/http/client/pool.hpp"

#include <poll.h>

namespace tidewren::http::client::detail {

namespace {

// An idle connection the peer has closed (or sent something on unasked) is of no use. A
// TLS connection may legitimately hold unread bytes (session tickets sent after the
// handshake), so for it only the peer's end of stream counts.
bool still_open(Connection& connection) {
    if (connection.buffer.size() > 0)
        return false;
    pollfd entry{connection.socket().native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0)
        return false;
    if (ready == 0)
        return true;
    if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return false;
    return connection.tls.has_value();
}

}  // namespace

std::unique_ptr<Connection> ClientState::take_idle(std::string_view origin) {
    std::vector<std::unique_ptr<Connection>> closed;
    std::unique_ptr<Connection> found;
    {
        std::lock_guard lock(mutex);
        auto it = idle.find(origin);
        if (it == idle.end())
            return nullptr;
        auto& list = it->second;
        while (!list.empty() && !found) {
            auto candidate = std::move(list.back());
            list.pop_back();
            if (still_open(*candidate))
                found = std::move(candidate);
            else
                closed.push_back(std::move(candidate));
        }
    }
    return found;
}

void ClientState::put_idle(const std::string& origin, std::unique_ptr<Connection> connection) {
    std::unique_ptr<Connection> surplus;
    std::lock_guard lock(mutex);
    auto& list = idle[origin];
    if (list.size() < idle_connections_per_origin)
        list.push_back(std::move(connection));
    else
        surplus = std::move(connection);
}

}  // namespace tidewren::http::client::detail
