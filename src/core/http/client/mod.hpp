#pragma once
// The client through which this device calls its peers' HTTP(S) API: mutual TLS with the
// device identity, the peer's fingerprint pinned instead of trusting authorities, URLs
// that can reach link-local IPv6 peers, the checks made on every answer, and the error
// every call returns. The protocol calls themselves live in `http::client::v2`.

#include "core/http/client/errors.hpp"
#include "core/identity/identity.hpp"
#include "core/json/error.hpp"
#include "core/model/transfer.hpp"
#include "core/model/wire.hpp"
#include "core/runtime/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tidewren::http::client {

// --- Errors

/// A status the call does not accept, with the peer's reason when it gave one.
struct StatusCodeError {
    std::uint16_t status = 0;
    /// The `message` of an `ErrorResponse` body, else the whole body text; absent when
    /// that is empty.
    std::optional<std::string> message;

    friend bool operator==(const StatusCodeError&, const StatusCodeError&) = default;
};

/// The error of every client call.
class ClientError {
public:
    /// The peer answered with a status the call does not accept.
    struct StatusCode {
        StatusCodeError error;
    };
    /// Connecting, the TLS handshake (a certificate refused by the verifier included),
    /// sending or receiving failed.
    struct Transport {
        /// What was being done: "connect", "TLS handshake", "send the request", ...
        std::string step;
        /// The network or TLS library's error.
        boost::system::error_code code;
        /// Why the server certificate was refused, when that ended the handshake.
        std::string reason;
    };
    /// A success body could not be read as the expected record.
    struct Json {
        json::Error error;
    };
    /// A local I/O failure.
    struct Io {
        boost::system::error_code code;
    };
    /// Anything else: a bad URL, a failed peer-key check, unreadable content (an `Errc`
    /// with its detail).
    struct Other {
        util::Error error;
    };
    /// The caller's cancellation token fired while the call was running.
    struct Cancelled {};

    using Variant = std::variant<StatusCode, Transport, Json, Io, Other, Cancelled>;

    /// An `Other` without a message (results need a default error).
    ClientError() : value_(Other{}) {}
    ClientError(StatusCode e) : value_(std::move(e)) {}
    ClientError(Transport e) : value_(std::move(e)) {}
    ClientError(Json e) : value_(std::move(e)) {}
    ClientError(Io e) : value_(std::move(e)) {}
    ClientError(Other e) : value_(std::move(e)) {}
    ClientError(Cancelled e) : value_(e) {}

    const Variant& value() const noexcept { return value_; }

    /// The variant `V`, or null when the error is another one.
    template <class V>
    const V* get() const noexcept {
        return std::get_if<V>(&value_);
    }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }

    /// The text the controller sees: "{status};None" or "{status};Some(\"{message}\")"
    /// (message escaped), the transport failure with its causes joined by ": ", the JSON
    /// reader's text, the system error text, the error's message, or "Upload cancelled".
    std::string text() const;

private:
    Variant value_;
};

/// Writes text(); also lets a `ClientResult<T>` be printed.
std::ostream& operator<<(std::ostream& os, const ClientError& error);

template <class T>
using ClientResult = boost::system::result<T, ClientError>;

/// Lets `ClientResult<T>::value()` report an error as `std::runtime_error` carrying text().
[[noreturn]] void throw_exception_from_error(const ClientError& error, const boost::source_location& location);

/// `message` as the text form of an optional message: `"` and `\` and control
/// characters escaped (\0, \t, \r, \n, else \u{hex}), the whole in double quotes.
std::string quoted_message(std::string_view message);

// --- URLs

/// Ends every synthetic host name. Under the reserved ".invalid" top-level name, so it
/// never collides with a real host; URL building and the resolver both use it.
inline constexpr std::string_view scoped_host_suffix = ".scoped.invalid";

/// Where a request goes.
struct RequestTarget {
    model::ProtocolType protocol = model::ProtocolType::https;
    /// IPv4 address, IPv6 address with an optional "%zone", or a host name.
    std::string host;
    std::uint16_t port = 0;
    /// "v2" or "v3".
    std::string api_version;
    /// For example "/prepare-upload".
    std::string path;
    /// Written in this order, each name and value percent-encoded as one component
    /// (every byte but the unreserved characters), so that a peer's text cannot change
    /// what the query says.
    std::vector<std::pair<std::string, std::string>> query;
};

/// The host as a URL carries it: a scoped IPv6 address ("fe80::1%3") becomes the
/// synthetic name "fe80--1s3" + scoped_host_suffix, any other IPv6 literal is put in
/// brackets, everything else is kept.
std::string url_host(std::string_view host);

/// "{protocol}://{host}:{port}/api/tidewren/{version}{path}", then "?" and the query
/// pairs as "name=value" joined by "&", each name and value percent-encoded as one
/// component. Fails (`Other`) when the text is no valid URL.
ClientResult<std::string> build_url(const RequestTarget& target);

/// The scoped IPv6 address a synthetic host name stands for; nothing for any other name.
std::optional<boost::asio::ip::address_v6> scoped_address_of(std::string_view host_name);

/// The client's name resolution: a synthetic name resolves to exactly its scoped
/// address; IP literals to themselves; every other name through the system resolver.
boost::asio::awaitable<boost::system::result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_host(
    std::string host, std::uint16_t port);

// --- Answers

