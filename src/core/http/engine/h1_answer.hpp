#pragma once
// HTTP/1.1 answers as bytes, without a socket: the connection (h1.cpp) writes what these
// give. An answer of bytes is one piece, head and body; a streamed answer is its head,
// then each piece of its body framed (chunked when its length is unknown), then its end.

#include "core/http/engine/message.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidewren::http::engine {

/// What a client that sent `Expect: 100-continue` waits for before it sends the body.
inline constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";
/// A request the connection cannot read on from: the connection is closed after it.
inline constexpr std::string_view bad_request_answer =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
/// A request whose body has a coding before `chunked`, which this server does not decode.
inline constexpr std::string_view not_implemented_answer =
    "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

/// An answer whose body is `body`, head and body in one piece: a small answer leaves in
/// one TLS record and one send. `keep_alive` false adds `Connection: close`.
std::string answer_bytes(unsigned status, const Headers& headers, std::string body, bool keep_alive);

/// An answer whose body is streamed: with Content-Length when its length is known,
/// chunked otherwise.
class StreamedAnswer {
public:
    explicit StreamedAnswer(std::optional<std::uint64_t> length) : length_(length) {}

    /// The head, to be written before any piece.
    std::string head(unsigned status, const Headers& headers, bool keep_alive) const;

    /// How much of a piece of `size` bytes goes out: a content longer than the length
    /// announced is cut there. Zero once the announced length was sent.
    std::size_t fit(std::size_t size) const;

    /// The framing of `size` bytes about to be written: what goes before them (a chunk's
    /// size line) and after them. Counts them as sent.
    struct Frame {
        std::string_view before;
        std::string_view after;
    };
    Frame frame(std::size_t size);

    /// What ends the body (the last chunk), or connection_aborted when the content ended
    /// before the length announced: the connection must end then for the peer to notice.
    boost::system::result<std::string_view> end() const;

private:
    std::optional<std::uint64_t> length_;
    std::uint64_t sent_ = 0;
    // A chunk's size line: up to 16 hex digits and CRLF.
    std::array<char, 18> line_{};
};

}  // namespace tidewren::http::engine
