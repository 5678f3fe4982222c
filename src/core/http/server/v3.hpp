#pragma once
// The v3 endpoints: the nonce exchange and the v3 register, and the client identity the
// nonce tables are keyed by.

#include "core/http/server/app_state.hpp"
#include "core/http/server/client_info.hpp"
#include "core/http/server/error.hpp"
#include "core/http/server/exchange.hpp"
#include "core/model/wire.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::http::server::v3 {

/// Bounds, both inclusive, of the decoded length of a peer's nonce.
inline constexpr std::size_t min_nonce_length = 16;
inline constexpr std::size_t max_nonce_length = 128;
/// Length of the nonces this device generates.
inline constexpr std::size_t nonce_length = 32;

/// `bytes` as base64 with the URL-safe alphabet ("-", "_") and no padding.
std::string encode_base64url(std::span<const unsigned char> bytes);

/// Strict inverse of encode_base64url: nullopt for any character outside the URL-safe
/// alphabet ("=" padding, "+" and "/" included), an impossible length, or unused bits
/// that are not zero.
std::optional<std::vector<unsigned char>> decode_base64url(std::string_view text);

/// Who a request comes from, for the nonce tables: the public-key text of the client
/// certificate when there is one and its key can be read (otherwise a WARN line), else
/// the address text.
std::string client_identity(const RequestClientInfo& client);

/// This device's v3 `RegisterResponseDto`: the device info (copied under its lock), the
/// fingerprint as `token`, `hasWebInterface` exactly when the web share offers downloads.
model::RegisterResponseDto own_register_response(const AppState& state);

/// POST v3 nonce: records the peer's nonce (16 to 128 bytes) and answers a new 32-byte
/// one, both by client identity.
boost::asio::awaitable<HandlerResult> nonce(Request& request, const AppState& state, const RequestClientInfo& client);

/// POST v3 register: validates a `RegisterDto` and answers own_register_response().
boost::asio::awaitable<HandlerResult> register_device(Request& request, const AppState& state,
                                                      const RequestClientInfo& client);

}  // namespace tidewren::http::server::v3
