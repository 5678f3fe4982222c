#pragma once
// The HTTP/1.1 requests of one connection, server side, without a socket: received bytes
// go in, request heads and pieces of their bodies come out, and so does the answer a
// request that cannot be read on from must get. It knows no socket and no executor; the
// connection (h1.hpp) moves its bytes, runs the handlers and times the peer.
//
// Heads are parsed by Beast's parser, fed with put(): every malformed head answered 400
// is one it refuses. Bodies are framed here, past it, so that their bytes are read
// straight into blocks of the pool and leave in the block they were read into: a
// Content-Length body as it came, a chunked one decoded in place (chunked.hpp).

#include "core/http/engine/chunked.hpp"
#include "core/http/engine/limits.hpp"
#include "core/http/engine/message.hpp"
#include "core/model/transfer.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace boost::beast::http {
template <bool isRequest, class Body, class Allocator>
class parser;
struct buffer_body;
}  // namespace boost::beast::http

namespace tidewren::http::engine {

/// Largest request head accepted.
inline constexpr std::uint32_t h1_header_limit = 64 * 1024;

/// What a connection must answer before it closes, without reading on: its request
/// cannot be told from what follows it.
struct H1Refusal {
    /// The answer's bytes (bad_request_answer, not_implemented_answer).
    std::string_view answer;
    /// What was wrong, for the connection's result.
    boost::system::error_code error;
};

class H1Session {
public:
    enum class State {
        /// Waiting for a request head, or the rest of one.
        head,
        /// A head is complete: take_request() gives it.
        request,
        /// The request's body is being read.
        body,
        /// The request was read whole; what arrives now waits for the next one.
        complete,
        /// The connection ends with refusal()'s answer.
        refused,
        /// The peer ended the connection between requests.
        ended,
    };

    /// What the reader of a body does next.
    enum class BodyNext {
        /// take_piece() gives the next piece: its block is full, or the body has ended.
        piece,
        /// Body bytes wait: a piece now if the connection has nothing more ready, else read.
        piece_or_read,
        /// Bytes must be read (read_room()).
        read,
        /// The body has ended and every piece was taken.
        end,
        /// The chunked framing broke: body_fault() says how.
        fault,
    };

    /// `pipelined_bytes`: what may wait after a complete request for its answer to go.
    explicit H1Session(std::size_t pipelined_bytes = ConnectionLimits{}.pipelined_bytes);
    ~H1Session();

    H1Session(const H1Session&) = delete;
    H1Session& operator=(const H1Session&) = delete;

    State state() const { return state_; }

    // --- bytes in ---

    /// Where the next received bytes should land: while a body is read, room in the
    /// block its data stays in (never past a Content-Length body's end); otherwise room
    /// in the buffer of heads and pipelined bytes. Empty when the session takes no bytes
    /// now: a body's piece must be taken first, the pipelined bound is reached, or a
    /// request waits to be taken. Valid until the next call.
    std::span<std::byte> read_room();
    /// The `count` bytes received into read_room().
    void feed_read(std::size_t count);
    /// Bytes received elsewhere (while telling HTTP/1.1 from HTTP/2), taken whole.
    void feed(std::span<const std::byte> bytes);
    /// The peer ended its side: between requests the connection is ended, amid a head
    /// it is refused.
    void feed_end();

    // --- requests ---

    /// The request whose head is complete, its body not yet attached; the session goes
    /// on with its body.
    std::optional<Request> take_request();
    /// True, once, when the request's client waits for a 100 Continue before it sends its
    /// body and nothing of it has come: the connection writes continue_answer then.
    bool take_continue();
    /// What the body's reader does next (see BodyNext).
    BodyNext body_next();
    /// The body bytes received and not yet taken.
    model::Chunk take_piece();
    /// The body's end was received (pieces may still wait).
    bool body_done() const { return body_done_; }
    /// The error the chunked framing broke with.
    boost::system::error_code body_fault() const { return fault_; }
    /// The client wants the connection kept and its body was read whole.
    bool keep_alive() const { return wants_keep_alive_ && body_done_; }
    /// The answer is out: the next request's head is read, from what waits first.
    void next_request();

    /// The answer the connection must give before it closes: a malformed head, a framing
    /// it cannot follow, a broken chunked body, or a head the peer left halfway.
    std::optional<H1Refusal> refusal() const { return refusal_; }

private:
    using Parser = boost::beast::http::parser<true, boost::beast::http::buffer_body, std::allocator<char>>;
    enum class BodyFraming { none, length, chunked };

    void parse_head();
    void start_request(Parser& parser);
    void refuse(std::string_view answer, boost::system::error_code error);
    // Moves bytes that wait in pending_ into the block while it has room.
    void settle();
    // Accounts for `count` bytes at the end of the block's data; gives the bytes of the
    // body among them (all but what follows the body's end).
    std::size_t absorb(std::size_t count);
    bool block_full() const;
    bool ensure_block();

    const std::size_t pipelined_bytes_;
    State state_ = State::head;
    std::optional<H1Refusal> refusal_;

    // Heads, and bytes that came after a request's end.
    boost::beast::flat_buffer pending_;
    std::unique_ptr<Parser> parser_;
    std::optional<Request> request_;
    bool wants_keep_alive_ = false;
    bool continue_due_ = false;

    BodyFraming framing_ = BodyFraming::none;
    std::uint64_t remaining_ = 0;
    ChunkedDecoder decoder_;
    bool body_done_ = false;
    boost::system::error_code fault_;
    // The block body data is read into: [start_, end_) is data not yet taken.
    std::shared_ptr<std::byte[]> block_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tidewren::http::engine
