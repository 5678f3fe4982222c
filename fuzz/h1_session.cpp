// The HTTP/1.1 session without a socket, on any bytes a peer may send, given whole and
// cut into reads as a socket might hand them over. The read sizes and the bytes fed
// before the first read come from the input's length, so a seed stays a plain request.
//
// Properties: however the bytes are cut, the session gives the same requests (method,
// target, Host, body, keep-alive), refuses with the same answer, and ends the same way;
// it never offers no room when it wants bytes, never gives an empty piece or one larger
// than a block, and is due a 100 Continue at most once per request. The error of a
// refusal is the same too, but for a head that Beast's parser, fed it in pieces, waits
// to see the end of (a bare CR where the head's last line ends) while it refuses it at
// once when fed whole: the peer's end then comes first, and the head is refused as cut
// short (partial_message). The answer is the same 400.

#include "check.hpp"

#include "http/engine/h1_peer.hpp"

#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using tidewren::test::H1Outcome;
using tidewren::test::H1Peer;

// The same verdict on the same bytes, cut in two ways.
bool same(H1Outcome a, H1Outcome b) {
    const auto cut_short = make_error_code(boost::beast::http::error::partial_message);
    if (a.error == cut_short || b.error == cut_short)
        a.error = b.error;
    return a == b;
}

H1Outcome run(const std::string& wire, std::size_t piece, std::size_t sniffed) {
    H1Peer peer(wire, [piece](std::size_t, std::size_t) { return piece; }, sniffed);
    auto outcome = peer.run();
    FUZZ_CHECK(peer.faults().empty());
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string wire(reinterpret_cast<const char*>(data), size);
    const auto whole = run(wire, std::numeric_limits<std::size_t>::max(), 0);
    for (const std::size_t piece : {std::size_t{1}, 1 + size % 7, 3 + size % 29}) {
        FUZZ_CHECK(same(run(wire, piece, 0), whole));
        FUZZ_CHECK(same(run(wire, piece, size % 25), whole));
    }
    return 0;
}
