#include "core/http/engine/h1.hpp"

#include "core/http/engine/h1_answer.hpp"
#include "core/http/engine/h1_session.hpp"
#include "core/http/peer_gone.hpp"
#include "core/log/log.hpp"
#include "core/model/blocks.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/util/readable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

namespace tidewren::http::engine {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace runtime;  // the race operator

namespace {

/// The most of a streamed answer written under one stall deadline.
constexpr std::size_t answer_slice = 64 * 1024;

const auto& logger() {
    static const auto instance = log::get("tidewren::http::server");
    return instance;
}

// The request body as the handler reads it: the session frames it, this reads the
// socket when the session wants bytes. A piece is handed on when its block is full or the
// socket has nothing more right now, so a fast upload arrives in pieces of a block each,
// never copied on its way to the handler.
template <class Stream>
class Http1Body final : public RequestBody {
public:
    Http1Body(Stream& stream, H1Session& session, Notify done, Watchdog& watchdog)
        : stream_(stream), session_(session), done_(std::move(done)), watchdog_(watchdog) {
        if (session_.body_done()) {
            told_done_ = true;
            done_.notify();
        }
    }

    asio::awaitable<BodyRead> next() override {
        if (failed_)
            co_return failed_;
        if (session_.take_continue()) {
            watchdog_.arm(watchdog_.limits().body_stall, false);
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(continue_answer),
                                                      asio::as_tuple(asio::use_awaitable));
            watchdog_.disarm();
            if (ec)
                co_return fail(ec);
        }
        for (;;) {
            const auto next = session_.body_next();
            if (session_.body_done() && !told_done_) {
                told_done_ = true;
                done_.notify();
            }
            switch (next) {
            case H1Session::BodyNext::end:
                co_return std::optional<model::Chunk>();
            case H1Session::BodyNext::fault:
                co_return fail(session_.body_fault());
            case H1Session::BodyNext::piece:
                co_return std::optional<model::Chunk>(session_.take_piece());
            case H1Session::BodyNext::piece_or_read:
                if (!util::readable_now(stream_))
                    co_return std::optional<model::Chunk>(session_.take_piece());
                break;
            case H1Session::BodyNext::read:
                break;
            }
            const auto room = session_.read_room();
            // Only a wait on the peer is bounded: a handler may take its time.
            watchdog_.arm(watchdog_.limits().body_stall, false);
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                            asio::as_tuple(asio::use_awaitable));
            watchdog_.disarm();
            if (ec)
                co_return fail(ec == asio::error::eof ? make_error_code(bhttp::error::partial_message) : ec);
            session_.feed_read(n);
        }
    }

private:
    BodyRead fail(error_code ec) {
        failed_ = ec;
        return ec;
    }

    Stream& stream_;
    H1Session& session_;
    Notify done_;
    Watchdog& watchdog_;
    error_code failed_;
    // Whether the watch of the peer was told that the body has ended.
    bool told_done_ = false;
};

// What the watch of the peer reads at a time: a peer that sends while it waits is rare.
constexpr std::size_t watch_read_size = 4096;

// Once the request body is read, watches the connection while the handler works: ends
// when the peer goes away (so the handler is cancelled); pipelined bytes stay in the
// session for the next request and the watch continues until cancelled. Once the
// session's pipelined bound is reached it stops reading: TCP then holds the peer back,
// however much it sends.
template <class Stream>
asio::awaitable<void> watch_peer(Stream& stream, H1Session& session, Notify body_done) {
    // Most answers are ready before the watch begins, which is then cancelled before its
    // first read: it ends quietly rather than by an exception on every request.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await body_done.ready();
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        co_return;
    // The session offers no room once the pipelined bound is reached.
    for (auto room = session.read_room(); !room.empty(); room = session.read_room()) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), std::min(room.size(), watch_read_size)),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        session.feed_read(n);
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
asio::awaitable<error_code> write_all(Stream& stream, std::string_view bytes, Watchdog& watchdog) {
    // A peer that does not take its answer is a stalled body too.
    watchdog.arm(watchdog.limits().body_stall, false);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    watchdog.disarm();
    co_return ec;
}

