#include "core/http/server/h2.hpp"

#include "core/http/peer_gone.hpp"
#include "core/log/log.hpp"
#include "core/model/blocks.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"
#include "core/util/ascii.hpp"
#include "core/util/readable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tidewren::http::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "tidewren::http::server";

// SETTINGS_MAX_CONCURRENT_STREAMS we announce: how many handlers one connection may run.
constexpr std::uint32_t max_concurrent_streams = 100;
// SETTINGS_MAX_HEADER_LIST_SIZE we announce and enforce (answered 431 beyond it).
constexpr std::uint32_t max_header_list_size = 64 * 1024;
// The per-field overhead RFC 9113 counts in a header list's size.
constexpr std::size_t header_field_overhead = 32;
// Frames are gathered up to this many bytes before a write, so small frames share one.
constexpr std::size_t write_batch_size = 64 * 1024;
// A queued body piece smaller than this share of its block is copied out when the block
// is retired, so that a stalled stream's few bytes never hold whole blocks.
constexpr std::size_t rehome_below = model::block_size / 4;
// Chunks of a streamed answer held per stream while the peer's window is closed.
constexpr std::size_t max_buffered_answer_chunks = 2;
// How long a stopping connection may take to deliver its GOAWAY.
constexpr auto goodbye_grace = std::chrono::seconds(1);

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get(log_target);
    return instance;
}

std::atomic<std::size_t> peak_unconsumed{0};

void note_unconsumed(std::size_t bytes) {
    auto peak = peak_unconsumed.load(std::memory_order_relaxed);
    while (bytes > peak && !peak_unconsumed.compare_exchange_weak(peak, bytes, std::memory_order_relaxed)) {
    }
}

// Negative values are the library's errors (nghttp2_error), others the HTTP/2 error
// codes of the protocol (a GOAWAY we sent, a RST_STREAM the peer sent).
class Http2Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http2"; }
    std::string message(int value) const override {
        if (value < 0)
            return nghttp2_strerror(value);
        return std::string("HTTP/2 ") + nghttp2_http2_strerror(static_cast<std::uint32_t>(value));
    }
};

const Http2Category& http2_category() {
    static const Http2Category instance;
    return instance;
}

error_code library_error(std::int64_t code) {
    return {static_cast<int>(code), http2_category()};
}

error_code protocol_error(std::uint32_t code) {
    return {static_cast<int>(code), http2_category()};
}

// Fields that mean something only to one HTTP/1.1 connection; HTTP/2 forbids them.
bool connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "te";
}

// Body bytes received for a stream and not taken yet: they stay in the block they were
// read into, moved together over the frame headers between them, so that consecutive
// DATA frames make one piece. Only the last piece of a queue grows, and only while queued.
struct BodyPiece {
    std::shared_ptr<std::byte[]> block;
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The received part of a request body that its handler has not taken yet. The session
// fills it on the connection's strand; the handler's body reader, which a handler may
// hand to a task on another thread, takes from it: hence its own lock.
struct BodyQueue {
    std::mutex mutex;
    std::deque<BodyPiece> chunks;
    // Bytes in `chunks`: flow-control credit still owed to the peer.
    std::size_t unconsumed = 0;
    bool ended = false;
    // Why the body broke off (the stream was reset, the connection ended).
    error_code error;
    // Nobody reads any more: bytes are credited back as they arrive.
    bool discarding = false;
};

// One request/response exchange. Everything but `body` is touched on the strand only.
struct StreamState {
    explicit StreamState(std::int32_t stream_id) : id(stream_id) {}

    const std::int32_t id;

    // The request head, gathered field by field.
    std::string method;
    std::string target;
    std::string authority;
    std::string cookie;
    Headers headers;
    std::size_t head_size = 0;
    bool head_too_large = false;

    BodyQueue body;
    runtime::Notify body_arrived;

    // The answer's body: the bytes of a small answer, or the chunks a pump buffers from a
    // content stream for the session to take as the peer's window allows.
    bool streamed = false;
    std::string answer_bytes;
    std::size_t answer_offset = 0;
    std::deque<model::Chunk> answer_chunks;
    std::size_t chunk_offset = 0;
    bool answer_ended = false;
    runtime::Notify answer_room;

