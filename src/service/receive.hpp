#pragma once
// The receiving side of the service: the event loop that answers the server's events,
// the controller's "accept" and "decline", and where each received file ends up. The
// service's side of the incoming-transfer machine (core/http/server/incoming.hpp) decides;
// this carries out its actions. Files are written under the inbox first and moved into
// the download directory once complete; every file of a session is reported once, before
// the session's end.

#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tidewren::service {

/// The name an offered file is stored under: the last piece of `offered` between "/" and
/// "\" that is not empty, "." or "..", made safe; "received.bin" when nothing is left.
std::string received_file_name(std::string_view offered);

/// Answers the server's events until the channel closes.
boost::asio::awaitable<void> event_loop(std::shared_ptr<ServiceState> state,
                                        std::shared_ptr<http::server::ServerEventChannel> events);

/// "accept": every offered file of the pending request `session_id`, if there is one.
/// Returns at once: the answer runs on the event loop's strand, where the receiving
/// machine lives. `state` must be owned by a shared_ptr.
void accept(ServiceState& state, const std::string& session_id);
/// "decline": refuses the pending request `session_id`, if there is one; as `accept`.
void decline(ServiceState& state, const std::string& session_id);

}  // namespace tidewren::service
