/*
 * Serves the v3 nonce exchange and register, with a strict base64url codec for the nonces. The
 * nonce handler decodes and measures the peer's nonce, files it under the client's identity, then
 * draws one of its own, files that under the same identity and sends it back. The two tables are
 * shared state with a mutex each, held just for the insert and not across a co_await. Register
 * checks that the body parses and answers with this device's description.
 */
#include "core/http/server/v3.hpp"

#include "core/http/server/common/collect_to_json.hpp"
#include "core/identity/certificate.hpp"
#include "core/log/log.hpp"

#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <utility>

namespace tidewren::http::server::v3 {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::http::server::v3");
    return instance;
}

// By hand: Beast's base64 knows only the padded standard alphabet and decodes leniently,
// while a nonce must be refused unless it is exactly the unpadded URL-safe form.
constexpr std::string_view base64url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Must agree with the order of `base64url_alphabet`, which the encoder indexes. The standard
// alphabet's '+' and '/', the padding '=' and white space all give -1, which makes the decoder
// refuse the text.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

}  // namespace

std::string encode_base64url(std::span<const unsigned char> bytes) {
    std::string out;
    // The exact unpadded length, rounded up: 1 byte needs 2 characters, 2 need 3, 3 need 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += base64url_alphabet[(v >> 18) & 63];
        out += base64url_alphabet[(v >> 12) & 63];
        out += base64url_alphabet[(v >> 6) & 63];
        out += base64url_alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A lone byte fills the top 8 of 24 bits, so two characters carry it and the last one's low
    // four bits are zero: 0xFF becomes "_w".
    if (rest == 1) {
        const unsigned v = bytes[i] << 16;
        out += base64url_alphabet[(v >> 18) & 63];
        out += base64url_alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += base64url_alphabet[(v >> 18) & 63];
        out += base64url_alphabet[(v >> 12) & 63];
        out += base64url_alphabet[(v >> 6) & 63];
    }
    return out;
}

// Characters add six bits each to `bits`, and a byte leaves from the top once eight are held. "_w"
// gives 63, then 4080 with 12 bits held; shifting by 4 yields 0xFF and leaves 0. "_x" would leave
// 1 and is refused. Empty text decodes to an empty vector, so checking the length is up to the
// caller.
std::optional<std::vector<unsigned char>> decode_base64url(std::string_view text) {
    // A final group of one character cannot carry a whole byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() * 3 / 4);
    unsigned bits = 0;
    int pending = 0;  // bits held in `bits`, always below 8 between characters
    for (const char c : text) {
        const int value = base64url_value(c);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<unsigned char>(bits >> pending));
            // Drops the bits just written out, so the accumulator stays small however long the
            // text is and the final zero test sees only leftover bits.
            bits &= (1u << pending) - 1;
        }
    }
    // The unused low bits of the last character must be zero: one text per byte string.
    if (bits != 0)
        return std::nullopt;
    return out;
}

// Prefers the certificate's public key, so a client keeps its identity when its address changes.
// Without a certificate, or when the key cannot be extracted, the address text stands in.
std::string client_identity(const RequestClientInfo& client) {
    if (client.certificate) {
        auto key = identity::public_key_pem(*client.certificate);
        if (key)
            return std::move(*key);
        logger()->warn("Failed to extract public key from certificate: {}", key.error().message);
    }
    return client.address.text();
}

model::RegisterResponseDto own_register_response(const AppState& state) {
    auto device = state.device_info->get();
    model::RegisterResponseDto response;
    response.alias = std::move(device.alias);
    response.version = std::move(device.version);
    response.device_model = std::move(device.device_model);
    response.device_type = device.device_type;
    // The v3 response has its own field names: the device's fingerprint travels as `token`, and
    // the web share's download state as `has_web_interface`.
    response.token = std::move(device.fingerprint);
    response.has_web_interface = state.web_share->is_download();
    return response;
}

boost::asio::awaitable<HandlerResult> nonce(Request& request, const AppState& state, const RequestClientInfo& client) {
    auto body = co_await common::collect_json<model::NonceRequest>(*request.body);
    if (!body)
        co_return body.error();

    auto received = decode_base64url(body->nonce);
    if (!received) {
        logger()->warn("Failed to decode nonce from base64");
        co_return ServerError::bad_request("Invalid nonce format");
    }
    // Checked on the decoded bytes, not the text, and before anything is stored, so a refused
    // nonce leaves both tables as they were.
    if (received->size() < min_nonce_length || received->size() > max_nonce_length) {
        logger()->warn("Invalid nonce received");
        co_return ServerError::bad_request("Invalid nonce");
    }

    // Computed once and used as the key for both tables, so the received and the sent nonce of one
    // exchange can be found under the same identity.
    const auto identity = client_identity(client);
    {
        std::lock_guard lock(state.received_nonces->mutex);
        state.received_nonces->table.insert(identity, std::move(*received));
    }

    std::vector<unsigned char> sent(nonce_length);
    if (RAND_bytes(sent.data(), static_cast<int>(sent.size())) != 1)
        co_return ServerError::internal("the random generator failed to produce a nonce");
    // Encoded before the insert below, which moves `sent` away.
    const model::NonceResponse response{encode_base64url(sent)};
    {
        std::lock_guard lock(state.sent_nonces->mutex);
        state.sent_nonces->table.insert(identity, std::move(sent));
    }

    logger()->info("Nonce exchange successful for client: {} (ID: {})", client.address.text(), identity);
    co_return Response::bytes(200, "application/json", model::to_json(response));
}

boost::asio::awaitable<HandlerResult> register_device(Request& request, const AppState& state,
                                                      const RequestClientInfo&) {
    // The record is only validated: nothing of it is used.
    auto body = co_await common::collect_json<model::RegisterDto>(*request.body);
    // A body that does not parse ends here with its own error; otherwise the reply depends on this
    // device's state alone.
    if (!body)
        co_return body.error();
    co_return Response::bytes(200, "application/json", model::to_json(own_register_response(state)));
}

}  // namespace tidewren::http::server::v3
