#include "core/http/engine/h1.hpp"

#include "core/http/engine/chunked.hpp"
#include "core/http/engine/framing.hpp"
#include "core/http/peer_gone.hpp"
#include "core/model/blocks.hpp"
#include "core/util/readable.hpp"

#include "core/log/log.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tidewren::http::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace runtime;  // the race operator

namespace {

/// Largest request header block accepted.
constexpr std::uint32_t header_limit = 64 * 1024;

/// The most of a streamed answer written under one stall deadline.
constexpr std::size_t answer_slice = 64 * 1024;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view bad_request_answer =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view not_implemented_answer =
    "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

const auto& logger() {
    static const auto instance = log::get("tidewren::http::server");
    return instance;
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;


// How one request's body is framed and how far it has been read. Owned by the
// connection's loop, which reads `done` to know whether the connection can go on.
struct BodyProgress {
    enum class Framing { none, length, chunked };

    explicit BodyProgress(const Parser& parser) {
        if (parser.chunked()) {
            framing = Framing::chunked;
        } else if (const auto length = parser.content_length(); length && *length > 0) {
            framing = Framing::length;
            remaining = *length;
        } else {
            done = true;
        }
    }

    Framing framing = Framing::none;
    std::uint64_t remaining = 0;
    ChunkedDecoder decoder;
    bool done = false;
    /// Set when the chunked framing broke: where the body ends is then unknown.
    boost::system::error_code broken;
};

// The request body, read past Beast's parser: what the head's read left in the buffer
// first, then straight from the socket into blocks of the pool. A piece is handed on when
// its block is full or the socket has nothing more right now, so a fast upload arrives in
// pieces of a block each, never copied on its way to the handler.
template <class Stream>
class Http1Body final : public RequestBody {
public:
    Http1Body(Stream& stream, beast::flat_buffer& buffer, BodyProgress& progress, bool expects_continue,
              Notify done, Watchdog& watchdog)
        : stream_(stream), buffer_(buffer), progress_(progress), expects_continue_(expects_continue),
          done_(std::move(done)), watchdog_(watchdog) {
        if (progress_.done)
            done_.notify();
    }

    asio::awaitable<BodyRead> next() override {
        if (failed_)
            co_return failed_;
        if (progress_.done)
            co_return std::optional<model::Chunk>();
        if (expects_continue_ && buffer_.size() == 0) {
            // The client waits for this before it sends the body.
            expects_continue_ = false;
            watchdog_.arm(watchdog_.limits().body_stall, false);
            auto [ec, n] =
                co_await asio::async_write(stream_, asio::buffer(continue_line), asio::as_tuple(asio::use_awaitable));
            watchdog_.disarm();
            if (ec)
                co_return fail(ec);
        }
        expects_continue_ = false;
        for (;;) {
            if (!block_ || model::block_size - end_ < model::min_read_room) {
                block_ = model::take_block();
                start_ = end_ = 0;
            }
            auto* room = block_.get() + end_;
            std::size_t got = 0;
            // Bytes that came with the head, or after the previous request, go first.
            const bool buffered = buffer_.size() > 0;
            if (buffered) {
                got = std::min(buffer_.size(), model::block_size - end_);
                if (progress_.framing == BodyProgress::Framing::length)
                    got = static_cast<std::size_t>(std::min<std::uint64_t>(got, progress_.remaining));
                std::memcpy(room, buffer_.data().data(), got);
            } else {
                std::size_t want = model::block_size - end_;
                if (progress_.framing == BodyProgress::Framing::length)
                    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, progress_.remaining));
                // Only a wait on the peer is bounded: a handler may take its time.
                watchdog_.arm(watchdog_.limits().body_stall, false);
                auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room, want),
                                                                asio::as_tuple(asio::use_awaitable));
                watchdog_.disarm();
                if (ec)
                    co_return fail(ec == asio::error::eof ? make_error_code(bhttp::error::partial_message) : ec);
                got = n;
            }
            const auto taken = take(room, got);
            if (!taken) {
                progress_.broken = taken.error();
                co_return fail(taken.error());
            }
            // What follows the body stays in, or goes to, the connection's buffer.
            if (buffered) {
                buffer_.consume(*taken);
            } else if (*taken < got) {
                auto space = buffer_.prepare(got - *taken);
                std::memcpy(space.data(), room + *taken, got - *taken);
                buffer_.commit(got - *taken);
            }
            if (progress_.done)
                done_.notify();
            const bool full = model::block_size - end_ < model::min_read_room;
            if (end_ > start_ && (progress_.done || full || (buffer_.size() == 0 && !util::readable_now(stream_)))) {
                model::Chunk chunk(block_, std::span<const std::byte>(block_.get() + start_, end_ - start_));
                start_ = end_;
                co_return std::optional<model::Chunk>(std::move(chunk));
            }
            if (progress_.done)
                co_return std::optional<model::Chunk>();
        }
    }

