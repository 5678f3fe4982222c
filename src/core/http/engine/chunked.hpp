#pragma once
// Decoding an HTTP/1.1 chunked request body in place: the data a run of received bytes
// carries is moved to the start of that run, over the framing it came in, so a body read
// into one block leaves that block as one piece of data. Only the framing is looked at
// byte by byte; the data is moved a whole run at a time.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tidewren::http::engine {

/// Longest chunk-size line (digits and extensions) and trailer section accepted.
inline constexpr std::size_t chunk_line_limit = 4096;
inline constexpr std::size_t chunk_trailer_limit = 64 * 1024;

class ChunkedDecoder {
public:
    struct Step {
        /// Received bytes used; fewer than given only once the body has ended (the rest
        /// belong to what follows the body on the connection).
        std::size_t consumed = 0;
        /// Data bytes, now at the start of the bytes given.
        std::size_t produced = 0;
    };

    /// Decodes the next received bytes of the body. Fails with the HTTP parser's
    /// bad_chunk (or bad_chunk_extension, header_limit) error on a malformed body; the
    /// decoder is of no further use then.
    boost::system::result<Step> decode(std::span<std::byte> bytes);

    /// The last chunk and the trailer section have been read.
    bool done() const noexcept { return state_ == State::done; }

private:
    enum class State { size, extension, size_lf, data, data_cr, data_lf, trailer_line, trailer_lf, trailer_start, done };

    State state_ = State::size;
    unsigned digits_ = 0;
    std::uint64_t left_ = 0;  // data bytes of the current chunk still to come
    std::size_t line_ = 0;     // bytes of the current size line or trailer field
    std::size_t trailer_ = 0;  // bytes of the trailer section
};

}  // namespace tidewren::http::engine