template <class Stream>
asio::awaitable<error_code> write_stream(Stream& stream, unsigned status, const Headers& headers,
                                         model::ContentStream content, std::optional<std::uint64_t> length,
                                         bool keep_alive, Watchdog& watchdog) {
    StreamedAnswer answer(length);
    {
        const auto head = answer.head(status, headers, keep_alive);
        const auto ec = co_await write_all(stream, head, watchdog);
        if (ec)
            co_return ec;
    }
    while (auto chunk = co_await content.next()) {
        const auto size = answer.fit(chunk->size());
        if (size == 0)
            break;
        // A slice at a time, each within the stall bound: a slow peer that keeps taking
        // its answer is never cut, one that takes less than a slice in that time is.
        for (std::size_t at = 0; at < size; at += answer_slice) {
            const auto slice = std::min(answer_slice, size - at);
            const auto frame = answer.frame(slice);
            const std::array<asio::const_buffer, 3> pieces{asio::buffer(frame.before),
                                                           asio::buffer(chunk->data() + at, slice),
                                                           asio::buffer(frame.after)};
            watchdog.arm(watchdog.limits().body_stall, false);
            auto [ec, n] = co_await asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
            watchdog.disarm();
            if (ec)
                co_return ec;
        }
    }
    const auto end = answer.end();
    if (!end)
        co_return end.error();
    if (end->empty())
        co_return error_code{};
    co_return co_await write_all(stream, *end, watchdog);
}

template <class Stream>
asio::awaitable<error_code> serve(Stream& stream, std::string initial, Handler handler, Watchdog& watchdog,
                                  AnswersAtOnce answers_at_once) {
    const auto& limits = watchdog.limits();
    // What the connection's handler holds of a body read whole, within the server's
    // memory budget.
    const auto held = std::make_shared<HeldBodies>(limits.held_body_bytes, watchdog.memory());
    H1Session session(limits.pipelined_bytes);
    session.feed(std::as_bytes(std::span(initial.data(), initial.size())));
    for (bool first = true;; first = false) {
        // The whole head within the bound, however slowly its bytes come.
        watchdog.arm(first ? limits.request_head : limits.keep_alive, true);
        while (session.state() == H1Session::State::head) {
            const auto room = session.read_room();
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::eof) {
                session.feed_end();
            } else if (ec) {
                watchdog.disarm();
                co_return peer_went_away(ec) ? error_code{} : ec;
            } else {
                session.feed_read(n);
            }
        }
        watchdog.disarm();
        if (session.state() == H1Session::State::ended)
            co_return error_code{};
        if (const auto refusal = session.refusal()) {
            co_await refuse(stream, refusal->answer, watchdog);
            co_return refusal->error;
        }

        auto request = std::move(*session.take_request());
        Notify body_done;
        request.body = std::make_unique<Http1Body<Stream>>(stream, session, body_done, watchdog);
        request.body->held = held;

        Response response;
        if (answers_at_once && answers_at_once(request)) {
            response = co_await handler(std::move(request));
        } else {
            auto outcome = co_await (handler(std::move(request)) || watch_peer(stream, session, body_done));
            if (outcome.index() == 1) {
                logger()->debug("Peer went away before the answer was ready");
                co_return error_code{};
            }
            response = std::get<0>(std::move(outcome));
        }

        if (const auto refusal = session.refusal()) {
            // Whatever the handler made of it, the request was malformed, and nothing
            // after it on the connection can be read as a request.
            co_await refuse(stream, refusal->answer, watchdog);
            co_return refusal->error;
        }

        // A body the handler left unread would be taken for the next request.
        const bool keep_alive = session.keep_alive();
        error_code written;
        if (auto* text = std::get_if<std::string>(&response.body)) {
            const auto wire = answer_bytes(response.status, response.headers, std::move(*text), keep_alive);
            written = co_await write_all(stream, wire, watchdog);
        } else {
            written = co_await write_stream(stream, response.status, response.headers,
                                            std::move(std::get<model::ContentStream>(response.body)),
                                            response.content_length, keep_alive, watchdog);
        }
        if (written)
            co_return peer_went_away(written) ? error_code{} : written;
        if (!session.body_done()) {
            // Bounded by the linger limits; idle to the server meanwhile.
            watchdog.arm(limits.linger_total, true);
            co_await linger(stream, limits);
            co_return error_code{};
        }
        if (!keep_alive)
            co_return error_code{};
        session.next_request();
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
