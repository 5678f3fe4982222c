// The chunked body decoder fed whole bodies and the same bodies split at every byte, as
// a socket may deliver them.

#include "core/http/engine/chunked.hpp"

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::http::engine {
namespace {

namespace bhttp = boost::beast::http;

// When error is set, done stays false and rest stays empty, while data keeps whatever the pieces
// before the failing one had produced.
struct Decoded {
    std::string data;
    // What follows the body, handed back unconsumed.
    std::string rest;
    bool done = false;
    std::optional<boost::system::error_code> error;
};

// Feeds `wire` in pieces of at most `piece` bytes, each decoded in place.
Decoded decode(const std::string& wire, std::size_t piece) {
    ChunkedDecoder decoder;
    Decoded out;
    for (std::size_t at = 0; at < wire.size() && !decoder.done();) {
        const auto n = std::min(piece, wire.size() - at);
        // The decoder rewrites its input, so each piece is a copy: wire stays intact for cutting
        // out the rest, and whatever must last from one piece to the next has to live in the
        // decoder.
        std::vector<std::byte> bytes(n);
        std::memcpy(bytes.data(), wire.data() + at, n);
        auto step = decoder.decode(bytes);
        if (!step) {
            out.error = step.error();
            return out;
        }
        // Decoding squeezes the framing out of the buffer, so the first produced bytes are now
        // body data. A piece holding only part of a size line adds nothing.
        out.data.append(reinterpret_cast<const char*>(bytes.data()), step->produced);
        if (decoder.done())
            out.rest = wire.substr(at + step->consumed);
        else
            EXPECT_EQ(step->consumed, n);
        at += n;
    }
    // False when the wire ran out before the body's end, which a caller can tell from a decoding
    // error because error is then empty.
    out.done = decoder.done();
    return out;
}

TEST(ChunkedDecoder, DecodesWholeAndSplitBodies) {
    struct Case {
        const char* name;
        std::string wire;
        std::string data;
        std::string rest;
    };
    // 70000 is 0x11170, the size line of the larger-than-a-read case below; change the two
    // together.
    const std::string big(70000, 'x');
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
        {"several chunks, hex sizes in both cases", "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nhello world\r\n0\r\n\r\n",
         "abc0123456789hello world", ""},
        {"an empty body", "0\r\n\r\n", "", ""},
        {"extensions are skipped", "3;name=value\r\nabc\r\n0;last\r\n\r\n", "abc", ""},
        {"trailer fields are skipped", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "hi", ""},
        {"what follows the body is left", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "hi", "GET / HTTP/1.1\r\n"},
        {"a chunk larger than a read", "11170\r\n" + big + "\r\n0\r\n\r\n", big, ""},
        {"leading zeros", "0003\r\nabc\r\n00\r\n\r\n", "abc", ""},
    };
    for (const auto& c : cases) {
        // One byte at a time splits every CRLF and every size; 100000 exceeds the longest wire,
        // 70014 bytes, so that round hands over the whole body in one call.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{100000}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const auto decoded = decode(c.wire, piece);
            ASSERT_FALSE(decoded.error) << decoded.error->message();
            EXPECT_TRUE(decoded.done);
            // Compared inside EXPECT_TRUE so that a failure does not print 70000 bytes.
            EXPECT_TRUE(decoded.data == c.data);
            EXPECT_EQ(decoded.rest, c.rest);
        }
    }
}

TEST(ChunkedDecoder, RefusesMalformedBodies) {
    struct Case {
        const char* name;
        std::string wire;
        boost::system::error_code error;
    };
    // The last two cases never end their line and are built from the decoder's own limits, so they
    // still overrun when a limit changes: the size line is chunk_line_limit + 2 bytes long.
    const Case cases[] = {
        {"no size", "\r\nabc\r\n0\r\n\r\n", bhttp::error::bad_chunk},
        {"a size that is not hex", "g\r\n", bhttp::error::bad_chunk},
        {"a size too large for 64 bits", "1000000000000000\r\n", bhttp::error::bad_chunk},
        {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", bhttp::error::bad_chunk},
        {"a bare LF after the size", "3\nabc\r\n0\r\n\r\n", bhttp::error::bad_chunk},
        {"a bare LF in an extension", "3;x\nabc\r\n", bhttp::error::bad_chunk_extension},
        {"a bare LF in the trailer", "0\r\nX: 1\n\r\n", bhttp::error::bad_chunk},
        {"an endless size line", "1;" + std::string(chunk_line_limit, 'x'), bhttp::error::header_limit},
        {"an endless trailer", "0\r\n" + std::string(chunk_trailer_limit + 1, 'x'), bhttp::error::header_limit},
    };
    for (const auto& c : cases) {
        // The same error must come out whether the fault arrives whole or split, so the refusal
        // may not depend on seeing a complete line in one call.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{100000}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const auto decoded = decode(c.wire, piece);
            // Asserted, not expected, because the next line dereferences the optional.
            ASSERT_TRUE(decoded.error);
            EXPECT_EQ(*decoded.error, c.error);
        }
    }
}

}  // namespace
}  // namespace tidewren::http::engine
