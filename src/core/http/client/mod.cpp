#include "core/http/client/mod.hpp"

#include "core/http/client/pool.hpp"
#include "core/http/peer_gone.hpp"
#include "core/http/client/server_cert_verifier.hpp"
#include "core/identity/certificate.hpp"
#include "core/log/log.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/util/tls_stream.hpp"
#include "core/util/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

namespace tidewren::http::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::http::client");
    return instance;
}

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

/// Largest answer head accepted.
constexpr std::uint32_t response_header_limit = 64 * 1024;

}  // namespace

// --- The peer's certificate

ClientResult<std::string> check_peer_key(const std::optional<TlsDetails>& tls,
                                         std::optional<std::string_view> known_key) {
    if (!tls)
        return ClientError::Other{Errc::tls_info_not_found};
    if (!tls->peer_certificate)
        return ClientError::Other{Errc::certificate_not_found};
    const auto& der = *tls->peer_certificate;
    if (auto checked = identity::check_certificate(der, known_key); !checked)
        return ClientError::Other{{Errc::peer_key_refused, checked.error().message}};
    if (known_key)
        return std::string(*known_key);
    auto key = identity::public_key_pem(der);
    if (!key)
        return ClientError::Other{{Errc::peer_key_refused, key.error().message}};
    return std::move(*key);
}

ClientResult<std::string> peer_fingerprint(const std::optional<TlsDetails>& tls) {
    if (!tls)
        return ClientError::Other{Errc::tls_info_not_found};
    if (!tls->peer_certificate)
        return ClientError::Other{Errc::certificate_not_found};
    return identity::compute_fingerprint(*tls->peer_certificate);
}

// --- The exchange

namespace detail {

using Parser = bhttp::response_parser<bhttp::string_body>;

/// A request in flight and then its answer: owns the connection until the answer is
/// complete.
struct Exchange {
    std::shared_ptr<ClientState> client;
    std::string origin;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Parser> parser;
    // Kept apart from the connection, which a failed body read closes.
    std::optional<TlsDetails> tls;

    ~Exchange() {
        // An answer read to its end on a connection both sides keep serves the next call.
        if (connection && parser && parser->is_done() && parser->get().keep_alive())
            client->put_idle(origin, std::move(connection));
    }

    static HttpResponse make_response(std::unique_ptr<Exchange> exchange) {
        return HttpResponse(std::move(exchange));
    }
};

}  // namespace detail

// --- Answers

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const {
    return static_cast<std::uint16_t>(exchange_->parser->get().result_int());
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const auto& message = exchange_->parser->get();
    const auto found = message.find(name);
    if (found == message.end())
        return std::nullopt;
    return std::string(found->value());
}

const std::optional<TlsDetails>& HttpResponse::tls() const {
    return exchange_->tls;
}

namespace {

template <class Stream>
asio::awaitable<error_code> read_rest(Stream& stream, beast::flat_buffer& buffer, detail::Parser& parser) {
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_result);
    co_return ec;
}

}  // namespace

asio::awaitable<boost::system::result<std::string>> HttpResponse::read_body() {
    auto& exchange = *exchange_;
    if (!exchange.connection)
        co_return make_error_code(asio::error::not_connected);  // a read failed before
    auto& connection = *exchange.connection;
    if (!exchange.parser->is_done()) {
        error_code ec;
        if (connection.tls)
            ec = co_await read_rest(*connection.tls, connection.buffer, *exchange.parser);
        else
            ec = co_await read_rest(connection.plain, connection.buffer, *exchange.parser);
        if (ec) {
            // The connection is in no state to carry another request.
            exchange.connection.reset();
            co_return ec;
        }
    }
    co_return std::move(exchange.parser->get().body());
}

// --- The client