    bool closed = false;
    bool handler_running = false;
    // When the peer last moved this exchange on: sent part of its request, or took part
    // of its answer.
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();

    // Cancels the handler. Emitted on the strand, where the handler runs.
    asio::cancellation_signal cancel;
};

class Connection;

asio::awaitable<void> run_handler(std::shared_ptr<Connection> connection, std::shared_ptr<StreamState> stream,
                                  Request request);

// The HTTP/2 session of one connection: turns received bytes into streams and handler
// runs, and answers into bytes to send. It never touches the socket; the read and write
// loops move bytes between the two. Every member is used on the strand only, except
// where a comment says otherwise.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    Connection(Strand strand, Handler handler, const ConnectionLimits& limits)
        : strand_(std::move(strand)), handler_(std::move(handler)), limits_(limits),
          held_(std::make_shared<HeldBodies>(limits.held_body_bytes)) {}
    ~Connection() { release(); }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Handler& handler() const { return handler_; }
    /// False once the session is gone. Any thread.
    bool open() const { return open_.load(std::memory_order_acquire); }
    /// The error the session ended the connection with (a GOAWAY it sent), if any.
    error_code failure() const { return failure_; }

    error_code start(std::string_view initial);
    /// Where the next read lands: the room after the body data kept in the current block.
    std::span<std::byte> read_room();
    /// Feeds the session the `count` bytes read into read_room().
    error_code feed_read(std::size_t count);
    error_code produce(std::string& out, std::size_t limit);
    void drain();
    bool finished();
    void say_goodbye();
    void teardown();
    /// Frees the session without waking anyone: the runtime is going away.
    void abandon() { release(); }
    /// Resets the streams whose peer has not moved them on for body_stall. True when
    /// the connection has had no open stream for keep_alive.
    bool look_after(std::chrono::steady_clock::time_point now);
    bool has_streams() const { return !streams_.empty(); }

    bool respond(StreamState& stream, Response& response, bool head_request);
    void resume_answer(StreamState& stream);
    void reset(StreamState& stream, std::uint32_t code);
    void discard_body(StreamState& stream);
    void credit(std::int32_t stream_id, std::size_t bytes);

    /// Wakes the write loop: the session may have something to send.
    runtime::Notify write_wanted;

private:
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t len, void* user_data);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_error(nghttp2_session*, int lib_error_code, const char* msg, std::size_t len, void* user_data);
    static ssize_t read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* data_flags, nghttp2_data_source*, void* user_data);

    std::shared_ptr<StreamState> find(std::int32_t stream_id) const;
    bool settle();
    void start_handler(const std::shared_ptr<StreamState>& stream);
    void end_body(StreamState& stream);
    void close_stream(const std::shared_ptr<StreamState>& stream, error_code broken);
    void retire_block();
    void release();

    Strand strand_;
    Handler handler_;
    ConnectionLimits limits_;
    // What the connection's handlers hold of bodies read whole, together.
    std::shared_ptr<HeldBodies> held_;
    // Since when the connection has had no open stream, if it has none.
    std::optional<std::chrono::steady_clock::time_point> idle_since_ = std::chrono::steady_clock::now();
    nghttp2_session* session_ = nullptr;
    std::atomic<bool> open_{false};
    error_code failure_;
    std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
    // Work the callbacks leave for after the session call: handlers are never started,
    // and the session never re-entered, from inside a callback.
    std::vector<std::shared_ptr<StreamState>> to_start_;
    std::vector<std::pair<std::int32_t, std::size_t>> to_credit_;
    std::vector<std::int32_t> to_reset_;
    // The block reads land in, and the end of the body data kept at its start.
    std::shared_ptr<std::byte[]> block_;
    std::size_t kept_ = 0;
};

