/*
 * Sends one datagram over a Unix socket opened for this call and closed again, so nothing is kept
 * between calls.
 */
#include "cli/sd_notify.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tidewren::cli {

bool notify_service_manager(std::string_view state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr)
        return false;
    const std::string_view path(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict upper bound leaves room for the zero that ends a path; the zeroed `address`
    // supplies it.
    if (path.size() < 2 || path.size() >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@'))
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    // An abstract name: its first byte is zero and its length is exactly what it says.
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    // A path counts its ending zero, an abstract name does not: "/run/n" adds 7 to the offset,
    // "@abc" adds 4.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/'));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const auto sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace tidewren::cli