namespace {

/// A parsed request URL: where to connect and what to send.
struct Destination {
    bool tls = false;
    /// The address text or host name to resolve.
    std::string host;
    /// A real host name, sent as the TLS server name.
    std::optional<std::string> server_name;
    std::uint16_t port = 0;
    /// scheme://host:port, the key of the idle pool.
    std::string origin;
    /// Request target (path and query) and Host header.
    std::string target;
    std::string host_header;
};

ClientResult<Destination> destination_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return ClientError::Other{{Errc::invalid_url, fmt::format("{}: {}", url, parsed.error().message())}};
    Destination d;
    if (parsed->scheme_id() == boost::urls::scheme::https)
        d.tls = true;
    else if (parsed->scheme_id() != boost::urls::scheme::http)
        return ClientError::Other{{Errc::unsupported_scheme, std::string(url)}};
    switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: d.host = parsed->host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: d.host = parsed->host_ipv6_address().to_string(); break;
    case boost::urls::host_type::name:
        d.host = parsed->encoded_host_name().decode();
        if (!d.host.ends_with(scoped_host_suffix))
            d.server_name = d.host;
        break;
    default: return ClientError::Other{{Errc::unsupported_host, std::string(url)}};
    }
    if (d.host.empty())
        return ClientError::Other{{Errc::no_host, std::string(url)}};
    d.port = parsed->has_port() ? parsed->port_number() : (d.tls ? 443 : 80);
    d.origin = fmt::format("{}://{}", parsed->scheme(), parsed->encoded_host_and_port());
    d.target = std::string(parsed->encoded_target());
    if (d.target.empty() || d.target.front() != '/')
        d.target = "/" + d.target;
    d.host_header = std::string(parsed->encoded_host_and_port());
    return d;
}

ClientError transport(std::string step, error_code code, std::string reason = {}) {
    return ClientError::Transport{std::move(step), code, std::move(reason)};
}

asio::awaitable<ClientResult<std::unique_ptr<detail::Connection>>> open_connection(
    std::shared_ptr<detail::ClientState> client, const Destination& destination) {
    auto endpoints = co_await resolve_host(destination.host, destination.port);
    if (!endpoints)
        co_return transport("name resolution failed", endpoints.error());
    auto connection = std::make_unique<detail::Connection>(client->executor);
    auto [connect_error, endpoint] = co_await asio::async_connect(connection->plain, *endpoints, as_result);
    if (connect_error)
        co_return transport("connection failed", connect_error);
    error_code ignored;
    connection->plain.set_option(tcp::no_delay(true), ignored);
    logger()->debug("Connected to {}", destination.origin);
    if (!destination.tls)
        co_return std::move(connection);

    connection->tls.emplace(std::move(connection->plain), client->tls);
    SSL* ssl = connection->tls->native_handle();
    FingerprintVerifier::record_refusals_in(ssl, &connection->refusal);
    if (destination.server_name)
        SSL_set_tlsext_host_name(ssl, destination.server_name->c_str());
    auto [handshake_error] = co_await connection->tls->async_handshake(asio::ssl::stream_base::client, as_result);
    if (handshake_error)
        co_return transport("TLS handshake failed", handshake_error, connection->refusal);
    connection->details = TlsDetails{util::peer_certificate_der(ssl)};
    co_return std::move(connection);
}

// How far a request has been written, for the stall watch: when it last moved (the call
// started, or a chunk of its body was handed to the connection), and whether it has been
// written whole. Marked by the call, read by the stall watch racing it.
class WriteProgress {
public:
    void moved() { last_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
    void written() { written_ = true; }

    std::chrono::steady_clock::time_point last_move() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load()));
    }
    bool is_written() const { return written_; }

private:
    std::atomic<std::chrono::steady_clock::rep> last_{std::chrono::steady_clock::now().time_since_epoch().count()};
    std::atomic<bool> written_{false};
};

template <class Message>
void set_common_fields(Message& message, const Destination& destination) {
    message.set(bhttp::field::host, destination.host_header);
    message.set(bhttp::field::accept, "*/*");
}

// A streamed body's bytes on their way out, in chunked framing: the request head, then for
// each content chunk its size line, its bytes and the line end, then the last chunk. A
// write hands the stream all of it that is there, and the TLS stream encrypts as much of
// that as one of its writes takes (TlsStream::max_write) into full records: the rest of a
// chunk that did not fit goes out with the chunks after it, so no write carries framing
// alone and the head leaves with the first bytes of the content.
class ChunkedOutput {
public:
    explicit ChunkedOutput(std::string head) : head_(std::move(head)) {
        pieces_.push_back(Piece{asio::buffer(head_), {}, {}});
        size_ = head_.size();
    }

    /// Bytes waiting to be written.
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    void add(model::Chunk chunk) {
        auto& line = pieces_.emplace_back();
        const auto text = fmt::format_to_n(line.text.data(), line.text.size(), "{}{:x}\r\n",
                                           first_ ? "" : "\r\n", chunk.size());
        line.bytes = asio::buffer(line.text.data(), text.size);
        size_ += chunk.size() + text.size;
        const auto bytes = asio::buffer(chunk.data(), chunk.size());
        pieces_.push_back(Piece{bytes, std::move(chunk), {}});
        first_ = false;
    }