private:
    // Accounts for `count` received bytes at `at` (the end of the block's data): their
    // data stays there and the chunked framing is decoded away. The bytes of the body
    // among them: all but what follows the body's end.
    boost::system::result<std::size_t> take(std::byte* at, std::size_t count) {
        if (progress_.framing == BodyProgress::Framing::length) {
            end_ += count;
            progress_.remaining -= count;
            progress_.done = progress_.remaining == 0;
            return count;
        }
        auto step = progress_.decoder.decode(std::span<std::byte>(at, count));
        if (!step)
            return step.error();
        end_ += step->produced;
        progress_.done = progress_.decoder.done();
        return step->consumed;
    }

    BodyRead fail(error_code ec) {
        failed_ = ec;
        return ec;
    }

    Stream& stream_;
    beast::flat_buffer& buffer_;
    BodyProgress& progress_;
    bool expects_continue_;
    Notify done_;
    Watchdog& watchdog_;
    error_code failed_;
    // The block being filled: [start_, end_) is data not yet handed on.
    std::shared_ptr<std::byte[]> block_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Once the request body is read, watches the connection while the handler works: ends
// when the peer goes away (so the handler is cancelled); pipelined bytes stay buffered
// for the next request and the watch continues until cancelled. Once `most` bytes wait
// in the buffer it stops reading: TCP then holds the peer back, however much it sends.
template <class Stream>
asio::awaitable<void> watch_peer(Stream& stream, beast::flat_buffer& buffer, Notify body_done, std::size_t most) {
    // Most answers are ready before the watch begins, which is then cancelled before its
    // first read: it ends quietly rather than by an exception on every request.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await body_done.ready();
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        co_return;
    while (buffer.size() < most) {
        auto space = buffer.prepare(std::min<std::size_t>(4096, most - buffer.size()));
        auto [ec, n] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        buffer.commit(n);
    }
    // Nothing ends this wait but the handler's answer, which cancels it.
    Notify never;
    co_await never.wait();
}

// Ends a connection whose answer went out before its request body was read. Closing it at
// once would make the peer's stack reset the connection on the unread bytes, and the
// reset can destroy the answer before the peer reads it. So the sending side is shut
// down (the peer reads the answer, then the end), and what the peer still sends is read
// and dropped until it stops, is quiet for a while, or has sent enough.
asio::ip::tcp::socket& raw_socket(asio::ip::tcp::socket& stream) {
    return stream;
}

asio::ip::tcp::socket& raw_socket(util::TlsStream& stream) {
    return stream.next_layer();
}

util::MemoryStream& raw_socket(util::MemoryStream& stream) {
    return stream;
}

template <class Stream>
asio::awaitable<void> linger(Stream& stream, const ConnectionLimits& limits) {
    // Below TLS: what is dropped need not be decrypted.
    auto& socket = raw_socket(stream);
    error_code ec;
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec)
        co_return;
    const auto until = std::chrono::steady_clock::now() + limits.linger_total;
    auto block = model::take_block();
    std::uint64_t dropped = 0;
    while (dropped < limits.linger_bytes) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            co_return;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(left, limits.linger_quiet));
        auto read = co_await (socket.async_read_some(asio::buffer(block.get(), model::block_size),
                                                     asio::as_tuple(asio::use_awaitable)) ||
                              sleep_for(wait));
        if (read.index() == 1)
            co_return;
        auto [read_error, n] = std::get<0>(read);
        if (read_error)
            co_return;
        dropped += n;
    }
}

// Answers a request whose body cannot be told from what follows it, and ends the
// connection: nothing more it carries is taken for a request.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, std::string_view answer, Watchdog& watchdog) {
    watchdog.arm(watchdog.limits().body_stall, false);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return;
    watchdog.arm(watchdog.limits().linger_total, true);
    co_await linger(stream, watchdog.limits());
}