// A request body fed by DATA frames. Taking a chunk gives its bytes back to the peer's
// flow-control window; dropping the reader discards the rest of the body.
class Http2Body final : public RequestBody {
public:
    Http2Body(std::shared_ptr<Connection> connection, std::shared_ptr<StreamState> stream,
              std::shared_ptr<HeldBodies> held_bodies)
        : connection_(std::move(connection)), stream_(std::move(stream)) {
        held = std::move(held_bodies);
    }

    ~Http2Body() override { connection_->discard_body(*stream_); }

    asio::awaitable<BodyRead> next() override {
        for (;;) {
            std::optional<model::Chunk> chunk;
            error_code error;
            bool ended = false;
            {
                std::lock_guard lock(stream_->body.mutex);
                auto& body = stream_->body;
                if (!body.chunks.empty()) {
                    auto piece = std::move(body.chunks.front());
                    // The view first: the order in which arguments are evaluated is
                    // unspecified, and moving the block first leaves it null.
                    const std::span<const std::byte> bytes(piece.block.get() + piece.offset, piece.size);
                    chunk = model::Chunk(std::move(piece.block), bytes);
                    body.chunks.pop_front();
                    body.unconsumed -= chunk->size();
                }
                error = body.error;
                ended = body.ended;
            }
            if (chunk) {
                connection_->credit(stream_->id, chunk->size());
                co_return BodyRead(std::move(chunk));
            }
            if (error)
                co_return BodyRead(boost::system::in_place_error, error);
            if (ended)
                co_return BodyRead(std::optional<model::Chunk>());
            co_await stream_->body_arrived.wait();
        }
    }

private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<StreamState> stream_;
};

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

// --- session set-up and byte pumping ---------------------------------------------------

error_code Connection::start(std::string_view initial) {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (const int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0)
        return library_error(rv);
    std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacks(
        raw_callbacks, &nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, &Connection::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, &Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, &Connection::on_frame_send);
    nghttp2_session_callbacks_set_error_callback2(raw_callbacks, &Connection::on_error);

    nghttp2_option* raw_option = nullptr;
    if (const int rv = nghttp2_option_new(&raw_option); rv != 0)
        return library_error(rv);
    std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(raw_option, &nghttp2_option_del);
    // Window credit is given back when a handler takes a chunk, not when it arrives.
    nghttp2_option_set_no_auto_window_update(raw_option, 1);

    if (const int rv = nghttp2_session_server_new2(&session_, raw_callbacks, this, raw_option); rv != 0) {
        session_ = nullptr;
        return library_error(rv);
    }
    open_.store(true, std::memory_order_release);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, http2_stream_receive_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list_size},
    };
    if (const int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); rv != 0)
        return library_error(rv);
    const auto connection_window = static_cast<std::int32_t>(http2_connection_receive_window);
    if (const int rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
        rv != 0)
        return library_error(rv);
    while (!initial.empty()) {
        const auto room = read_room();
        const auto n = std::min(room.size(), initial.size());
        std::memcpy(room.data(), initial.data(), n);
        initial.remove_prefix(n);
        if (const auto failed = feed_read(n))
            return failed;
    }
    return {};
}

std::span<std::byte> Connection::read_room() {
    if (!block_ || model::block_size - kept_ < model::min_read_room)
        retire_block();
    return {block_.get() + kept_, model::block_size - kept_};
}

error_code Connection::feed_read(std::size_t count) {
    if (!session_)
        return {};
    // DATA payloads are moved down to kept_ as the session reports them (see
    // on_data_chunk_recv); the rest of what was read is overwritten by the next read.
    const auto* data = reinterpret_cast<const std::uint8_t*>(block_.get() + kept_);
    const auto processed = nghttp2_session_mem_recv(session_, data, count);
    if (processed < 0)
        return library_error(processed);
    settle();
    write_wanted.notify();
    return {};
}

