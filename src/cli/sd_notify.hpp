#pragma once
// Telling the service manager how a service started by it is doing: one datagram of
// "KEY=VALUE" lines to the socket $NOTIFY_SOCKET names (a path, or an abstract name when
// it starts with '@'). Nothing to do when the variable is unset: not run as such a service.

#include <string_view>

namespace tidewren::cli {

/// Sends `state` ("READY=1", "STOPPING=1", "STATUS=..."); false when there is nobody to
/// tell or the datagram could not be sent.
bool notify_service_manager(std::string_view state);

}  // namespace tidewren::cli
