// The HTTP/1.1 chunked body decoder, on any bytes after a head that announced a chunked
// body, given whole and in pieces as reads would hand them over. The piece sizes come
// from the input's length, so a seed stays a plain body.
//
// Properties: pieces or whole, the decoder gives the same data, the same end and the same
// verdict; it never reports more bytes used or produced than it was given, nor uses fewer
// before its end; where Beast's own parser also reads the body to its end, both give the
// same data.

#include "check.hpp"

#include "core/http/engine/chunked.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bhttp = boost::beast::http;
using tidewren::http::engine::ChunkedDecoder;

namespace {

struct Decoded {
    std::string data;
    std::size_t used = 0;
    bool done = false;
    bool failed = false;

    bool operator==(const Decoded&) const = default;
};

Decoded decode(std::string_view body, std::size_t piece) {
    ChunkedDecoder decoder;
    Decoded out;
    std::vector<std::byte> room;
    for (std::size_t at = 0; at < body.size() && !out.done;) {
        const auto n = std::min(piece, body.size() - at);
        room.assign(reinterpret_cast<const std::byte*>(body.data() + at),
                    reinterpret_cast<const std::byte*>(body.data() + at + n));
        const auto step = decoder.decode(room);
        if (!step)
            return Decoded{.failed = true};
        FUZZ_CHECK(step->consumed <= n && step->produced <= step->consumed);
        FUZZ_CHECK(step->consumed == n || decoder.done());
        out.data.append(reinterpret_cast<const char*>(room.data()), step->produced);
        out.used += step->consumed;
        at += step->consumed;
        out.done = decoder.done();
    }
    return out;
}

// The body as Beast's parser reads it, when it reads it to its end.
std::optional<std::string> beast_body(std::string_view body) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    std::string message = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    message += body;
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < message.size() && !parser.is_done()) {
        const auto n = parser.put(boost::asio::buffer(message.data() + used, message.size() - used), ec);
        if (ec || n == 0)
            return std::nullopt;
        used += n;
    }
    if (!parser.is_done())
        return std::nullopt;
    return parser.get().body();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto whole = decode(body, body.size() + 1);
    for (const std::size_t piece : {std::size_t{1}, 1 + size % 7, 3 + size % 29}) {
        const auto split = decode(body, piece);
        FUZZ_CHECK(split == whole);
    }
    if (whole.done) {
        const auto theirs = beast_body(body);
        if (theirs)
            FUZZ_CHECK(*theirs == whole.data);
    }
    return 0;
}