// Reads go to a fresh block: the current one is reused when nothing holds it any more,
// and small pieces still queued in it are copied out first, so they do not hold it.
void Connection::retire_block() {
    if (block_) {
        for (const auto& [id, stream] : streams_) {
            std::lock_guard lock(stream->body.mutex);
            for (auto& piece : stream->body.chunks) {
                if (piece.block != block_ || piece.size >= rehome_below)
                    continue;
                auto own = std::make_shared_for_overwrite<std::byte[]>(piece.size);
                std::memcpy(own.get(), piece.block.get() + piece.offset, piece.size);
                piece = BodyPiece{std::move(own), 0, piece.size};
            }
        }
    }
    if (!block_ || block_.use_count() > 1)
        block_ = model::take_block();
    kept_ = 0;
}

error_code Connection::produce(std::string& out, std::size_t limit) {
    while (session_ && out.size() < limit) {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0)
                return library_error(n);
            if (n == 0)
                break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (out.size() >= limit)
                return {};
        }
        // Credit given back by the callbacks just run may have queued a WINDOW_UPDATE.
        if (!settle())
            break;
    }
    return {};
}

// The peer is gone: let the session serialize what it still meant to send, so that its
// bookkeeping (a GOAWAY telling the peer what it did wrong) runs.
void Connection::drain() {
    std::string discarded;
    while (session_) {
        discarded.clear();
        if (produce(discarded, write_batch_size) || discarded.empty())
            break;
    }
}

bool Connection::finished() {
    return !session_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

void Connection::say_goodbye() {
    if (!session_)
        return;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    write_wanted.notify();
}

// Runs the work the callbacks left. True when there was some.
bool Connection::settle() {
    if (!session_ || (to_credit_.empty() && to_start_.empty() && to_reset_.empty()))
        return false;
    for (const auto& [stream_id, bytes] : std::exchange(to_credit_, {}))
        nghttp2_session_consume(session_, stream_id, bytes);
    for (const auto stream_id : std::exchange(to_reset_, {}))
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
    for (const auto& stream : std::exchange(to_start_, {}))
        start_handler(stream);
    return true;
}

// The connection is over: open streams' bodies break off, their handlers are cancelled,
// and the session is freed. A handler that outlives it finds the connection closed.
void Connection::teardown() {
    if (!session_)
        return;
    const auto open_streams = std::exchange(streams_, {});
    for (const auto& [id, stream] : open_streams)
        close_stream(stream, asio::error::connection_aborted);
    release();
}

void Connection::release() {
    open_.store(false, std::memory_order_release);
    to_start_.clear();
    to_credit_.clear();
    to_reset_.clear();
    streams_.clear();
    block_.reset();
    if (session_)
        nghttp2_session_del(std::exchange(session_, nullptr));
}

// Whether the exchange waits for the peer: for more of its request (with room in the
// window), or to take an answer that is ready to go.
bool waits_on_peer(StreamState& stream) {
    {
        std::lock_guard lock(stream.body.mutex);
        const auto& body = stream.body;
        if (!body.ended && !body.discarding && !body.error && body.unconsumed == 0)
            return true;
    }
    return stream.streamed ? !stream.answer_chunks.empty() : !stream.answer_bytes.empty();
}

bool Connection::look_after(std::chrono::steady_clock::time_point now) {
    if (!session_)
        return false;
    if (streams_.empty())
        return idle_since_ && now - *idle_since_ >= limits_.keep_alive;
    for (const auto& [id, stream] : streams_) {
        if (stream->closed || now - stream->last_progress < limits_.body_stall || !waits_on_peer(*stream))
            continue;
        logger()->debug("HTTP/2 stream {}: the peer stopped moving it on; resetting it", id);
        // Not again at the next look: the reset is on its way.
        stream->last_progress = now;
        reset(*stream, NGHTTP2_CANCEL);
    }
    return false;
}

std::shared_ptr<StreamState> Connection::find(std::int32_t stream_id) const {
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second;
}

// --- requests --------------------------------------------------------------------------

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = *static_cast<Connection*>(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self.streams_.emplace(frame->hd.stream_id, std::make_shared<StreamState>(frame->hd.stream_id));
        self.idle_since_.reset();
    }
    return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                          void* user_data) {
    auto& self = *static_cast<Connection*>(user_data);
    const auto stream = self.find(frame->hd.stream_id);
    if (!stream)
        return 0;
    stream->head_size += namelen + valuelen + header_field_overhead;
    if (stream->head_size > max_header_list_size) {
        // The stream is answered 431 once its head is complete; the fields are still
        // decoded meanwhile, which keeps the connection's header compression in step.
        stream->head_too_large = true;
        stream->headers = Headers();
        return 0;
    }
    // Trailers (a second HEADERS frame) carry nothing a handler reads.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST || stream->head_too_large)
        return 0;
    const std::string_view field(reinterpret_cast<const char*>(name), namelen);
    std::string text(reinterpret_cast<const char*>(value), valuelen);
    if (field == ":method")
        stream->method = std::move(text);
    else if (field == ":path")
        stream->target = std::move(text);
    else if (field == ":authority")
        stream->authority = std::move(text);
    else if (field.starts_with(':'))
        return 0;
    else if (field == "cookie")
        // HTTP/2 may split a cookie into several fields; handlers see one (RFC 9113 8.2.3).
        stream->cookie += (stream->cookie.empty() ? "" : "; ") + text;
    else
        stream->headers.add(std::string(field), std::move(text));
    return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = *static_cast<Connection*>(user_data);
    switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
        const auto stream = self.find(frame->hd.stream_id);
        if (!stream)
            break;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            self.to_start_.push_back(stream);
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)
            self.end_body(*stream);
        break;
    }
    case NGHTTP2_GOAWAY:
        logger()->debug("HTTP/2 peer sent GOAWAY ({})", nghttp2_http2_strerror(frame->goaway.error_code));
        break;
    default:
        break;
    }
    return 0;
}

