#include "core/http/engine/h2_connection.hpp"

#include "core/http/engine/h2_session.hpp"
#include "core/http/peer_gone.hpp"
#include "core/log/log.hpp"
#include "core/model/blocks.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"
#include "core/util/readable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

namespace tidewren::http::engine {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Frames are gathered up to this many bytes before a write, so small frames share one.
constexpr std::size_t write_batch_size = 64 * 1024;
// Chunks of a streamed answer held per stream while the peer's window is closed.
constexpr std::size_t max_buffered_answer_chunks = 2;
// While a large upload comes in, the socket wakes its reader only once this many bytes
// wait in it (SO_RCVLOWAT), so that one wake-up takes a few blocks' worth instead of the
// TLS record or two that have arrived since the last read.
constexpr std::size_t max_read_low_water = 1024 * 1024;
// Below this the mark is not worth a system call: the socket wakes its reader on any byte.
constexpr std::size_t min_read_low_water = 64 * 1024;
// What the mark stays below the bytes the peer is bound to send: the TLS layer may hold
// that much of them already, taken from the socket and not yet fed to the session.
constexpr std::size_t read_low_water_margin = 256 * 1024;
// The mark is for fast peers only: one that sent less than this many bytes in the last
// period, or kept the reader waiting longer than a period for its mark, is read as its
// bytes come, so that a slow upload's progress shows as it goes.
constexpr std::uint64_t fast_peer_bytes_per_second = 50'000'000;
constexpr auto fast_peer_period = std::chrono::milliseconds(50);
// How long a stopping connection may take to deliver its GOAWAY.
constexpr auto goodbye_grace = std::chrono::seconds(1);

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::http::server");
    return instance;
}

// What the connection keeps of a stream whose handler runs. Touched on the connection's
// executor only, except the signals, which the body reader waits on wherever it runs.
struct StreamRun {
    explicit StreamRun(std::int32_t stream_id) : id(stream_id) {}

    const std::int32_t id;
    runtime::Notify body_arrived;
    runtime::Notify answer_room;
    bool closed = false;
    bool handler_running = false;
    // Cancels the handler. Emitted on the connection's executor, where the handler runs.
    asio::cancellation_signal cancel;
};

class Connection;

asio::awaitable<void> run_handler(std::shared_ptr<Connection> connection, std::shared_ptr<StreamRun> run,
                                  Request request);