template <class Stream>
asio::awaitable<error_code> write_string(Stream& stream, unsigned status, const Headers& headers, std::string body,
                                         bool keep_alive, Watchdog& watchdog) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    for (const auto& [name, value] : headers.all())
        res.set(name, value);
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    // Head and body leave in one write: one TLS record and one send for a small answer.
    std::string wire;
    wire.reserve(res.body().size() + 512);
    bhttp::response_serializer<bhttp::string_body> serializer{res};
    error_code ec;
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](error_code&, const auto& buffers) {
            for (const auto piece : beast::buffers_range_ref(buffers))
                wire.append(static_cast<const char*>(piece.data()), piece.size());
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    if (ec)
        co_return ec;
    // A peer that does not take its answer is a stalled body too.
    watchdog.arm(watchdog.limits().body_stall, false);
    auto [written, n] = co_await asio::async_write(stream, asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
    watchdog.disarm();
    co_return written;
}

template <class Stream>
asio::awaitable<error_code> write_stream(Stream& stream, unsigned status, const Headers& headers,
                                         model::ContentStream content, std::optional<std::uint64_t> length,
                                         bool keep_alive, Watchdog& watchdog) {
    bhttp::response<bhttp::buffer_body> res{static_cast<bhttp::status>(status), 11};
    for (const auto& [name, value] : headers.all())
        res.set(name, value);
    if (length)
        res.content_length(*length);
    else
        res.chunked(true);
    res.keep_alive(keep_alive);
    res.body().data = nullptr;
    res.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> serializer{res};
    {
        watchdog.arm(watchdog.limits().body_stall, false);
        auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        watchdog.disarm();
        if (ec)
            co_return ec;
    }
    std::uint64_t sent = 0;
    while (auto chunk = co_await content.next()) {
        std::size_t size = chunk->size();
        if (length)
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *length - sent));
        if (size == 0)
            break;
        // A slice at a time, each within the stall bound: a slow peer that keeps taking
        // its answer is never cut, one that takes less than a slice in that time is.
        for (std::size_t at = 0; at < size; at += answer_slice) {
            res.body().data = const_cast<std::byte*>(chunk->data() + at);
            res.body().size = std::min(answer_slice, size - at);
            res.body().more = true;
            watchdog.arm(watchdog.limits().body_stall, false);
            auto [ec, n] = co_await bhttp::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
            watchdog.disarm();
            if (ec && ec != bhttp::error::need_buffer)
                co_return ec;
        }
        sent += size;
    }
    if (length && sent != *length) {
        // The content ended early: the announced length cannot be kept, so the
        // connection must end for the peer to notice.
        co_return make_error_code(asio::error::connection_aborted);
    }
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    watchdog.arm(watchdog.limits().body_stall, false);
    auto [ec, n] = co_await bhttp::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
    watchdog.disarm();
    co_return ec;
}

