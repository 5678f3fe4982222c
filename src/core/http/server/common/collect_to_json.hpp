#pragma once
// Reading a JSON request body whole: shared by every endpoint whose body is a record.

#include "core/http/server/error.hpp"
#include "core/http/server/exchange.hpp"
#include "core/json/error.hpp"
#include "core/json/record.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tidewren::http::server::common {

/// The most bytes of a JSON body read before the request is refused with 413
/// "Request body too large". Our own bound: the records read this way are small.
inline constexpr std::size_t json_body_limit = 4 * 1024 * 1024;

/// The whole body as text. Fails with 413 "Request body too large" (reading stops) once
/// more than json_body_limit bytes arrived, or once the bodies its connection's handlers
/// hold would pass the connection's bound; with 503 "Server busy" once what all
/// connections hold would pass the server's memory budget even after closing those that
/// hold bytes idly; and with Internal when the body cannot be read from the connection.
boost::asio::awaitable<boost::system::result<std::string, ServerError>> collect_body(RequestBody& body);

/// 400 "Invalid JSON body": the answer to a body that is not the expected record.
ServerError invalid_json_body();

namespace detail {
/// WARN "Failed to parse JSON body: {}" (target tidewren::http::server::common::collect_to_json).
void log_invalid_json(const json::Error& error);
}  // namespace detail

/// Reads the whole body (see collect_body) and reads it as `T` (json::read_text: JSON
/// whitespace may follow the value, nothing else). A body that is not a `T` is logged
/// and answered invalid_json_body(). No Content-Type is required.
template <class T>
boost::asio::awaitable<boost::system::result<T, ServerError>> collect_json(RequestBody& body) {
    auto text = co_await collect_body(body);
    if (!text)
        co_return text.error();
    auto record = json::read_text<T>(*text);
    if (!record) {
        detail::log_invalid_json(record.error());
        co_return invalid_json_body();
    }
    co_return std::move(*record);
}

}  // namespace tidewren::http::server::common