int Connection::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                   std::size_t len, void* user_data) {
    auto& self = *static_cast<Connection*>(user_data);
    const auto stream = self.find(stream_id);
    bool queued = false;
    if (stream)
        stream->last_progress = std::chrono::steady_clock::now();
    if (stream && len > 0) {
        std::lock_guard lock(stream->body.mutex);
        auto& body = stream->body;
        if (!body.discarding && !body.error) {
            // The payload lies in the block being fed, at or after kept_: everything
            // before it in the block has been processed.
            auto* kept_end = self.block_.get() + self.kept_;
            std::memmove(kept_end, data, len);
            auto* last = body.chunks.empty() ? nullptr : &body.chunks.back();
            if (last && last->block == self.block_ && last->offset + last->size == self.kept_)
                last->size += len;
            else
                body.chunks.push_back(BodyPiece{self.block_, self.kept_, len});
            self.kept_ += len;
            body.unconsumed += len;
            note_unconsumed(body.unconsumed);
            queued = true;
        }
    }
    if (queued)
        stream->body_arrived.notify();
    else
        self.to_credit_.emplace_back(stream_id, len);
    return 0;
}

void Connection::end_body(StreamState& stream) {
    {
        std::lock_guard lock(stream.body.mutex);
        stream.body.ended = true;
    }
    stream.body_arrived.notify();
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    auto& self = *static_cast<Connection*>(user_data);
    const auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end())
        return 0;
    const auto stream = std::move(it->second);
    self.streams_.erase(it);
    if (self.streams_.empty())
        self.idle_since_ = std::chrono::steady_clock::now();
    // A stream closed without an error code was still cut short if its body was.
    const std::uint32_t reason = error_code != NGHTTP2_NO_ERROR ? error_code : std::uint32_t{NGHTTP2_CANCEL};
    self.close_stream(stream, protocol_error(reason));
    return 0;
}

void Connection::close_stream(const std::shared_ptr<StreamState>& stream, error_code broken) {
    stream->closed = true;
    std::size_t owed = 0;
    {
        std::lock_guard lock(stream->body.mutex);
        auto& body = stream->body;
        // Bytes still unread are lost with the stream: its body broke off.
        if (!(body.ended && body.chunks.empty()) && !body.error)
            body.error = broken;
        owed = std::exchange(body.unconsumed, 0);
        body.chunks.clear();
        body.discarding = true;
    }
    // The lost bytes' credit goes back to the connection's window.
    if (owed > 0 && session_)
        to_credit_.emplace_back(stream->id, owed);
    stream->body_arrived.notify();
    stream->answer_room.notify();
    if (stream->handler_running) {
        // Posted: cancellation_signal::emit is not thread-safe, and the handler must not
        // be resumed inside a session callback.
        asio::post(strand_, [stream] { stream->cancel.emit(asio::cancellation_type::terminal); });
    }
}