    /// Whether a content chunk has been added.
    bool started() const noexcept { return !first_; }

    /// The last chunk, after the line end of the one before; once.
    void finish() {
        if (finished_)
            return;
        finished_ = true;
        static constexpr std::string_view after_content = "\r\n0\r\n\r\n";
        const auto last = first_ ? after_content.substr(2) : after_content;
        pieces_.push_back(Piece{asio::buffer(last), {}, {}});
        size_ += last.size();
    }

    /// What waits, as the buffers of one write.
    const std::vector<asio::const_buffer>& buffers() {
        buffers_.clear();
        for (const auto& piece : pieces_)
            buffers_.push_back(piece.bytes);
        return buffers_;
    }

    /// Drops the first `n` bytes, which were written; a chunk goes once all of it is.
    void consume(std::size_t n) {
        size_ -= n;
        while (n > 0) {
            auto& front = pieces_.front();
            if (n < front.bytes.size()) {
                front.bytes += n;
                return;
            }
            n -= front.bytes.size();
            pieces_.pop_front();
        }
        while (!pieces_.empty() && pieces_.front().bytes.size() == 0)
            pieces_.pop_front();
    }

private:
    struct Piece {
        asio::const_buffer bytes;
        // The content chunk the bytes lie in, or none for framing.
        model::Chunk owner;
        // A size line's text, which `bytes` views (a deque keeps its elements in place).
        std::array<char, 24> text;
    };

    std::string head_;
    std::deque<Piece> pieces_;
    std::vector<asio::const_buffer> buffers_;
    std::size_t size_ = 0;
    bool first_ = true;
    bool finished_ = false;
};

/// Once this much waits to be written, no more ready chunks are taken in: the body moves
/// no faster than the connection takes it, and what is held for it stays bounded.
constexpr std::size_t streamed_write_size = util::TlsStream::max_write;

template <class Message>
std::string head_text(const Message& message) {
    std::ostringstream out;
    out << message.base();
    return std::move(out).str();
}

// Writes a request whose content is streamed chunked, as it is read. Each write takes all
// the content that is ready by then, so reading the file (on the file pool), encrypting and
// the socket's sending overlap: while a write waits for the socket, the reader fills the
// stream's room for the next one.
template <class Stream>
asio::awaitable<error_code> write_streamed(Stream& stream, std::string head, model::ContentStream& content,
                                           const HttpRequest& request, WriteProgress& progress) {
    ChunkedOutput out(std::move(head));
    std::vector<model::Chunk> ready;
    bool ended = false;
    const auto take = [&](model::Chunk chunk) {
        progress.moved();
        if (request.on_chunk)
            request.on_chunk(chunk);
        out.add(std::move(chunk));
    };
    for (;;) {
        // The content is waited for only when nothing of it is left to write.
        if (!ended && (out.empty() || !out.started())) {
            auto chunk = co_await content.next();
            if (chunk) {
                take(std::move(*chunk));
            } else {
                // No chunk and no end: the wait was cancelled, and so is the call.
                ended = content.take_ready(ready, 0);
                if (!ended)
                    co_return asio::error::operation_aborted;
            }
        }
        // One at a time: a chunk may be as large as a whole write.
        while (!ended && out.size() < streamed_write_size) {
            ended = content.take_ready(ready, 1);
            if (ready.empty())
                break;
            take(std::move(ready.front()));
            ready.clear();
        }
        if (ended) {
            // Content cut short (the file could not be read to its end) never gets the
            // last chunk: the request fails, and its connection goes with it, so the peer
            // cannot take the part for the whole.
            if (const auto failure = content.failure())
                co_return failure;
            out.finish();
        }
        if (out.empty())
            co_return error_code{};
        auto [ec, n] = co_await stream.async_write_some(out.buffers(), as_result);
        if (ec)
            co_return ec;
        out.consume(n);
    }
}