// One HTTP/2 connection: its session, and a handler run per request, all on the
// connection's executor (its loop: one thread).
// The read and write loops move bytes between the session and the socket; after each
// session call the connection acts on the session's events.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::any_io_executor executor, Handler handler, const ConnectionLimits& limits,
               std::shared_ptr<MemoryBudget::Share> memory)
        : executor_(std::move(executor)), handler_(std::move(handler)), session_(limits, {}, memory),
          held_(std::make_shared<HeldBodies>(limits.held_body_bytes, std::move(memory))) {}

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Handler& handler() const { return handler_; }
    H2Session& session() { return session_; }

    error_code start(std::string_view initial) {
        if (auto failed = session_.start())
            return failed;
        open_.store(true, std::memory_order_release);
        auto failed = session_.feed(std::as_bytes(std::span(initial.data(), initial.size())));
        settle();
        return failed;
    }

    /// Feeds the session the `count` bytes read into its read room.
    error_code feed_read(std::size_t count) {
        auto failed = session_.feed_read(count);
        settle();
        return failed;
    }

    error_code produce(std::string& out) {
        auto failed = session_.produce(out, write_batch_size);
        settle();
        return failed;
    }

    void drain() {
        session_.drain();
        settle();
    }

    void say_goodbye() {
        session_.terminate();
        write_wanted.notify();
    }

    /// Resets the streams the peer let stall; true when the connection has been idle for
    /// keep-alive.
    bool look_after(std::chrono::steady_clock::time_point now) {
        const bool idle = session_.look_after(now);
        write_wanted.notify();
        return idle;
    }

    /// The connection is over: open streams' bodies break off and their handlers are
    /// cancelled. A handler that outlives it finds the session closed.
    void teardown() {
        open_.store(false, std::memory_order_release);
        session_.close();
        settle();
    }

    /// Frees the session without waking anyone: the runtime is going away.
    void abandon() {
        open_.store(false, std::memory_order_release);
        session_.abandon();
        runs_.clear();
    }

    bool respond(std::int32_t stream, Response& response, bool head_request) {
        const bool streamed = session_.respond(stream, response, head_request);
        write_wanted.notify();
        return streamed;
    }

    void push_answer(std::int32_t stream, model::Chunk chunk) {
        session_.push_answer(stream, std::move(chunk));
        write_wanted.notify();
    }

    void end_answer(std::int32_t stream) {
        session_.end_answer(stream);
        write_wanted.notify();
    }

    void reset(std::int32_t stream, std::uint32_t code) {
        session_.reset(stream, code);
        write_wanted.notify();
    }

    /// Gives `bytes` of flow-control credit back to the peer. Any thread.
    void credit(std::int32_t stream, std::size_t bytes) {
        // Nothing is posted to a connection that is over: its runtime may be going away.
        if (bytes == 0 || !open_.load(std::memory_order_acquire))
            return;
        auto give_back = [self = shared_from_this(), stream, bytes] {
            self->session_.consume(stream, bytes);
            self->write_wanted.notify();
        };
        asio::dispatch(executor_, std::move(give_back));
    }

    /// Wakes the write loop: the session may have something to send.
    runtime::Notify write_wanted;

    /// The socket whose wake-ups the connection batches; none (-1) for a stream in memory.
    void watch_socket(int fd) { socket_ = fd; }

    /// After a feed: how many bytes the socket waits for before it wakes the reader, set
    /// from what the peer is bound to send, so the reader never waits for bytes that are
    /// not coming.
    void adjust_read_low_water(std::size_t fed) {
        fed_since_look_ = true;
        if (socket_ < 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        fed_in_period_ += fed;
        if (const auto elapsed = now - period_start_; elapsed >= fast_peer_period) {
            const auto seconds = std::chrono::duration<double>(elapsed).count();
            fast_peer_ = static_cast<double>(fed_in_period_) >= seconds * fast_peer_bytes_per_second;
            period_start_ = now;
            fed_in_period_ = 0;
        }
        if (now - last_feed_ > fast_peer_period)
            fast_peer_ = false;
        last_feed_ = now;
        const auto promised = fast_peer_ ? session_.body_bytes_promised() : 0;
        std::size_t mark = 1;
        if (promised >= min_read_low_water + read_low_water_margin) {
            // In steps of the smallest mark: it moves with every feed otherwise, and each
            // move is a system call.
            const auto room = std::min<std::uint64_t>(max_read_low_water, promised - read_low_water_margin);
            mark = static_cast<std::size_t>(room / min_read_low_water * min_read_low_water);
        }
        set_read_low_water(mark);
    }

    /// At each look: a connection that fed nothing since the last one wakes its reader on
    /// any byte again, so a peer that slowed down is not kept waiting below the mark.
    void relax_read_low_water() {
        if (!std::exchange(fed_since_look_, false))
            set_read_low_water(1);
    }

private:
    // Acts on what the session reported, until it reports nothing more (a handler started
    // here may run up to its first wait at once).
    void settle() {
        for (auto events = session_.take_events(); !events.empty(); events = session_.take_events())
            for (const auto& event : events)
                act_on(event);
    }

    void act_on(const H2Event& event) {
        if (event.kind == H2Event::Kind::request) {
            start_handler(event.stream);
            return;
        }
        const auto it = runs_.find(event.stream);
        if (it == runs_.end())
            return;
        const auto run = it->second;
        switch (event.kind) {
        case H2Event::Kind::body:
        case H2Event::Kind::body_end:
            run->body_arrived.notify();
            break;
        case H2Event::Kind::answer_room:
            run->answer_room.notify();
            break;
        case H2Event::Kind::closed:
            runs_.erase(it);
            run->closed = true;
            run->body_arrived.notify();
            run->answer_room.notify();
            if (run->handler_running) {
                // Posted: the handler must not be resumed from inside the connection's
                // own work on the session.
                asio::post(executor_, [run] { run->cancel.emit(asio::cancellation_type::terminal); });
            }
            break;
        case H2Event::Kind::request:
            break;
        }
    }

    void start_handler(std::int32_t stream);

    void set_read_low_water(std::size_t mark) {
        if (socket_ < 0 || mark == read_low_water_)
            return;
        const int value = static_cast<int>(mark);
        if (::setsockopt(socket_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
            read_low_water_ = mark;
        else
            socket_ = -1;  // a socket that refuses it is read as it comes
    }

    asio::any_io_executor executor_;
    Handler handler_;
    H2Session session_;
    // What the connection's handlers hold of bodies read whole, together.
    std::shared_ptr<HeldBodies> held_;
    std::map<std::int32_t, std::shared_ptr<StreamRun>> runs_;
    // False once the session is gone. Any thread.
    std::atomic<bool> open_{false};
    int socket_ = -1;
    std::size_t read_low_water_ = 1;
    bool fed_since_look_ = false;
    // How fast the peer sends: what was fed in the period that began at period_start_.
    bool fast_peer_ = false;
    std::chrono::steady_clock::time_point period_start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_feed_ = period_start_;
    std::uint64_t fed_in_period_ = 0;
};

// A request body fed by DATA frames. Taking a chunk gives its bytes back to the peer's
// flow-control window; dropping the reader discards the rest of the body.
class Http2Body final : public RequestBody {
public:
    Http2Body(std::shared_ptr<Connection> connection, std::shared_ptr<StreamRun> run,
              std::shared_ptr<H2BodyQueue> queue, std::shared_ptr<HeldBodies> held_bodies)
        : connection_(std::move(connection)), run_(std::move(run)), queue_(std::move(queue)) {
        held = std::move(held_bodies);
    }

    ~Http2Body() override { connection_->credit(run_->id, queue_->discard()); }

    asio::awaitable<BodyRead> next() override {
        for (;;) {
            auto taken = queue_->take();
            if (taken.chunk) {
                connection_->credit(run_->id, taken.chunk->size());
                co_return BodyRead(std::move(taken.chunk));
            }
            if (taken.error)
                co_return BodyRead(boost::system::in_place_error, taken.error);
            if (taken.ended)
                co_return BodyRead(std::optional<model::Chunk>());
            co_await run_->body_arrived.wait();
        }
    }

private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<StreamRun> run_;
    std::shared_ptr<H2BodyQueue> queue_;
};

void Connection::start_handler(std::int32_t stream) {
    auto request = session_.take_request(stream);
    if (!request)
        return;
    auto run = std::make_shared<StreamRun>(stream);
    runs_.emplace(stream, run);
    request->body = std::make_unique<Http2Body>(shared_from_this(), run, session_.body_queue(stream), held_);
    run->handler_running = true;
    auto on_end = [run](std::exception_ptr escaped) {
        run->handler_running = false;
        if (!escaped)
            return;
        try {
            std::rethrow_exception(escaped);
        } catch (const boost::system::system_error& e) {
            // Cancelled while streaming its answer: the stream is gone, nothing to do.
            if (e.code() != asio::error::operation_aborted)
                logger()->error("HTTP/2 stream {} failed: {}", run->id, e.what());
        } catch (const std::exception& e) {
            logger()->error("HTTP/2 stream {} failed: {}", run->id, e.what());
        }
    };
    // Dispatched: the handler runs here until its first wait.
    asio::co_spawn(executor_, run_handler(shared_from_this(), run, std::move(*request)),
                   asio::bind_cancellation_slot(run->cancel.slot(), std::move(on_end)));
}

// Runs one request's handler, submits its answer and, for a content stream, pushes the
// stream's chunks to the session: at most max_buffered_answer_chunks ahead of the peer.
asio::awaitable<void> run_handler(std::shared_ptr<Connection> connection, std::shared_ptr<StreamRun> run,
                                  Request request) {
    const bool head_request = request.method_text == "HEAD";
    std::optional<Response> response;
    std::string failure;
    try {
        response = co_await connection->handler()(std::move(request));
    } catch (const std::exception& e) {
        // A cancelled handler ends here too (its stream is closed then).
        failure = e.what();
    }
    auto& session = connection->session();
    if (run->closed || !session.open())
        co_return;
    if (!response) {
        logger()->error("HTTP/2 stream {}: handler failed: {}", run->id, failure);
        connection->reset(run->id, NGHTTP2_INTERNAL_ERROR);
        co_return;
    }
    if (!connection->respond(run->id, *response, head_request))
        co_return;

    auto content = std::get<model::ContentStream>(std::move(response->body));
    const auto declared = response->content_length;
    std::uint64_t produced = 0;
    for (;;) {
        while (session.answer_chunks_waiting(run->id) >= max_buffered_answer_chunks && !run->closed)
            co_await run->answer_room.wait();
        if (run->closed || !session.open())
            co_return;
        auto chunk = co_await content.next();
        if (run->closed || !session.open())
            co_return;
        if (chunk)
            produced += chunk->size();
        // A body that breaks its announced length must not look complete to the peer.
        if (declared && (chunk ? produced > *declared : produced != *declared)) {
            logger()->debug("HTTP/2 stream {}: content stream gave {} bytes of {} announced", run->id, produced,
                            *declared);
            connection->reset(run->id, NGHTTP2_INTERNAL_ERROR);
            co_return;
        }
        if (!chunk) {
            connection->end_answer(run->id);
            co_return;
        }
        connection->push_answer(run->id, std::move(*chunk));
    }
}

// Frees the session if the connection's coroutine is destroyed before it ended (the
// runtime shutting down): nothing else may be woken then.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
    ~ReleaseOnExit() { connection_->abandon(); }

private:
    std::shared_ptr<Connection> connection_;
};

// --- the connection's loops ------------------------------------------------------------

// Reads as much as the connection has into the session's block before feeding it, so
// that the body data of consecutive DATA frames reaches handlers as one piece.
template <class Stream>
asio::awaitable<error_code> read_loop(Stream& stream, std::shared_ptr<Connection> connection) {
    for (;;) {
        const auto room = connection->session().read_room();
        std::size_t filled = 0;
        error_code ec;
        do {
            auto [read_error, n] =
                co_await stream.async_read_some(asio::buffer(room.data() + filled, room.size() - filled), as_result);
            ec = read_error;
            filled += n;
        } while (!ec && room.size() - filled >= model::min_read_room && util::readable_now(stream));
        if (filled > 0) {
            if (auto failed = connection->feed_read(filled))
                co_return failed;
            connection->adjust_read_low_water(filled);
            connection->write_wanted.notify();
        }
        if (ec) {
            connection->drain();
            co_return peer_went_away(ec) ? error_code() : ec;
        }
    }
}

// The only writer. Ends when the session has nothing more to say or hear (after a GOAWAY
// either way).
template <class Stream>
asio::awaitable<error_code> write_loop(Stream& stream, std::shared_ptr<Connection> connection, Watchdog& watchdog) {
    std::string batch;
    for (;;) {
        batch.clear();
        if (auto failed = connection->produce(batch))
            co_return failed;
        if (batch.empty()) {
            if (connection->session().finished())
                co_return error_code();
            co_await connection->write_wanted.wait();
            continue;
        }
        // A peer that takes nothing at all is not waited for: the caller's race on the
        // watchdog ends the connection.
        watchdog.arm(watchdog.limits().body_stall, false);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(batch), as_result);
        watchdog.disarm();
        if (ec)
            co_return ec;
    }
}