void Connection::start_handler(const std::shared_ptr<StreamState>& stream) {
    if (stream->closed || !session_)
        return;
    if (stream->head_too_large) {
        auto answer = Response::empty(431);
        discard_body(*stream);
        respond(*stream, answer, false);
        return;
    }
    Request request;
    request.method = method_from_text(stream->method);
    request.method_text = std::move(stream->method);
    std::tie(request.path, request.query) = split_target(stream->target);
    request.headers = std::move(stream->headers);
    // Handlers written for HTTP/1.1 look for the authority in Host (RFC 9113 8.3.1).
    if (!stream->authority.empty() && !request.headers.get("host"))
        request.headers.add("host", std::move(stream->authority));
    if (!stream->cookie.empty())
        request.headers.add("cookie", std::move(stream->cookie));
    request.body = std::make_unique<Http2Body>(shared_from_this(), stream, held_);

    stream->handler_running = true;
    auto on_end = [stream](std::exception_ptr escaped) {
        stream->handler_running = false;
        if (!escaped)
            return;
        try {
            std::rethrow_exception(escaped);
        } catch (const boost::system::system_error& e) {
            // Cancelled while streaming its answer: the stream is gone, nothing to do.
            if (e.code() != asio::error::operation_aborted)
                logger()->error("HTTP/2 stream {} failed: {}", stream->id, e.what());
        } catch (const std::exception& e) {
            logger()->error("HTTP/2 stream {} failed: {}", stream->id, e.what());
        }
    };
    // Dispatched: the handler runs here until its first wait, outside any callback.
    asio::co_spawn(strand_, run_handler(shared_from_this(), stream, std::move(request)),
                   asio::bind_cancellation_slot(stream->cancel.slot(), std::move(on_end)));
}

// Gives `bytes` of flow-control credit back to the peer. Any thread.
void Connection::credit(std::int32_t stream_id, std::size_t bytes) {
    if (bytes == 0 || !open())
        return;
    if (!strand_.running_in_this_thread()) {
        asio::post(strand_, [self = shared_from_this(), stream_id, bytes] { self->credit(stream_id, bytes); });
        return;
    }
    if (!session_)
        return;
    nghttp2_session_consume(session_, stream_id, bytes);
    write_wanted.notify();
}

// Nobody will read the rest of this body: what is queued, and what still arrives, is
// credited back at once. Any thread.
void Connection::discard_body(StreamState& stream) {
    std::size_t owed = 0;
    {
        std::lock_guard lock(stream.body.mutex);
        stream.body.discarding = true;
        owed = std::exchange(stream.body.unconsumed, 0);
        stream.body.chunks.clear();
    }
    credit(stream.id, owed);
}

// --- answers ---------------------------------------------------------------------------