// Writes the request, streaming a content body as it is read.
template <class Stream>
asio::awaitable<error_code> write_request(Stream& stream, const Destination& destination, HttpRequest& request,
                                          WriteProgress& progress) {
    if (auto* content = std::get_if<model::ContentStream>(&request.body)) {
        bhttp::request<bhttp::empty_body> message{bhttp::verb::post, destination.target, 11};
        set_common_fields(message, destination);
        if (request.content_type)
            message.set(bhttp::field::content_type, *request.content_type);
        // The length is not known ahead: the content is sent as it is read.
        message.chunked(true);
        co_return co_await write_streamed(stream, head_text(message), *content, request, progress);
    }
    if (auto* text = std::get_if<std::string>(&request.body)) {
        bhttp::request<bhttp::string_body> message{bhttp::verb::post, destination.target, 11};
        set_common_fields(message, destination);
        if (request.content_type)
            message.set(bhttp::field::content_type, *request.content_type);
        message.body() = *text;
        message.prepare_payload();
        auto [ec, n] = co_await bhttp::async_write(stream, message, as_result);
        co_return ec;
    }
    bhttp::request<bhttp::empty_body> message{bhttp::verb::post, destination.target, 11};
    set_common_fields(message, destination);
    if (request.content_type)
        message.set(bhttp::field::content_type, *request.content_type);
    message.content_length(0);
    auto [ec, n] = co_await bhttp::async_write(stream, message, as_result);
    co_return ec;
}

template <class Stream>
asio::awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buffer, detail::Parser& parser) {
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, as_result);
    co_return ec;
}

struct Attempt {
    /// The answer, or why there is none.
    ClientResult<HttpResponse> outcome = ClientError::Other{};
    /// The connection failed before anything of an answer arrived, in a way a stale idle
    /// connection fails: a request that can be sent again may try a fresh connection.
    bool stale = false;
};

asio::awaitable<Attempt> send_on(std::shared_ptr<detail::ClientState> client, const Destination& destination,
                                 std::unique_ptr<detail::Connection> connection, HttpRequest& request,
                                 WriteProgress& progress) {
    auto& c = *connection;
    error_code written;
    if (c.tls)
        written = co_await write_request(*c.tls, destination, request, progress);
    else
        written = co_await write_request(c.plain, destination, request, progress);
    progress.written();
    // Content cut short has no answer worth waiting for: the request failed, and its
    // connection closes with this attempt.
    if (const auto* content = std::get_if<model::ContentStream>(&request.body); content && content->failure()) {
        Attempt attempt;
        attempt.outcome = ClientError::Other{{Errc::file_read_failed, content->failure().message()}};
        co_return attempt;
    }
    // A peer may answer, and close, before it has read the whole request (a refused
    // upload, a refused client certificate): its answer, if any arrived, still counts.
    auto parser = std::make_unique<detail::Parser>();
    parser->header_limit(response_header_limit);
    parser->body_limit(request.answer_limit);
    error_code read;
    if (c.tls)
        read = co_await read_head(*c.tls, c.buffer, *parser);
    else
        read = co_await read_head(c.plain, c.buffer, *parser);
    Attempt attempt;
    if (!read) {
        auto exchange = std::make_unique<detail::Exchange>();
        exchange->client = std::move(client);
        exchange->origin = destination.origin;
        exchange->tls = c.details;
        exchange->connection = std::move(connection);
        exchange->parser = std::move(parser);
        attempt.outcome = detail::Exchange::make_response(std::move(exchange));
        co_return attempt;
    }
    attempt.stale = peer_went_away(read) && (!written || peer_went_away(written)) && !parser->got_some();
    // A TLS alert tells more than the broken pipe of the write it ended.
    if (written && read.category() != asio::error::get_ssl_category())
        attempt.outcome = transport("sending the request failed", written, c.refusal);
    else
        attempt.outcome = transport("reading the response failed", read, c.refusal);
    co_return attempt;
}

asio::awaitable<ClientResult<HttpResponse>> exchange(std::shared_ptr<detail::ClientState> client,
                                                     Destination destination, HttpRequest request,
                                                     std::shared_ptr<WriteProgress> progress) {
    // A body that is read as it is sent cannot be sent twice.
    const bool repeatable = !std::holds_alternative<model::ContentStream>(request.body);
    for (;;) {
        auto connection = client->take_idle(destination.origin);
        const bool reused = connection != nullptr;
        if (reused) {
            logger()->debug("Reusing a connection to {}", destination.origin);
        } else {
            auto opened = co_await open_connection(client, destination);
            if (!opened)
                co_return std::move(opened).error();
            connection = std::move(*opened);
        }
        auto attempt = co_await send_on(client, destination, std::move(connection), request, *progress);
        if (attempt.outcome || !(reused && repeatable && attempt.stale))
            co_return std::move(attempt.outcome);
        logger()->debug("An idle connection to {} was closed by the peer; trying a new one", destination.origin);
    }
}

