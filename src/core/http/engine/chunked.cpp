/*
 * Strips chunked framing from received bytes inside their own buffer. Its state is kept between
 * calls, so a body may be split at any byte. Framing passes through the switch one byte at a time,
 * while data is moved as a run. Each size line leads to its data and on to the next size line; a
 * zero size leads to the trailer section and then to done.
 */
#include "core/http/engine/chunked.hpp"

#include "core/util/hex.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace tidewren::http::engine {

namespace bhttp = boost::beast::http;

namespace {

// More hex digits than this would not fit a 64-bit size.
constexpr unsigned max_size_digits = 15;

}  // namespace

// Given "4\\r\\nWiki\\r\\n0\\r\\n\\r\\n" whole, it moves "Wiki" from offset 3 to offset 0 and
// returns consumed 14, produced 4.
boost::system::result<ChunkedDecoder::Step> ChunkedDecoder::decode(std::span<std::byte> bytes) {
    auto* const base = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t in = 0;
    std::size_t out = 0;
    while (in < size && state_ != State::done) {
        if (state_ == State::data) {
            // The minimum is taken in 64 bits because left_ may exceed size_t; the result is at
            // most size - in, so the cast loses nothing.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - in));
            // Source and target may overlap, hence memmove. `out` never passes `in`, so no unread
            // byte is overwritten.
            if (out != in)
                std::memmove(base + out, base + in, n);
            in += n;
            out += n;
            left_ -= n;
            if (left_ == 0)
                state_ = State::data_cr;
            continue;
        }
        const char c = static_cast<char>(base[in++]);
        switch (state_) {
        case State::size: {
            const int value = util::hex_value(c);
            if (value >= 0) {
                // Leading zeros count too. Fifteen digits stay below 2^60, so the multiplication
                // cannot overflow; "1a" gives 1 * 16 + 10 = 26.
                if (++digits_ > max_size_digits)
                    return bhttp::error::bad_chunk;
                left_ = left_ * 16 + static_cast<unsigned>(value);
            } else if (digits_ == 0) {
                return bhttp::error::bad_chunk;
            } else if (c == '\r') {
                state_ = State::size_lf;
            } else if (c == ';' || c == ' ' || c == '\t') {
                state_ = State::extension;
            } else {
                return bhttp::error::bad_chunk;
            }
            break;
        }
        case State::extension:
            if (c == '\r')
                state_ = State::size_lf;
            else if (c == '\n' || c == '\0')
                return bhttp::error::bad_chunk_extension;
            break;
        case State::size_lf:
            if (c != '\n')
                return bhttp::error::bad_chunk;
            digits_ = 0;
            line_ = 0;
            state_ = left_ > 0 ? State::data : State::trailer_start;
            // `continue` skips the counting below, so this line feed is not charged to the next
            // line.
            continue;
        case State::data_cr:
            if (c != '\r')
                return bhttp::error::bad_chunk;
            state_ = State::data_lf;
            break;
        case State::data_lf:
            if (c != '\n')
                return bhttp::error::bad_chunk;
            line_ = 0;
            state_ = State::size;
            continue;
        case State::trailer_start:
            // An empty line ends the trailer section; anything else starts a field.
            state_ = c == '\r' ? State::trailer_lf : State::trailer_line;
            if (c == '\n')
                return bhttp::error::bad_chunk;
            break;
        case State::trailer_line:
            if (c == '\r')
                state_ = State::trailer_lf;
            else if (c == '\n')
                return bhttp::error::bad_chunk;
            break;
        case State::trailer_lf:
            if (c != '\n')
                return bhttp::error::bad_chunk;
            // The empty line: "\r\n" with nothing before it since the last line.
            state_ = line_ == 1 ? State::done : State::trailer_start;
            line_ = 0;
            continue;
        case State::data:
        case State::done:
            break;
        }
        // An empty trailer line has counted just its "\\r" when the "\\n" arrives, so line_ is 1;
        // "A:b\\r" has counted 4.
        ++line_;
        const bool in_trailer = state_ == State::trailer_line || state_ == State::trailer_lf;
        if (in_trailer ? ++trailer_ > chunk_trailer_limit : line_ > chunk_line_limit)
            return bhttp::error::header_limit;
    }
    return Step{in, out};
}

}  // namespace tidewren::http::engine