// Submits the answer's head, and its body when it is bytes. True when the body is a
// content stream the caller must pump.
bool Connection::respond(StreamState& stream, Response& response, bool head_request) {
    if (!session_ || stream.closed)
        return false;
    const unsigned status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    // These answers have no body, and no Content-Length either (RFC 9110 8.6).
    const bool no_content = status < 200 || status == 204 || status == 304;
    const auto* bytes = std::get_if<std::string>(&response.body);
    const std::optional<std::uint64_t> length =
        bytes ? std::optional<std::uint64_t>(bytes->size()) : response.content_length;

    std::vector<std::pair<std::string, std::string>> head;
    head.emplace_back(":status", std::to_string(status));
    for (const auto& [name, value] : response.headers.all()) {
        auto lower = util::ascii_lower(name);
        if (lower.empty() || lower.starts_with(':') || connection_specific(lower) || lower == "content-length")
            continue;
        head.emplace_back(std::move(lower), value);
    }
    if (length && !no_content)
        head.emplace_back("content-length", std::to_string(*length));
    // The session copies the fields; `head` keeps them alive until then.
    std::vector<nghttp2_nv> fields;
    fields.reserve(head.size());
    for (auto& [name, value] : head)
        fields.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});

    const bool with_body = !no_content && !head_request && (bytes ? !bytes->empty() : true);
    if (with_body && bytes)
        stream.answer_bytes = std::move(std::get<std::string>(response.body));
    else if (with_body)
        stream.streamed = true;
    nghttp2_data_provider provider{};
    provider.read_callback = &Connection::read_answer;
    const int rv = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                           with_body ? &provider : nullptr);
    if (rv != 0) {
        logger()->debug("HTTP/2 stream {}: answer not submitted: {}", stream.id, nghttp2_strerror(rv));
        return false;
    }
    write_wanted.notify();
    return with_body && stream.streamed;
}

ssize_t Connection::read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto& self = *static_cast<Connection*>(user_data);
    const auto stream = self.find(stream_id);
    if (!stream)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!stream->streamed) {
        const auto& bytes = stream->answer_bytes;
        const auto n = std::min(length, bytes.size() - stream->answer_offset);
        std::memcpy(buf, bytes.data() + stream->answer_offset, n);
        stream->answer_offset += n;
        stream->last_progress = std::chrono::steady_clock::now();
        if (stream->answer_offset == bytes.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            stream->answer_bytes = std::string();
        }
        return static_cast<ssize_t>(n);
    }
    std::size_t copied = 0;
    bool taken = false;
    while (copied < length && !stream->answer_chunks.empty()) {
        const auto& chunk = stream->answer_chunks.front();
        const auto n = std::min(length - copied, chunk.size() - stream->chunk_offset);
        std::memcpy(buf + copied, chunk.data() + stream->chunk_offset, n);
        copied += n;
        stream->chunk_offset += n;
        if (stream->chunk_offset == chunk.size()) {
            stream->answer_chunks.pop_front();
            stream->chunk_offset = 0;
            taken = true;
        }
    }
    if (copied > 0)
        stream->last_progress = std::chrono::steady_clock::now();
    if (taken)
        stream->answer_room.notify();
    if (stream->answer_chunks.empty() && stream->answer_ended)
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    else if (copied == 0)
        // The pump resumes the stream when its next chunk is here.
        return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(copied);
}

void Connection::resume_answer(StreamState& stream) {
    if (!session_ || stream.closed)
        return;
    // Fails harmlessly when the stream was not waiting for data.
    nghttp2_session_resume_data(session_, stream.id);
    write_wanted.notify();
}

void Connection::reset(StreamState& stream, std::uint32_t code) {
    if (!session_ || stream.closed)
        return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
    write_wanted.notify();
}

int Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = *static_cast<Connection*>(user_data);
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        // The answer is complete and the peer is still sending a body nobody reads: tell
        // it to stop (RFC 9113 8.1) rather than take in the rest.
        if (const auto stream = self.find(frame->hd.stream_id)) {
            std::lock_guard lock(stream->body.mutex);
            if (!stream->body.ended)
                self.to_reset_.push_back(stream->id);
        }
    }
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        const std::string_view reason(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                      frame->goaway.opaque_data_len);
        logger()->debug("HTTP/2 connection ended with {}: {}", nghttp2_http2_strerror(frame->goaway.error_code),
                        reason);
        if (!self.failure_)
            self.failure_ = protocol_error(frame->goaway.error_code);
    }
    return 0;
}

int Connection::on_error(nghttp2_session*, int, const char* msg, std::size_t len, void*) {
    logger()->debug("HTTP/2 session: {}", std::string_view(msg, len));
    return 0;
}

