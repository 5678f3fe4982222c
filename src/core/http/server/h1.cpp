/*
 * Serves HTTP/1.1 requests one after another on a single stream, plain or TLS. For each request,
 * serve() parses the head, then races the handler against a watch on the peer, and writes the
 * answer as one string or piece by piece. The handler pulls the request body through Http1Body,
 * which reads from the same stream, buffer and parser as the loop, so only one side may read at a
 * time: the watch starts reading once the body has signalled its end. The buffer outlives each
 * request because it may already hold the start of the next one.
 */
#include "core/http/server/h1.hpp"

#include "core/log/log.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstring>
#include <memory>
#include <vector>

namespace tidewren::http::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace runtime;  // the race operator

namespace {

/// Largest request header block accepted.
constexpr std::uint32_t header_limit = 64 * 1024;
/// Size of the block each read of a request body fills (one chunk).
constexpr std::size_t body_block_size = 128 * 1024;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
// Sent as raw bytes, since no request was parsed to answer. The close header matches serve(),
// which returns right after writing it.
constexpr std::string_view bad_request_answer =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

const auto& logger() {
    static const auto instance = log::get("tidewren::http::server");
    return instance;
}

// The peer closed the connection (with or without TLS close_notify, or by reset).
bool is_closed(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The request body, read straight from the parser into one fresh block per chunk, so
// the chunk handed on is never copied again.
template <class Stream>
class Http1Body final : public RequestBody {
public:
    Http1Body(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expects_continue, Notify done)
        : stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue), done_(std::move(done)) {
        // A request without a body is complete once its head is parsed. The handler may then never
        // call next(), so the signal must come from here, or watch_peer() would wait forever and
        // miss the peer leaving.
        if (parser_.is_done())
            done_.notify();
    }

    // Gives one chunk per call, an empty optional at the end of the body, or an error. After a
    // failure each later call returns the same error without touching the stream again.
    asio::awaitable<BodyRead> next() override {
        if (failed_)
            co_return failed_;
        while (!parser_.is_done()) {
            // Sent on the first read rather than on arrival, so a handler that answers without
            // reading never invites the body.
            if (expects_continue_) {
                // The client waits for this before it sends the body.
                expects_continue_ = false;
                auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(continue_line),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return fail(ec);
            }
            auto block = std::make_shared<std::vector<std::byte>>(body_block_size);
            auto& body = parser_.get().body();
            body.data = block->data();
            body.size = block->size();
            auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
            // The parser reports need_buffer when the block is full. That only means the next call
            // must supply a fresh block.
            if (ec == bhttp::error::need_buffer)
                ec = {};
            if (ec)
                co_return fail(ec);
            // The parser leaves in body.size the room it did not use: if 31072 of the 131072 bytes
            // remain, got is 100000.
            const std::size_t got = block->size() - body.size;
            body.data = nullptr;
            body.size = 0;
            // Signalled before the last chunk is handed over, because a handler that knows the
            // length may not call next() again to see the end.
            if (parser_.is_done())
                done_.notify();
            // A read may consume only chunked framing and yield no body bytes; the loop then reads
            // again, so an empty chunk is never returned. The chunk shares ownership of its whole
            // block, even when only partly filled.
            if (got > 0)
                co_return model::Chunk(std::shared_ptr<const void>(block), std::span<const std::byte>(block->data(), got));
        }
        co_return std::optional<model::Chunk>();
    }

private:
    BodyRead fail(error_code ec) {
        failed_ = ec;
        return ec;
    }

    // Borrowed from serve(): the stream, buffer and parser must outlive this reader.
    Stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expects_continue_;
    Notify done_;
    error_code failed_;
};

// Once the request body is read, watches the connection while the handler works: ends
// when the peer goes away (so the handler is cancelled); pipelined bytes stay buffered
// for the next request and the watch continues until cancelled.
template <class Stream>
asio::awaitable<void> watch_peer(Stream& stream, beast::flat_buffer& buffer, Notify body_done) {
    // Until then the body reader may be reading this stream, and a second read would take bytes
    // that belong to the body.
    co_await body_done.ready();
    for (;;) {
        auto space = buffer.prepare(4096);
        auto [ec, n] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        buffer.commit(n);
    }
}

template <class Stream>
asio::awaitable<error_code> write_string(Stream& stream, unsigned status, const Headers& headers, std::string body,
                                         bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    for (const auto& [name, value] : headers.all())
        res.set(name, value);
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    // Must follow the body assignment: it derives Content-Length from the body's size, so a 5-byte
    // body announces 5.
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Sends the head first, then each chunk as the content yields it, so the whole body is never held
// here. Without a length the body goes out chunked.
template <class Stream>
asio::awaitable<error_code> write_stream(Stream& stream, unsigned status, const Headers& headers,
                                         model::ContentStream content, std::optional<std::uint64_t> length,
                                         bool keep_alive) {
    bhttp::response<bhttp::buffer_body> res{static_cast<bhttp::status>(status), 11};
    for (const auto& [name, value] : headers.all())
        res.set(name, value);
    if (length)
        res.content_length(*length);
    else
        res.chunked(true);
    res.keep_alive(keep_alive);
    res.body().data = nullptr;
    // Tells the serializer that the body is still to come, not empty.
    res.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> serializer{res};
    {
        auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return ec;
    }
    std::uint64_t sent = 0;
    while (auto chunk = co_await content.next()) {
        std::size_t size = chunk->size();
        // Never sends more than announced: with length 10 and 8 bytes sent, a 5-byte chunk is cut
        // to 2. A further chunk is cut to 0 and ends the loop.
        if (length)
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *length - sent));
        if (size == 0)
            break;
        // The body type takes a mutable pointer because parsing uses it too; writing only reads
        // through it. The chunk stays alive until the write below completes.
        res.body().data = const_cast<std::byte*>(chunk->data());
        res.body().size = size;
        res.body().more = true;
        auto [ec, n] = co_await bhttp::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
        // Here need_buffer means that the serializer has sent this piece and wants the next.
        if (ec && ec != bhttp::error::need_buffer)
            co_return ec;
        sent += size;
    }
    if (length && sent != *length) {
        // The content ended early: the announced length cannot be kept, so the
        // connection must end for the peer to notice.
        co_return make_error_code(asio::error::connection_aborted);
    }
    // No data and no more to come: this completes the message, and in chunked mode writes the
    // terminating zero-size chunk.
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    auto [ec, n] = co_await bhttp::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

template <class Stream>
asio::awaitable<error_code> serve(Stream& stream, std::string initial, Handler handler) {
    beast::flat_buffer buffer;
    // Bytes read before this call go in first, so they are parsed as the start of the first
    // request.
    if (!initial.empty()) {
        auto space = buffer.prepare(initial.size());
        std::memcpy(space.data(), initial.data(), initial.size());
        buffer.commit(initial.size());
    }
    for (;;) {
        // A parser handles a single message, so each request gets a new one.
        auto parser = std::make_unique<Parser>();
        // Lifts the parser's default cap on body size; the body is read block by block, not
        // collected here.
        parser->body_limit(boost::none);
        parser->header_limit(header_limit);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (is_closed(ec))
                co_return error_code{};
            // All of the HTTP parser's errors share one category, so this matches any of them,
            // such as a head over header_limit, and not only a bad method. Socket and TLS errors
            // get no answer.
            if (ec.category() == make_error_code(bhttp::error::bad_method).category()) {
                // A malformed request: tell the client, then give up on the connection.
                co_await asio::async_write(stream, asio::buffer(bad_request_answer), asio::as_tuple(asio::use_awaitable));
            }
            co_return ec;
        }

        auto& message = parser->get();
        Request request;
        request.method_text = std::string(message.method_string());
        request.method = method_from_text(request.method_text);
        std::tie(request.path, request.query) = split_target(message.target());
        for (const auto& field : message)
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        const bool expects_continue = [&] {
            auto expect = request.headers.get("expect");
            return expect && boost::beast::iequals(*expect, "100-continue");
        }();
        const bool wants_keep_alive = message.keep_alive();

        Notify body_done;
        request.body = std::make_unique<Http1Body<Stream>>(stream, buffer, *parser, expects_continue, body_done);

        // Whichever side finishes first cancels the other. Index 0 is the handler's answer, index
        // 1 the watch seeing the peer leave, after which nothing is written.
        auto outcome = co_await (handler(std::move(request)) || watch_peer(stream, buffer, body_done));
        if (outcome.index() == 1) {
            logger()->debug("Peer went away before the answer was ready");
            co_return error_code{};
        }
        auto response = std::get<0>(std::move(outcome));

        // A body the handler left unread would be taken for the next request.
        const bool keep_alive = wants_keep_alive && parser->is_done();
        error_code written;
        if (auto* text = std::get_if<std::string>(&response.body))
            written = co_await write_string(stream, response.status, response.headers, std::move(*text), keep_alive);
        else
            written = co_await write_stream(stream, response.status, response.headers,
                                            std::move(std::get<model::ContentStream>(response.body)),
                                            response.content_length, keep_alive);
        // A peer that leaves during the answer counts as a normal end. The connection_aborted of a
        // body cut short is not in is_closed(), so it reaches the caller as an error.
        if (written)
            co_return is_closed(written) ? error_code{} : written;
        if (!keep_alive)
            co_return error_code{};
    }
}

}  // namespace

// The initial bytes and the handler move into the coroutine, but the stream is held by reference
// and must outlive the returned awaitable.
asio::awaitable<error_code> serve_http1(asio::ip::tcp::socket& stream, std::string initial, Handler handler) {
    return serve(stream, std::move(initial), std::move(handler));
}

asio::awaitable<error_code> serve_http1(asio::ssl::stream<asio::ip::tcp::socket>& stream, std::string initial,
                                        Handler handler) {
    return serve(stream, std::move(initial), std::move(handler));
}

}  // namespace tidewren::http::server