/// The TLS details of the connection that carried an answer.
struct TlsDetails {
    /// DER of the certificate the server presented, if any.
    std::optional<std::vector<unsigned char>> peer_certificate;
};

/// A body as text, decoded with the charset of `content_type` (UTF-8 when it names none
/// or an unknown one; a byte-order mark wins), malformed sequences replaced by U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

/// The `StatusCode` error for an answer the call does not accept: the message is the
/// `ErrorResponse` message when the body is one, else the whole text; an empty one (or
/// an unreadable body, `body` absent) gives no message.
ClientError status_code_error(std::uint16_t status, std::optional<std::string_view> content_type,
                              std::optional<std::string_view> body);

/// The peer-key check of an https answer: the server certificate must be sound and, with
/// a `known_key`, carry that key. Yields the key to keep (the known one, else the
/// certificate's public-key text). Fails (`Other`) with "TLS info not found",
/// "Certificate not found" or the certificate check's error ("Public key mismatch", ...).
ClientResult<std::string> check_peer_key(const std::optional<TlsDetails>& tls,
                                         std::optional<std::string_view> known_key);

/// The fingerprint of the server certificate; fails (`Other`) with "TLS info not found"
/// or "Certificate not found".
ClientResult<std::string> peer_fingerprint(const std::optional<TlsDetails>& tls);

// --- The client

/// Called with every chunk of a streamed body as it is handed to the connection.
using ChunkObserver = std::function<void(const model::Chunk&)>;

/// The largest answer body read.
inline constexpr std::size_t response_body_limit = 32 * 1024 * 1024;

/// The largest answer to a register call read: the record is a few hundred bytes, and
/// what a peer says of itself is kept only to small bounds anyway (model/wire.hpp).
inline constexpr std::size_t register_answer_limit = 64 * 1024;

/// One POST request.
struct HttpRequest {
    std::string url;
    /// The Content-Type header, when one is sent.
    std::optional<std::string> content_type;
    /// No body, a body in memory, or content streamed chunk by chunk (sent chunked).
    std::variant<std::monostate, std::string, model::ContentStream> body;
    /// Sees the chunks of a streamed body.
    ChunkObserver on_chunk;
    /// The longest the request may go without handing a chunk of its body to the
    /// connection, counted from the start of the call until the whole request is written
    /// (connecting included). Past it the call fails with `Transport` (timed out): a peer
    /// that stops reading must not hold the call. The wait for the answer is not bounded
    /// by it. None: no bound.
    std::optional<std::chrono::milliseconds> stall_limit;
    /// How long a request that is written whole still waits for the head of its answer
    /// after the cancel fires: a peer that has taken an upload whole may be answering 200,
    /// and that answer must not be lost to the cancel. None: the cancel ends the call at
    /// once, written or not.
    std::optional<std::chrono::milliseconds> answer_grace;
    /// The largest answer body read; a longer one fails the call with `Transport`.
    std::size_t answer_limit = response_body_limit;
};

namespace detail {
struct ClientState;
struct Exchange;
}  // namespace detail

/// An answer whose head has arrived. Its connection goes back to the client's pool once
/// the body is read (or there is none) and both sides keep the connection; otherwise it
/// is closed when the answer is dropped. Move-only.
class HttpResponse {
public:
    HttpResponse();
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    std::uint16_t status() const;
    /// The value of the first header `name` (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    /// Present exactly for an https answer.
    const std::optional<TlsDetails>& tls() const;

    /// Reads the whole body (at most the request's answer_limit bytes). Call once.
    boost::asio::awaitable<boost::system::result<std::string>> read_body();

private:
    friend struct detail::Exchange;
    explicit HttpResponse(std::unique_ptr<detail::Exchange> exchange);
    std::unique_ptr<detail::Exchange> exchange_;
};

/// The client of one peer: holds the TLS configuration and a pool of idle connections,
/// reused between calls. Copies share them; the connections close when the last copy
/// and the last answer are gone, which must happen before the runtime whose executor the
/// client was given goes. Safe for concurrent calls: a connection carries one request at
/// a time. Its connections live on the loop of that executor, so its calls are made from
/// there (the service's loop, in the helper). Requests go straight to the peer: no proxy
/// is ever used, whatever the environment says.
class PeerClient {
public:
    /// Builds the client: `identity`'s certificate and key as client certificate on every
    /// TLS connection, server certificates checked by a `FingerprintVerifier` with
    /// `expected_fingerprint`, ALPN offering "http/1.1" only, no proxy. Fails with
    /// `invalid_certificate_pem`, `invalid_private_key_pem`, `key_not_of_certificate` or
    /// `tls_configuration_failed`.
    static util::Result<PeerClient> create(boost::asio::any_io_executor executor,
                                          const identity::Identity& identity,
                                          std::optional<std::string> expected_fingerprint);

    /// Sends `request` and waits for the head of the answer. When `cancel` fires first
    /// (and, for a request written whole, its `answer_grace` passes without an answer),
    /// the connection is dropped and the call fails with `Cancelled`; so it is when the
    /// request stalls (see `HttpRequest::stall_limit`), failing with `Transport`.
    boost::asio::awaitable<ClientResult<HttpResponse>> send(
        HttpRequest request, std::optional<runtime::CancellationToken> cancel = std::nullopt) const;

    const std::optional<std::string>& expected_fingerprint() const;

private:
    explicit PeerClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ClientState> state_;
};

}  // namespace tidewren::http::client