// Runs one request's handler, submits its answer and, for a content stream, pumps the
// stream's chunks to the session: at most max_buffered_answer_chunks ahead of the peer.
asio::awaitable<void> run_handler(std::shared_ptr<Connection> connection, std::shared_ptr<StreamState> stream,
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
    if (stream->closed || !connection->open())
        co_return;
    if (!response) {
        logger()->error("HTTP/2 stream {}: handler failed: {}", stream->id, failure);
        connection->reset(*stream, NGHTTP2_INTERNAL_ERROR);
        co_return;
    }
    if (!connection->respond(*stream, *response, head_request))
        co_return;

    auto content = std::get<model::ContentStream>(std::move(response->body));
    const auto declared = response->content_length;
    std::uint64_t produced = 0;
    for (;;) {
        while (stream->answer_chunks.size() >= max_buffered_answer_chunks && !stream->closed)
            co_await stream->answer_room.wait();
        if (stream->closed || !connection->open())
            co_return;
        auto chunk = co_await content.next();
        if (stream->closed || !connection->open())
            co_return;
        if (chunk)
            produced += chunk->size();
        // A body that breaks its announced length must not look complete to the peer.
        if (declared && (chunk ? produced > *declared : produced != *declared)) {
            logger()->debug("HTTP/2 stream {}: content stream gave {} bytes of {} announced", stream->id, produced,
                            *declared);
            connection->reset(*stream, NGHTTP2_INTERNAL_ERROR);
            co_return;
        }
        if (!chunk) {
            stream->answer_ended = true;
            connection->resume_answer(*stream);
            co_return;
        }
        stream->answer_chunks.push_back(std::move(*chunk));
        connection->resume_answer(*stream);
    }
}

// --- the connection's loops ------------------------------------------------------------

// Reads as much as the connection has into the session's block before feeding it, so
// that the body data of consecutive DATA frames reaches handlers as one piece.
template <class Stream>
asio::awaitable<error_code> read_loop(Stream& stream, std::shared_ptr<Connection> connection) {
    for (;;) {
        const auto room = connection->read_room();
        std::size_t filled = 0;
        error_code ec;
        do {
            auto [read_error, n] = co_await stream.async_read_some(asio::buffer(room.data() + filled, room.size() - filled), as_result);
            ec = read_error;
            filled += n;
        } while (!ec && room.size() - filled >= model::min_read_room && util::readable_now(stream));
        if (filled > 0)
            if (auto failed = connection->feed_read(filled))
                co_return failed;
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
        if (auto failed = connection->produce(batch, write_batch_size))
            co_return failed;
        if (batch.empty()) {
            if (connection->finished())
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
        watchdog.set_idle(!connection->has_streams());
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
    if (const auto failed = connection->failure())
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
    // one strand of their own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // A caller without a watchdog gets one nobody races: only its limits apply.
    std::optional<Watchdog> unwatched;
    if (!watchdog)
        watchdog = &unwatched.emplace(strand, ConnectionLimits{});
    auto connection = std::make_shared<Connection>(strand, std::move(handler), watchdog->limits());
    co_return co_await runtime::run_on(strand,
                                       drive(stream, connection, std::move(initial), std::move(stop), *watchdog));
}

}  // namespace

asio::awaitable<error_code> serve_http2(asio::ip::tcp::socket& stream, std::string initial, Handler handler,
                                        runtime::CancellationToken stop, Watchdog* watchdog) {
    return serve(stream, std::move(initial), std::move(handler), std::move(stop), watchdog);
}

asio::awaitable<error_code> serve_http2(util::TlsStream& stream, std::string initial,
                                        Handler handler, runtime::CancellationToken stop, Watchdog* watchdog) {
    return serve(stream, std::move(initial), std::move(handler), std::move(stop), watchdog);
}

asio::awaitable<error_code> serve_http2(util::MemoryStream& stream, std::string initial, Handler handler,
                                        runtime::CancellationToken stop, Watchdog* watchdog) {
    return serve(stream, std::move(initial), std::move(handler), std::move(stop), watchdog);
}

namespace detail {

std::size_t peak_unconsumed_body_bytes() {
    return peak_unconsumed.load(std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace tidewren::http::server
