#include "core/http/engine/h1_session.hpp"

#include "core/http/engine/framing.hpp"
#include "core/http/engine/h1_answer.hpp"
#include "core/model/blocks.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace tidewren::http::engine {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Room offered for a head at a time: a request head and what comes with it in one
// read, without holding much for a connection that only ever sends small requests.
constexpr std::size_t head_read_size = 16 * 1024;

}  // namespace

H1Session::H1Session(std::size_t pipelined_bytes) : pipelined_bytes_(pipelined_bytes) {}

H1Session::~H1Session() = default;

std::span<std::byte> H1Session::read_room() {
    if (state_ == State::body && !body_done_) {
        // Bytes that wait go into the block first, and a full block's data is taken first.
        if (fault_ || pending_.size() > 0 || !ensure_block())
            return {};
        std::size_t room = model::block_size - end_;
        if (framing_ == BodyFraming::length)
            room = static_cast<std::size_t>(std::min<std::uint64_t>(room, remaining_));
        return {block_.get() + end_, room};
    }
    std::size_t room = 0;
    if (state_ == State::head)
        // A head that outgrows the limit is refused by the parser, so this stays bounded.
        room = head_read_size;
    else if (state_ == State::body || state_ == State::complete)
        // Pipelined bytes, or the peer's end, while the answer is pending.
        room = pipelined_bytes_ - std::min(pipelined_bytes_, pending_.size());
    if (room == 0)
        return {};
    const auto space = pending_.prepare(room);
    return {static_cast<std::byte*>(space.data()), space.size()};
}

void H1Session::feed_read(std::size_t count) {
    if (state_ == State::body && !body_done_ && !fault_ && pending_.size() == 0) {
        auto* const at = block_.get() + end_;
        const auto taken = absorb(count);
        if (!fault_ && taken < count) {
            // What follows a chunked body waits for the next request.
            auto space = pending_.prepare(count - taken);
            std::memcpy(space.data(), at + taken, count - taken);
            pending_.commit(count - taken);
        }
        return;
    }
    pending_.commit(count);
    if (state_ == State::head)
        parse_head();
}

