#pragma once
// The HTTP/2 session of one connection, server side: received bytes go in, bytes to send
// come out, and what happened to the streams comes out as events. It knows no socket and
// no executor; the connection (h2_connection.hpp) moves its bytes and runs its handlers.

#include "core/http/engine/h2_stream.hpp"
#include "core/http/engine/limits.hpp"
#include "core/http/engine/message.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace tidewren::http::engine {

/// The request-body bytes one stream may send ahead of its reader (the
/// SETTINGS_INITIAL_WINDOW_SIZE we announce). Credit is given back only as the reader
/// takes chunks, so a slow handler holds its peer back instead of filling memory.
inline constexpr std::uint32_t http2_stream_receive_window = 2U << 20;

/// The request-body bytes all streams of one connection together may send ahead of
/// their readers: room for a few uploads at full speed.
inline constexpr std::uint32_t http2_connection_receive_window = 4U << 20;

/// The receive windows a session announces.
struct H2Windows {
    std::uint32_t stream = http2_stream_receive_window;
    std::uint32_t connection = http2_connection_receive_window;
};

/// What happened to a stream, in the order it happened.
struct H2Event {
    enum class Kind {
        /// The request head is complete: take_request() gives it.
        request,
        /// Body bytes were queued in the stream's body_queue().
        body,
        /// The peer ended the request body.
        body_end,
        /// The stream is gone: closed both ways (no `error`), reset by either side
        /// (`error` holds the HTTP/2 error code), or ended with the connection
        /// (connection_aborted). Its body broke off unless it was read whole.
        closed,
        /// The peer's window took some of the answer's chunks: there is room for more.
        answer_room,
    };

    Kind kind = Kind::request;
    std::int32_t stream = 0;
    boost::system::error_code error;

    bool operator==(const H2Event&) const = default;
};

/// The error category of the session's failures: negative values are the library's
/// errors (a broken preface, a frame it cannot parse), others HTTP/2 error codes (a
/// GOAWAY the session sent, a RST_STREAM the peer sent).
const boost::system::error_category& http2_category();

/// One HTTP/2 server session. Not thread-safe: one thread (the connection's loop) at a time. A
/// session never calls out while a call of its own runs: what happens is queued as
/// events, taken with take_events() after each call that may add some (feed, produce,
/// close).
class H2Session {
public:
    /// `memory`, when given, is where the answers waiting for the peer's window count:
    /// an answer it has no room for is refused (REFUSED_STREAM).
    explicit H2Session(const ConnectionLimits& limits, H2Windows windows = {},
                       std::shared_ptr<MemoryBudget::Share> memory = nullptr);
    ~H2Session();

    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    /// Starts the session: our SETTINGS and the connection's window are queued to send.
    boost::system::error_code start();
    /// False before start() and once the session was closed.
    bool open() const { return session_ != nullptr; }

    // --- bytes in and out ---

    /// Where the next received bytes should land: room in the block the body data of the
    /// streams stays in. Valid until the next feed.
    std::span<std::byte> read_room();
    /// Feeds the session the `count` bytes received into read_room(). An error is fatal to
    /// the connection (the peer broke the protocol beyond an answer).
    boost::system::error_code feed_read(std::size_t count);
    /// Feeds bytes held elsewhere, through read_room().
    boost::system::error_code feed(std::span<const std::byte> bytes);
    /// Appends what the session has to send to `out`, up to about `limit` bytes.
    boost::system::error_code produce(std::string& out, std::size_t limit);
    /// The peer is gone: lets the session serialize, and drops, what it still meant to
    /// send, so that its bookkeeping (a GOAWAY telling the peer what it did wrong) runs.
    void drain();
    /// Nothing more to send or to receive (after a GOAWAY either way), or closed.
    bool finished() const;
    /// The error the session ended the connection with (a GOAWAY it sent), if any.
    boost::system::error_code failure() const { return failure_; }

    /// Events since the last call, oldest first.
    std::vector<H2Event> take_events() { return std::exchange(events_, {}); }

    // --- the connection as a whole ---

    /// Queues a GOAWAY (NO_ERROR): no new streams; the session finishes once the open ones
    /// have.
    void terminate();
    /// Ends the session: every open stream is closed (a `closed` event, its body broken
    /// off with connection_aborted) and the library's session freed.
    void close();
    /// Frees the session without any event: nobody listens any more.
    void abandon();
    /// Resets the streams whose peer has not moved them on for the limits' body_stall.
    /// True when the connection has had no open stream for keep_alive.
    bool look_after(std::chrono::steady_clock::time_point now);
    bool has_streams() const { return !streams_.empty(); }
    /// Request-body bytes the peer is bound to send without hearing from us first: what
    /// the streams with an announced length still owe, as far as the windows let them.
    /// A stream without an announced length promises nothing.
    std::uint64_t body_bytes_promised() const;

    // --- one stream ---

    /// The request of a stream whose `request` event came, without its body (read from
    /// body_queue()); empty when the stream is gone or was taken.
    std::optional<Request> take_request(std::int32_t stream);
    /// The queue the stream's body arrives in; null when the stream is gone.
    std::shared_ptr<H2BodyQueue> body_queue(std::int32_t stream) const;
    /// True while the stream is open.
    bool stream_open(std::int32_t stream) const;
    /// Gives `bytes` of the stream's (and the connection's) window back to the peer: its
    /// reader took them, or dropped them.
    void consume(std::int32_t stream, std::size_t bytes);
    /// Submits the answer's head, and its body when it is bytes. True when the body is a
    /// content stream whose chunks the caller pushes with push_answer(), then ends with
    /// end_answer().
    bool respond(std::int32_t stream, Response& response, bool head_request);
    /// Chunks pushed and not yet taken by the peer's window.
    std::size_t answer_chunks_waiting(std::int32_t stream) const;
    void push_answer(std::int32_t stream, model::Chunk chunk);
    void end_answer(std::int32_t stream);
    /// Resets the stream with the HTTP/2 error `code`.
    void reset(std::int32_t stream, std::uint32_t code);

private:
    void hold_request_data(std::size_t bytes);
    void release_request_data(std::size_t bytes);
    // The library's callbacks, with access to the session.
    struct Callbacks;
    friend struct Callbacks;

    H2Stream* find(std::int32_t stream_id) const;
    bool settle();
    void refuse_too_large(H2Stream& stream);
    // `broken`: what the body breaks off with; `reason`: what the `closed` event says.
    void close_stream(H2Stream& stream, boost::system::error_code broken, boost::system::error_code reason);
    void retire_block();
    void release();

    ConnectionLimits limits_;
    H2Windows windows_;
    std::shared_ptr<MemoryBudget::Share> memory_;
    // Request data queued for its readers and not yet given back (counted in memory_).
    std::size_t request_data_ = 0;
    nghttp2_session* session_ = nullptr;
    boost::system::error_code failure_;
    // Since when the connection has had no open stream, if it has none.
    std::optional<std::chrono::steady_clock::time_point> idle_since_ = std::chrono::steady_clock::now();
    std::map<std::int32_t, std::unique_ptr<H2Stream>> streams_;
    std::vector<H2Event> events_;
    // Work the callbacks leave for after the library's call: it is never re-entered from
    // inside a callback.
    std::vector<std::int32_t> too_large_;
    std::vector<std::pair<std::int32_t, std::size_t>> to_credit_;
    std::vector<std::int32_t> to_reset_;
    // The block reads land in, and the end of the body data kept at its start.
    std::shared_ptr<std::byte[]> block_;
    std::size_t kept_ = 0;
};

}  // namespace tidewren::http::engine