// Completes once the request has gone `limit` without moving. Once the request is written
// whole only the end of the race ends it; it waits on timers all along, so a runtime
// that stops meanwhile frees it like any other pending wait.
asio::awaitable<void> stalled(std::shared_ptr<const WriteProgress> progress, std::chrono::milliseconds limit) {
    for (;;) {
        const auto still = std::chrono::steady_clock::now() - progress->last_move();
        if (!progress->is_written() && still >= limit)
            co_return;
        co_await runtime::sleep_for(progress->is_written() ? limit
                                                            : std::chrono::ceil<std::chrono::milliseconds>(limit - still));
    }
}

// Completes when `cancel` has fired, and then, for a request written whole, once `grace`
// has passed too: until then the answer may still come.
asio::awaitable<void> cancel_ends(std::shared_ptr<const WriteProgress> progress, runtime::CancellationToken cancel,
                                  std::optional<std::chrono::milliseconds> grace) {
    co_await cancel.cancelled();
    if (grace && progress->is_written())
        co_await runtime::sleep_for(*grace);
}

asio::awaitable<ClientResult<HttpResponse>> run_call(std::shared_ptr<detail::ClientState> client,
                                                     Destination destination, HttpRequest request,
                                                     std::optional<runtime::CancellationToken> cancel) {
    auto progress = std::make_shared<WriteProgress>();
    const auto stall_limit = request.stall_limit;
    const auto grace = request.answer_grace;
    if (cancel && cancel->is_cancelled())
        co_return ClientError::Cancelled{};
    using namespace runtime;  // the race operator
    auto call = exchange(std::move(client), std::move(destination), std::move(request), progress);
    const auto stalled_out = [] { return transport("sending the request failed", asio::error::timed_out); };
    // Only the waits there are take part; the losers are cancelled, and a call that loses
    // drops its connection with its frame.
    if (!cancel && !stall_limit)
        co_return co_await std::move(call);
    if (!stall_limit) {
        auto outcome = co_await (std::move(call) || cancel_ends(progress, *cancel, grace));
        if (outcome.index() == 1)
            co_return ClientError::Cancelled{};
        co_return std::move(std::get<0>(outcome));
    }
    if (!cancel) {
        auto outcome = co_await (std::move(call) || stalled(progress, *stall_limit));
        if (outcome.index() == 1)
            co_return stalled_out();
        co_return std::move(std::get<0>(outcome));
    }
    auto outcome =
        co_await (std::move(call) || cancel_ends(progress, *cancel, grace) || stalled(progress, *stall_limit));
    if (outcome.index() == 1)
        co_return ClientError::Cancelled{};
    if (outcome.index() == 2)
        co_return stalled_out();
    co_return std::move(std::get<0>(outcome));
}

}  // namespace

util::Result<PeerClient> PeerClient::create(asio::any_io_executor executor, const identity::Identity& identity,
                                            std::optional<std::string> expected_fingerprint) {
    std::shared_ptr<detail::ClientState> state;
    try {
        state = std::make_shared<detail::ClientState>(std::move(executor), std::move(expected_fingerprint));
    } catch (const boost::system::system_error& e) {
        return util::Error(Errc::tls_configuration_failed, e.what());
    }
    error_code ec;
    state->tls.use_certificate_chain(asio::buffer(identity.certificate_pem), ec);
    if (ec)
        return util::Error(Errc::invalid_certificate_pem, ec.message());
    state->tls.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem, ec);
    if (ec && ec.category() == asio::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == X509_R_KEY_VALUES_MISMATCH)
        return util::Error(Errc::key_not_of_certificate);
    if (ec)
        return util::Error(Errc::invalid_private_key_pem, ec.message());
    SSL_CTX* context = state->tls.native_handle();
    state->verifier.install(context);
    static constexpr unsigned char alpn[] = "\x08http/1.1";
    // Unlike the rest of OpenSSL, 0 is success here.
    if (SSL_CTX_set_alpn_protos(context, alpn, sizeof alpn - 1) != 0)
        return util::Error(Errc::tls_configuration_failed, "cannot set ALPN");
    return PeerClient(std::move(state));
}

const std::optional<std::string>& PeerClient::expected_fingerprint() const {
    return state_->verifier.expected_fingerprint();
}

asio::awaitable<ClientResult<HttpResponse>> PeerClient::send(HttpRequest request,
                                                             std::optional<runtime::CancellationToken> cancel) const {
    auto destination = destination_of(request.url);
    if (!destination)
        co_return std::move(destination).error();
    // On the caller's executor, serial (the client's loop): the race against the token
    // and the connection's operations never run on two threads at once.
    co_return co_await run_call(state_, std::move(*destination), std::move(request), std::move(cancel));
}

}  // namespace tidewren::http::client