// Looks after the connection every little while: resets the streams the peer let stall,
// tells the watchdog whether the connection is idle, and ends the connection (GOAWAY,
// then a moment to deliver it) once it has been idle for keep-alive.
asio::awaitable<error_code> look_after_loop(std::shared_ptr<Connection> connection, Watchdog& watchdog) {
    const auto& limits = watchdog.limits();
    const auto tick = std::clamp<std::chrono::steady_clock::duration>(
        std::min(limits.keep_alive, limits.body_stall) / 4, std::chrono::milliseconds(10), std::chrono::seconds(5));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(tick);
        if (auto [ec] = co_await timer.async_wait(as_result); ec)
            co_return error_code();
        watchdog.set_idle(!connection->session().has_streams());
        connection->relax_read_low_water();
        if (connection->look_after(std::chrono::steady_clock::now())) {
            logger()->debug("HTTP/2 connection idle for {} s: closing it",
                            std::chrono::duration_cast<std::chrono::seconds>(limits.keep_alive).count());
            connection->say_goodbye();
            timer.expires_after(goodbye_grace);
            co_await timer.async_wait(as_result);
            co_return error_code();
        }
    }
}

// On stop, says GOAWAY and gives the write loop a moment to deliver it.
asio::awaitable<error_code> stop_loop(std::shared_ptr<Connection> connection, runtime::CancellationToken stop) {
    co_await stop.cancelled();
    connection->say_goodbye();
    asio::steady_timer grace(co_await asio::this_coro::executor, goodbye_grace);
    co_await grace.async_wait(as_result);
    co_return error_code();
}

