/*
 * Queues the received pieces of one request body in order, as views of shared blocks. append()
 * adds at the back and take() removes from the front, while unconsumed_ follows the sum of the
 * queued sizes. close() and discard() drop what is left and hand that sum back as credit owed. The
 * queue takes no lock; only the process-wide peak is atomic.
 */
#include "core/http/engine/h2_stream.hpp"

#include <atomic>
#include <cstring>
#include <span>
#include <utility>

namespace tidewren::http::engine {

namespace {

std::atomic<std::size_t> peak_unconsumed{0};

void note_unconsumed(std::size_t bytes) {
    auto peak = peak_unconsumed.load(std::memory_order_relaxed);
    // A failed exchange reloads `peak`, so the loop ends once another thread has stored an equal
    // or larger value.
    while (bytes > peak && !peak_unconsumed.compare_exchange_weak(peak, bytes, std::memory_order_relaxed)) {
    }
}

}  // namespace

H2BodyQueue::Taken H2BodyQueue::take() {
    Taken taken;
    if (!pieces_.empty()) {
        auto piece = std::move(pieces_.front());
        pieces_.pop_front();
        // The view first: the order in which arguments are evaluated is unspecified, and
        // moving the block first leaves it null.
        const std::span<const std::byte> bytes(piece.block.get() + piece.offset, piece.size);
        taken.chunk = model::Chunk(std::move(piece.block), bytes);
        unconsumed_ -= bytes.size();
    }
    // Copied beside a chunk too: with two pieces queued after end(), the first take already says
    // ended, so a reader must look at the chunk first.
    taken.error = error_;
    taken.ended = ended_;
    return taken;
}

bool H2BodyQueue::append(const std::shared_ptr<std::byte[]>& block, std::size_t offset, std::size_t size) {
    if (discarding_ || error_)
        return false;
    auto* last = pieces_.empty() ? nullptr : &pieces_.back();
    // Offset 0, size 100, followed by offset 100, size 50, becomes one piece of 150.
    if (last && last->block == block && last->offset + last->size == offset)
        last->size += size;
    else
        pieces_.push_back(H2BodyPiece{block, offset, size});
    unconsumed_ += size;
    note_unconsumed(unconsumed_);
    return true;
}

void H2BodyQueue::end() {
    ended_ = true;
}

bool H2BodyQueue::ended() const {
    return ended_;
}

// An error set earlier stays, and a second call returns 0.
std::size_t H2BodyQueue::close(boost::system::error_code broken) {
    // A body that was not read to its end broke off: unread bytes are lost with the stream.
    if (!(ended_ && pieces_.empty()) && !error_)
        error_ = broken;
    pieces_.clear();
    discarding_ = true;
    return std::exchange(unconsumed_, 0);
}

std::size_t H2BodyQueue::discard() {
    discarding_ = true;
    pieces_.clear();
    return std::exchange(unconsumed_, 0);
}

bool H2BodyQueue::waits_for_peer() const {
    return !ended_ && !discarding_ && !error_ && unconsumed_ == 0;
}

// A 10-byte piece would otherwise keep its whole block allocated. Sizes and order do not change,
// so unconsumed_ stays right.
void H2BodyQueue::rehome(const std::shared_ptr<std::byte[]>& block, std::size_t below) {
    for (auto& piece : pieces_) {
        if (piece.block != block || piece.size >= below)
            continue;
        auto own = std::make_shared_for_overwrite<std::byte[]>(piece.size);
        std::memcpy(own.get(), piece.block.get() + piece.offset, piece.size);
        piece = H2BodyPiece{std::move(own), 0, piece.size};
    }
}

namespace detail {

std::size_t peak_unconsumed_body_bytes() {
    return peak_unconsumed.load(std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace tidewren::http::engine
