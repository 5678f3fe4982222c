/*
 * Turns a status, headers and a body into the bytes of an HTTP/1.1 answer. Beast serializes a body
 * held whole together with its head; for a streamed one it writes just the head, and the chunk
 * framing is made here. sent_ links the streaming calls: fit() bounds a piece by it, frame()
 * advances it and end() checks it.
 */
#include "core/http/engine/h1_answer.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tidewren::http::engine {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view last_chunk = "0\r\n\r\n";

// Beast's fields and rules (Connection for keep-alive, Content-Length for a body of
// bytes, none for 1xx, 204 and 304) serialized into one string.
template <class Body>
std::string serialize(bhttp::response<Body>& response, bool head_only) {
    std::string wire;
    bhttp::response_serializer<Body> serializer{response};
    serializer.split(head_only);
    error_code ec;
    while (!ec && !(head_only ? serializer.is_header_done() : serializer.is_done())) {
        serializer.next(ec, [&](error_code&, const auto& buffers) {
            for (const auto piece : beast::buffers_range_ref(buffers))
                wire.append(static_cast<const char*>(piece.data()), piece.size());
            // The serializer advances by what is consumed here; without this, next() would offer
            // the same bytes again.
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    return wire;
}

template <class Body>
void set_fields(bhttp::response<Body>& response, const Headers& headers) {
    // set() replaces a field of the same name, so of duplicates the last one stays.
    for (const auto& [name, value] : headers.all())
        response.set(name, value);
}

}  // namespace

std::string answer_bytes(unsigned status, const Headers& headers, std::string body, bool keep_alive) {
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(status), 11};
    set_fields(response, headers);
    response.body() = std::move(body);
    response.keep_alive(keep_alive);
    // Takes Content-Length from the size of the body, which must therefore be in place.
    response.prepare_payload();
    return serialize(response, false);
}

std::string StreamedAnswer::head(unsigned status, const Headers& headers, bool keep_alive) const {
    bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(status), 11};
    set_fields(response, headers);
    if (length_)
        response.content_length(*length_);
    else
        response.chunked(true);
    response.keep_alive(keep_alive);
    return serialize(response, true);
}

std::size_t StreamedAnswer::fit(std::size_t size) const {
    if (!length_)
        return size;
    // With 10 bytes announced and 8 sent, a piece of 5 is cut to 2. The subtraction cannot wrap
    // while frame() gets no more than this allows.
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, *length_ - sent_));
}

// On a chunked answer a size of 0 would give the same bytes as last_chunk and end the body early.
// The `before` returned points into line_, so it must be written before the next call.
StreamedAnswer::Frame StreamedAnswer::frame(std::size_t size) {
    sent_ += size;
    if (length_)
        return {};
    // The size in lowercase hex, written from the end of the line.
    auto at = line_.end() - crlf.size();
    at[0] = '\r';
    at[1] = '\n';
    // For 65536 the digits come out from the right as 0, 0, 0, 0, 1, making the line "10000" and
    // CRLF.
    do {
        *--at = "0123456789abcdef"[size & 0xf];
        size >>= 4;
    } while (size != 0);
    return {std::string_view(at, static_cast<std::size_t>(line_.end() - at)), crlf};
}

boost::system::result<std::string_view> StreamedAnswer::end() const {
    if (length_)
        return sent_ == *length_ ? boost::system::result<std::string_view>(std::string_view())
                                 : make_error_code(boost::asio::error::connection_aborted);
    return last_chunk;
}

}  // namespace tidewren::http::engine
