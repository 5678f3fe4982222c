#pragma once
// The receiving side of the service: the event loop that answers the server's events,
// the controller's "accept" and "decline", and where each received file ends up. Files
// are written under the inbox first and moved into the download directory once complete;
// every file of a session is reported once, before the session's end.

#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tidewren::service {

/// The longest file name, in bytes, a directory takes when it cannot be asked.
inline constexpr std::size_t default_name_limit = 255;

/// The `n`th name tried for `name` (n = 1, 2, ...): `name` itself, then "{stem} ({n}){ext}"
/// (the extension from the last "." on; a name whose only "." leads has no stem). A name
/// longer than `limit` bytes has its stem shortened, on a character boundary, so that it
/// fits with its number and its extension; an extension too long to leave room for a
/// stem counts as part of the stem. `name` is valid UTF-8, and so is the result.
std::string numbered_name(std::string_view name, std::uint64_t n, std::size_t limit = default_name_limit);

/// The longest file name `dir` takes, in bytes.
std::size_t name_limit(const std::filesystem::path& dir);

/// The name an offered file is stored under: the last piece of `offered` between "/" and
/// "\" that is not empty, "." or "..", made safe; "received.bin" when nothing is left.
std::string received_file_name(std::string_view offered);

/// Creates the first free numbered name of `name` in `dir` exclusively, so that no
/// concurrent upload can choose the same staging file, and returns it. Anything present
/// under a name takes it, a dangling symbolic link too. `dir` is created when it is
/// missing. When the file cannot be created for another reason than its existence, the
/// path is returned all the same: writing it will then fail and say why.
std::filesystem::path reserve_unique_path(const std::filesystem::path& dir, std::string_view name);

/// Moves `from` to the first free numbered name of `name` in `dir`, never replacing
/// anything there (a dangling symbolic link included), trying the next number on every
/// name that is taken. The final path, or the system's error.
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
