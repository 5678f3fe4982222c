#pragma once
// The state of one HTTP/2 stream as the session keeps it: the request head as it
// arrives, the request body received and not yet taken, and the answer waiting for the
// peer's window.

#include "core/http/engine/message.hpp"
#include "core/model/transfer.hpp"

#include <boost/system/error_code.hpp>

#include <algorithm>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace tidewren::http::engine {

/// Body bytes received for a stream and not taken yet: a view of the block they were read
/// into.
struct H2BodyPiece {
    std::shared_ptr<std::byte[]> block;
    std::size_t offset = 0;
    std::size_t size = 0;
};

/// The received part of a request body that its reader has not taken yet. The session
/// fills it and the reader takes from it, both on the connection's loop (the request's
/// handler runs there and reads its body itself), so it takes no lock. Bytes in the
/// queue are flow-control credit still owed to the peer.
class H2BodyQueue {
public:
    /// What a reader finds: the next piece, or else why the body broke off, or its end.
    struct Taken {
        std::optional<model::Chunk> chunk;
        boost::system::error_code error;
        bool ended = false;
    };

    /// The next piece and the state behind it. The caller owes the peer the piece's
    /// bytes of credit.
    Taken take();

    /// Queues `size` bytes at `offset` in `block`; a piece that continues the last one in
    /// the same block makes it longer. False, queueing nothing, when nobody reads the body
    /// any more: the bytes are owed back at once.
    bool append(const std::shared_ptr<std::byte[]>& block, std::size_t offset, std::size_t size);
    /// The peer ended the body.
    void end();
    /// True once the peer ended the body.
    bool ended() const;
    /// The stream is gone: a body not read to its end breaks off with `broken`. Returns the
    /// credit still owed for what was queued, now dropped.
    std::size_t close(boost::system::error_code broken);
    /// Nobody reads the rest: what is queued, and what still arrives, is dropped. Returns
    /// the credit owed for what was queued.
    std::size_t discard();
    /// The peer has to send more before anyone can go on: the body is open, still read,
    /// and nothing of it is queued.
    bool waits_for_peer() const;
    /// Copies the pieces smaller than `below` that view `block` into memory of their own,
    /// so that they no longer hold it.
    void rehome(const std::shared_ptr<std::byte[]>& block, std::size_t below);

private:
    std::deque<H2BodyPiece> pieces_;
    std::size_t unconsumed_ = 0;
    bool ended_ = false;
    boost::system::error_code error_;
    bool discarding_ = false;
};

/// Bytes of an answer held for the peer's window, counted in the server's memory budget
/// until the peer takes them or the stream goes.
class HeldAnswer {
public:
    HeldAnswer() = default;
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;
    ~HeldAnswer() { give_back(bytes_); }

    /// Counts `bytes` in `share`; false, counting nothing, when it has no room.
    bool take(const std::shared_ptr<MemoryBudget::Share>& share, std::size_t bytes) {
        if (!share->take(bytes))
            return false;
        share_ = share;
        bytes_ += bytes;
        return true;
    }
    /// The peer took `bytes` of what was counted.
    void give_back(std::size_t bytes) {
        bytes = std::min(bytes, bytes_);
        if (share_ && bytes > 0)
            share_->give_back(bytes);
        bytes_ -= bytes;
    }

private:
    std::shared_ptr<MemoryBudget::Share> share_;
    std::size_t bytes_ = 0;
};

/// One request/response exchange. Used by the session alone, on its thread, except
/// `body`, which the request's reader shares.
struct H2Stream {
    explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}

    const std::int32_t id;

    // The request head, gathered field by field.
    std::string method;
    std::string target;
    std::string authority;
    std::string cookie;
    Headers headers;
    std::size_t head_size = 0;
    bool head_too_large = false;
    // The body's length as the request announced it, and how much of it has come.
    std::optional<std::uint64_t> declared_length;
    std::uint64_t received_length = 0;

    std::shared_ptr<H2BodyQueue> body = std::make_shared<H2BodyQueue>();

    // The answer's body: the bytes of a small answer, or the chunks pushed from a content
    // stream for the session to take as the peer's window allows.
    bool streamed = false;
    std::string answer_bytes;
    std::size_t answer_offset = 0;
    HeldAnswer answer_held;
    std::deque<model::Chunk> answer_chunks;
    std::size_t chunk_offset = 0;
    bool answer_ended = false;

    bool closed = false;
    // When the peer last moved this exchange on: sent part of its request, or took part
    // of its answer.
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
};

namespace detail {

/// Test hook for flow control: the most request-body bytes any one stream has held
/// received but not yet taken by its reader, since the process started.
std::size_t peak_unconsumed_body_bytes();

}  // namespace detail

}  // namespace tidewren::http::engine