template <class Stream>
asio::awaitable<error_code> drive(Stream& stream, std::shared_ptr<Connection> connection, std::string initial,
                                  runtime::CancellationToken stop, Watchdog& watchdog) {
    using namespace runtime;  // the race operator
    ReleaseOnExit release(connection);
    // HTTP/2 bounds its waits itself, stream by stream; the deadline of the handshake is
    // over.
    watchdog.disarm();
    watchdog.set_idle(true);
    if constexpr (requires { stream.lowest_layer().native_handle(); })
        connection->watch_socket(stream.lowest_layer().native_handle());
    error_code result = connection->start(initial);
    if (!result) {
        try {
            auto ended = co_await (read_loop(stream, connection) || write_loop(stream, connection, watchdog) ||
                                   stop_loop(connection, stop) || look_after_loop(connection, watchdog));
            result = std::visit([](const error_code& ec) { return ec; }, ended);
        } catch (const boost::system::system_error& e) {
            result = e.code();
        }
        // This coroutine cancelled by its caller: that is a stop, not a failure.
        if (result == asio::error::operation_aborted)
            result = {};
    }
    if (const auto failed = connection->session().failure())
        result = failed;
    connection->teardown();
    error_code ignored;
    stream.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    co_return result;
}

template <class Stream>
asio::awaitable<error_code> serve(Stream& stream, std::string initial, Handler handler, runtime::CancellationToken stop,
                                  Watchdog* watchdog) {
    // The session, the socket's operations and every handler of the connection run on
    // the caller's executor: a connection is one task, and every task runs on a serial
    // executor (its loop, or a strand).
    auto executor = co_await asio::this_coro::executor;
    // A caller without a watchdog gets one nobody races: only its limits apply.
    std::optional<Watchdog> unwatched;
    if (!watchdog)
        watchdog = &unwatched.emplace(executor, ConnectionLimits{});
    auto connection = std::make_shared<Connection>(executor, std::move(handler), watchdog->limits(), watchdog->memory());
    co_return co_await drive(stream, connection, std::move(initial), std::move(stop), *watchdog);
}

}  // namespace

asio::awaitable<error_code> serve_http2(asio::ip::tcp::socket& stream, std::string initial, Handler handler,
                                        runtime::CancellationToken stop, Watchdog* watchdog) {
    return serve(stream, std::move(initial), std::move(handler), std::move(stop), watchdog);
}

asio::awaitable<error_code> serve_http2(util::TlsStream& stream, std::string initial, Handler handler,
                                        runtime::CancellationToken stop, Watchdog* watchdog) {
    return serve(stream, std::move(initial), std::move(handler), std::move(stop), watchdog);
}

asio::awaitable<error_code> serve_http2(util::MemoryStream& stream, std::string initial, Handler handler,
                                        runtime::CancellationToken stop, Watchdog* watchdog) {
    return serve(stream, std::move(initial), std::move(handler), std::move(stop), watchdog);
}

}  // namespace tidewren::http::engine
