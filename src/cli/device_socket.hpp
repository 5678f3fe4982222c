#pragma once
// The device's local socket: the command that owns this device's helper (`receive`)
// listens on it, and the other commands of the same user reach that helper through it
// instead of starting a second one with the same identity. It lives in a directory only
// this user can enter ($XDG_RUNTIME_DIR/tidewren, else /tmp/tidewren-UID), one socket
// per data directory, and each end checks that the other is a process of this user.

#include "core/util/error.hpp"

#include <optional>
#include <string>

#include <sys/types.h>

namespace tidewren::cli {

/// Where the device of `data_dir` listens; an error when its directory cannot be made
/// private to this user (it is someone else's, a link, or open to others).
util::Result<std::string> device_socket_path(const std::string& data_dir);

/// A connection to the command serving the device at `path`, and that command's pid;
/// nothing when no process of this user serves it.
struct DeviceConnection {
    int fd = -1;
    pid_t server = -1;
};
std::optional<DeviceConnection> connect_device(const std::string& path);

/// Listens at `path` (non-blocking, close-on-exec), replacing a socket nobody serves any
/// more: the caller owns the device's helper, so whatever is there is left over.
util::Result<int> listen_device(const std::string& path);

/// The uid of the process at the other end of the UNIX socket `fd`; nothing when the
/// system does not say.
std::optional<uid_t> peer_uid(int fd, pid_t* pid = nullptr);

/// The command that serves the device's socket, as the process `pid` (of this user, known
/// by the socket's peer credentials) was started: "tidewren up" for the receiver in the
/// background, else "tidewren receive".
std::string device_owner_command(pid_t pid);

}  // namespace tidewren::cli
