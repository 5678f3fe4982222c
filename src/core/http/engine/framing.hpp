#pragma once
// Whether an HTTP/1.1 request head says where its body ends in a way this server reads
// (RFC 9112 section 6). A request whose framing it cannot follow is refused and its
// connection closed: were the connection kept, bytes of that body would be read as the
// next request, and a peer could hide a request in a body.

#include <span>
#include <string_view>

namespace tidewren::http::engine {

enum class Framing {
    /// No Transfer-Encoding, or exactly `chunked`: Content-Length or the chunks tell the end.
    readable,
    /// The end of the body is unknown: a coding other than `chunked` last, `chunked` more
    /// than once, an empty coding list, or Transfer-Encoding in an HTTP/1.0 request.
    /// Answered 400.
    faulty,
    /// Ends with `chunked`, but another coding comes before it, which this server does not
    /// decode. Answered 501.
    unsupported,
};

/// The framing of a request of HTTP `version` (10 for 1.0, 11 for 1.1) whose
/// Transfer-Encoding fields, in arrival order, are `transfer_encodings` (none: the field
/// is absent).
Framing request_framing(unsigned version, std::span<const std::string_view> transfer_encodings);

}  // namespace tidewren::http::engine
