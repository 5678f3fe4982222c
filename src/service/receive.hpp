#pragma once
// The receiving side of the service: the event loop that answers the server's events,
// the controller's "accept" and "decline", and where each received file ends up. Files
// are written under the inbox first and moved into the download directory once complete;
// every file of a session is reported once, before the session's end.

#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tidewren::service {

/// `dir`/`name` when nothing exists there, else the first free `dir`/"{stem} ({n}){ext}"
/// for n = 2, 3, ... (the extension from the last "." on; a name whose only "." leads has
/// no stem).
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);

/// The name an offered file is stored under: the last piece of `offered` between "/" and
/// "\" that is not empty, "." or "..", made safe; "received.bin" when nothing is left.
std::string received_file_name(std::string_view offered);

/// Creates the first free unique_path(`dir`, `name`) exclusively, so that no concurrent
/// upload can choose the same staging file, and returns it. When the file cannot be
/// created for another reason than its existence, the path is returned all the same:
/// writing it will then fail and say why.
std::filesystem::path reserve_unique_path(const std::filesystem::path& dir, std::string_view name);

/// Moves `from` to the first free unique_path(`dir`, `name`), never replacing a file
/// that appears there meanwhile. The final path, or the system's error.
boost::system::result<std::filesystem::path, std::string> move_without_replacing(const std::filesystem::path& from,
                                                                                 const std::filesystem::path& dir,
                                                                                 std::string_view name);

/// Answers the server's events until the channel closes.
boost::asio::awaitable<void> event_loop(std::shared_ptr<ServiceState> state,
                                        std::shared_ptr<http::server::ServerEventChannel> events);

/// "accept": every offered file of the pending request `session_id`, if there is one.
void accept(ServiceState& state, const std::string& session_id);
/// "decline": refuses the pending request `session_id`, if there is one.
void decline(ServiceState& state, const std::string& session_id);

}  // namespace tidewren::service