void H1Session::feed(std::span<const std::byte> bytes) {
    if (bytes.empty())
        return;
    auto space = pending_.prepare(bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    pending_.commit(bytes.size());
    if (state_ == State::head)
        parse_head();
}

void H1Session::feed_end() {
    if (state_ != State::head)
        return;
    if (parser_ && parser_->got_some())
        refuse(bad_request_answer, bhttp::error::partial_message);
    else
        state_ = State::ended;
}

void H1Session::parse_head() {
    if (pending_.size() == 0)
        return;
    if (!parser_) {
        parser_ = std::make_unique<Parser>();
        parser_->body_limit(boost::none);
        parser_->header_limit(h1_header_limit);
    }
    error_code ec;
    const auto used = parser_->put(pending_.data(), ec);
    pending_.consume(used);
    if (ec == bhttp::error::need_more)
        return;
    if (ec) {
        refuse(bad_request_answer, ec);
        return;
    }
    if (parser_->is_header_done())
        start_request(*parser_);
}

void H1Session::start_request(Parser& parser) {
    auto& message = parser.get();
    {
        std::vector<std::string_view> codings;
        for (const auto& field : message)
            if (field.name() == bhttp::field::transfer_encoding)
                codings.push_back(field.value());
        auto framing = request_framing(message.version(), codings);
        // The parser reads the body as chunked only when it agrees.
        if (framing == Framing::readable && !codings.empty() && !parser.chunked())
            framing = Framing::faulty;
        if (framing != Framing::readable) {
            refuse(framing == Framing::faulty ? bad_request_answer : not_implemented_answer,
                   bhttp::error::bad_transfer_encoding);
            return;
        }
    }
    Request request;
    request.method_text = std::string(message.method_string());
    request.method = method_from_text(request.method_text);
    // A target in absolute form is routed by its path, and its authority stands for the
    // Host field, whatever that says.
    const auto absolute = absolute_target(message.target());
    std::tie(request.path, request.query) =
        split_target(absolute ? std::string_view(absolute->origin_form) : std::string_view(message.target()));
    for (const auto& field : message)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    if (absolute)
        request.headers.set("host", absolute->authority);
    wants_keep_alive_ = message.keep_alive();

    if (parser.chunked()) {
        framing_ = BodyFraming::chunked;
    } else if (const auto length = parser.content_length(); length && *length > 0) {
        framing_ = BodyFraming::length;
        remaining_ = *length;
    } else {
        framing_ = BodyFraming::none;
        body_done_ = true;
    }
    const auto expect = request.headers.get("expect");
    // A client that sent its body at once has no use for the go-ahead.
    continue_due_ = !body_done_ && pending_.size() == 0 && expect && boost::beast::iequals(*expect, "100-continue");
    request_ = std::move(request);
    state_ = State::request;
}

void H1Session::refuse(std::string_view answer, error_code error) {
    refusal_ = H1Refusal{answer, error};
    state_ = State::refused;
}

std::optional<Request> H1Session::take_request() {
    if (state_ != State::request)
        return std::nullopt;
    state_ = body_done_ ? State::complete : State::body;
    return std::exchange(request_, std::nullopt);
}

bool H1Session::take_continue() {
    return std::exchange(continue_due_, false);
}

H1Session::BodyNext H1Session::body_next() {
    if (state_ == State::complete)
        return BodyNext::end;
    if (fault_)
        return BodyNext::fault;
    if (state_ != State::body)
        return BodyNext::end;
    settle();
    if (fault_)
        return BodyNext::fault;
    const bool waiting = end_ > start_;
    if (waiting && (body_done_ || block_full()))
        return BodyNext::piece;
    if (body_done_) {
        state_ = State::complete;
        block_.reset();
        return BodyNext::end;
    }
    // Data waits and nothing is buffered: settle() leaves bytes in pending_ only when the
    // block is full.
    return waiting ? BodyNext::piece_or_read : BodyNext::read;
}

model::Chunk H1Session::take_piece() {
    model::Chunk piece(block_, std::span<const std::byte>(block_.get() + start_, end_ - start_));
    start_ = end_;
    if (body_done_) {
        // The block stays with the pieces that view it: an idle connection holds none.
        state_ = State::complete;
        block_.reset();
        start_ = end_ = 0;
    }
    return piece;
}

void H1Session::next_request() {
    parser_.reset();
    request_.reset();
    wants_keep_alive_ = false;
    continue_due_ = false;
    framing_ = BodyFraming::none;
    remaining_ = 0;
    decoder_ = ChunkedDecoder();
    body_done_ = false;
    block_.reset();
    start_ = end_ = 0;
    state_ = State::head;
    parse_head();
}

void H1Session::settle() {
    while (!body_done_ && !fault_ && pending_.size() > 0 && ensure_block()) {
        std::size_t count = std::min(pending_.size(), model::block_size - end_);
        if (framing_ == BodyFraming::length)
            count = static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining_));
        std::memcpy(block_.get() + end_, pending_.data().data(), count);
        const auto taken = absorb(count);
        if (fault_)
            return;
        pending_.consume(taken);
    }
}

std::size_t H1Session::absorb(std::size_t count) {
    auto* const at = block_.get() + end_;
    if (framing_ == BodyFraming::length) {
        end_ += count;
        remaining_ -= count;
        body_done_ = remaining_ == 0;
        return count;
    }
    auto step = decoder_.decode(std::span<std::byte>(at, count));
    if (!step) {
        fault_ = step.error();
        refusal_ = H1Refusal{bad_request_answer, fault_};
        return 0;
    }
    end_ += step->produced;
    body_done_ = decoder_.done();
    return step->consumed;
}

bool H1Session::block_full() const {
    return block_ && model::block_size - end_ < model::min_read_room;
}

bool H1Session::ensure_block() {
    if (block_ && !block_full())
        return true;
    // A full block goes only once its data was taken.
    if (end_ > start_)
        return false;
    block_ = model::take_block();
    start_ = end_ = 0;
    return true;
}

}  // namespace tidewren::http::engine