template <class Stream>
asio::awaitable<error_code> serve(Stream& stream, std::string initial, Handler handler, Watchdog& watchdog,
                                  AnswersAtOnce answers_at_once) {
    const auto& limits = watchdog.limits();
    // What the connection's handler holds of a body read whole, within the server's
    // memory budget.
    const auto held = std::make_shared<HeldBodies>(limits.held_body_bytes, watchdog.memory());
    beast::flat_buffer buffer;
    if (!initial.empty()) {
        auto space = buffer.prepare(initial.size());
        std::memcpy(space.data(), initial.data(), initial.size());
        buffer.commit(initial.size());
    }
    for (bool first = true;; first = false) {
        auto parser = std::make_unique<Parser>();
        parser->body_limit(boost::none);
        parser->header_limit(header_limit);
        // The whole head within the bound, however slowly its bytes come.
        watchdog.arm(first ? limits.request_head : limits.keep_alive, true);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
        watchdog.disarm();
        if (ec) {
            if (peer_went_away(ec))
                co_return error_code{};
            if (ec.category() == make_error_code(bhttp::error::bad_method).category()) {
                // A malformed request: tell the client, then give up on the connection.
                co_await refuse(stream, bad_request_answer, watchdog);
            }
            co_return ec;
        }

        auto& message = parser->get();
        {
            std::vector<std::string_view> codings;
            for (const auto& field : message)
                if (field.name() == bhttp::field::transfer_encoding)
                    codings.push_back(field.value());
            auto framing = request_framing(message.version(), codings);
            // The parser reads the body as chunked only when it agrees.
            if (framing == Framing::readable && !codings.empty() && !parser->chunked())
                framing = Framing::faulty;
            if (framing != Framing::readable) {
                co_await refuse(stream, framing == Framing::faulty ? bad_request_answer : not_implemented_answer,
                                watchdog);
                co_return make_error_code(bhttp::error::bad_transfer_encoding);
            }
        }
        Request request;
        request.method_text = std::string(message.method_string());
        request.method = method_from_text(request.method_text);
        // A target in absolute form is routed by its path, and its authority stands for
        // the Host field, whatever that says.
        const auto absolute = absolute_target(message.target());
        std::tie(request.path, request.query) =
            split_target(absolute ? std::string_view(absolute->origin_form) : std::string_view(message.target()));
        for (const auto& field : message)
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        if (absolute)
            request.headers.set("host", absolute->authority);
        const bool expects_continue = [&] {
            auto expect = request.headers.get("expect");
            return expect && boost::beast::iequals(*expect, "100-continue");
        }();
        const bool wants_keep_alive = message.keep_alive();

        Notify body_done;
        auto progress = std::make_unique<BodyProgress>(*parser);
        request.body =
            std::make_unique<Http1Body<Stream>>(stream, buffer, *progress, expects_continue, body_done, watchdog);
        request.body->held = held;

        Response response;
        if (answers_at_once && answers_at_once(request)) {
            response = co_await handler(std::move(request));
        } else {
            auto outcome =
                co_await (handler(std::move(request)) || watch_peer(stream, buffer, body_done, limits.pipelined_bytes));
            if (outcome.index() == 1) {
                logger()->debug("Peer went away before the answer was ready");
                co_return error_code{};
            }
            response = std::get<0>(std::move(outcome));
        }

        if (progress->broken) {
            // Whatever the handler made of it, the request was malformed, and nothing
            // after it on the connection can be read as a request.
            co_await refuse(stream, bad_request_answer, watchdog);
            co_return progress->broken;
        }

        // A body the handler left unread would be taken for the next request.
        const bool keep_alive = wants_keep_alive && progress->done;
        error_code written;
        if (auto* text = std::get_if<std::string>(&response.body))
            written = co_await write_string(stream, response.status, response.headers, std::move(*text), keep_alive,
                                            watchdog);
        else
            written = co_await write_stream(stream, response.status, response.headers,
                                            std::move(std::get<model::ContentStream>(response.body)),
                                            response.content_length, keep_alive, watchdog);
        if (written)
            co_return peer_went_away(written) ? error_code{} : written;
        if (!progress->done) {
            // Bounded by the linger limits; idle to the server meanwhile.
            watchdog.arm(limits.linger_total, true);
            co_await linger(stream, limits);
            co_return error_code{};
        }
        if (!keep_alive)
            co_return error_code{};
    }
}

}  // namespace

namespace {

// A caller without a watchdog gets one nobody races: its deadlines bound nothing.
template <class Stream>
asio::awaitable<error_code> serve_watched(Stream& stream, std::string initial, Handler handler, Watchdog* watchdog,
                                          AnswersAtOnce answers_at_once) {
    if (watchdog)
        co_return co_await serve(stream, std::move(initial), std::move(handler), *watchdog, std::move(answers_at_once));
    Watchdog unwatched(co_await asio::this_coro::executor, ConnectionLimits{});
    co_return co_await serve(stream, std::move(initial), std::move(handler), unwatched, std::move(answers_at_once));
}

}  // namespace

asio::awaitable<error_code> serve_http1(asio::ip::tcp::socket& stream, std::string initial, Handler handler,
                                        Watchdog* watchdog, AnswersAtOnce answers_at_once) {
    return serve_watched(stream, std::move(initial), std::move(handler), watchdog, std::move(answers_at_once));
}

asio::awaitable<error_code> serve_http1(util::TlsStream& stream, std::string initial, Handler handler,
                                        Watchdog* watchdog, AnswersAtOnce answers_at_once) {
    return serve_watched(stream, std::move(initial), std::move(handler), watchdog, std::move(answers_at_once));
}

asio::awaitable<error_code> serve_http1(util::MemoryStream& stream, std::string initial, Handler handler,
                                        Watchdog* watchdog, AnswersAtOnce answers_at_once) {
    return serve_watched(stream, std::move(initial), std::move(handler), watchdog, std::move(answers_at_once));
}

}  // namespace tidewren::http::engine
