// The HTTP/1.1 session without a socket: requests fed as a socket may deliver them,
// byte by byte, at every boundary of their parts, in pieces of odd sizes and in one
// piece. However they are cut, the session must give the same requests and bodies, and
// refuse the same requests with the same answers. The answers' bytes are checked too.

#include "core/http/engine/h1_answer.hpp"
#include "core/http/engine/h1_session.hpp"
#include "core/model/blocks.hpp"
#include "http/engine/h1_peer.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::http::engine {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// A body of `size` bytes that no misplaced piece leaves the same.
std::string test_body(std::size_t size) {
    std::string body;
    body.reserve(size);
    // The step of 7 runs through all 26 letters before it repeats, and i / 251 shifts the pattern
    // by one letter every 251 bytes. Byte 250 is 'I' and byte 251 is 'Q'; without the shift byte
    // 251 would be 'P' and the text would repeat every 26 bytes.
    for (std::size_t i = 0; i < size; ++i)
        body.push_back(static_cast<char>('A' + (i * 7 + i / 251) % 26));
    return body;
}

// `body` in chunks of `size` bytes, each with its size line, then the last chunk.
std::vector<std::string> chunked(std::string_view body, std::size_t size, std::string_view trailer = "") {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < body.size(); at += size) {
        const auto piece = body.substr(at, size);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
        // The size line, the data and the line end are separate parts, so that Cut::at_boundaries
        // ends a read after each of them.
        parts.emplace_back(line);
        parts.emplace_back(piece);
        parts.emplace_back("\r\n");
    }
    parts.emplace_back("0\r\n");
    // Trailer fields bring their own line ends. The CRLF added here is the empty line that ends
    // the whole body, with or without a trailer.
    parts.emplace_back(std::string(trailer) + "\r\n");
    return parts;
}

// Joins lists of parts, so that a case can put chunked() between parts written by hand. The left
// side must be spelled as a vector, because a bare braced list cannot be an operand.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using test::H1Outcome;
using test::H1Peer;
using Parsed = test::H1Parsed;

// How the peer's bytes are cut into reads.
enum class Cut { whole, byte_by_byte, pairs, odd_sizes, at_boundaries, sniffed_then_whole };

// Gives the words that name a cut in a failure trace. A new enumerator needs a line here, a place
// in all_cuts and, unless it reads without a limit, a case in peer().
const char* cut_name(Cut cut) {
    switch (cut) {
    case Cut::whole: return "whole";
    case Cut::byte_by_byte: return "byte by byte";
    case Cut::pairs: return "two bytes at a time";
    case Cut::odd_sizes: return "pieces of 7, 1000 and 70000 bytes";
    case Cut::at_boundaries: return "at every boundary";
    case Cut::sniffed_then_whole: return "the first bytes sniffed, then whole";
    }
    return "?";
}

// The list is kept by hand: a cut missing here is not run by the test that goes through all cases.
constexpr Cut all_cuts[] = {Cut::whole,         Cut::byte_by_byte,  Cut::pairs,
                            Cut::odd_sizes,     Cut::at_boundaries, Cut::sniffed_then_whole};

// A peer whose `parts`, sent one after another, reach the session cut as `cut` says.
H1Peer peer(const std::vector<std::string>& parts, Cut cut) {
    std::string wire;
    // Offsets in the wire at which a part ends. Parts of 4 and 3 bytes give {4, 7}.
    std::set<std::size_t> boundaries;
    for (const auto& part : parts) {
        wire += part;
        boundaries.insert(wire.size());
    }
    // The function is given the offset reached in the wire and the number of reads so far, and
    // returns the most bytes the next read may take. This default sets no limit and stays in place
    // for the two cuts that read whole.
    test::H1ReadSize read_size = [](std::size_t, std::size_t) { return std::numeric_limits<std::size_t>::max(); };
    switch (cut) {
    case Cut::byte_by_byte: read_size = [](std::size_t, std::size_t) { return std::size_t{1}; }; break;
    case Cut::pairs: read_size = [](std::size_t, std::size_t) { return std::size_t{2}; }; break;
    case Cut::odd_sizes:
        // The sizes take turns by read number: 7, 1000, 70000, then 7 again. Small reads split
        // lines and large ones run across several parts.
        read_size = [](std::size_t, std::size_t reads) {
            static constexpr std::size_t sizes[] = {7, 1000, 70000};
            return sizes[reads % std::size(sizes)];
        };
        break;
    case Cut::at_boundaries:
        // Reads up to the first boundary strictly after the offset: with {4, 7}, offset 0 gives 4
        // bytes and offset 4 gives 3. It may be asked only while bytes are left, since there is no
        // boundary past the end of the wire. The set is captured by copy because the function
        // outlives this call inside the peer.
        read_size = [boundaries](std::size_t at, std::size_t) { return *boundaries.upper_bound(at) - at; };
        break;
    case Cut::whole:
    case Cut::sniffed_then_whole: break;
    }
    // What the server read while telling HTTP/1.1 from HTTP/2: up to the preface's length.
    return H1Peer(std::move(wire), std::move(read_size), cut == Cut::sniffed_then_whole ? 24 : 0);
}

// The request a GET must be parsed into: no body, and the connection kept alive. HTTP/1.0 cases
// without a Host field pass an empty host.
Parsed get(std::string path, std::string query = "", std::string host = "peer") {
    return {"GET", std::move(path), std::move(query), std::move(host), "", true};
}

// The request a POST must be parsed into, with the body as the handler sees it: chunk size lines,
// extensions and trailer fields are not part of it.
Parsed post(std::string path, std::string body, std::string host = "peer") {
    return {"POST", std::move(path), "", std::move(host), std::move(body), true};
}

// Turns an expected request into one after which the connection closes, as with "Connection:
// close" or HTTP/1.0 without keep-alive.
Parsed closing(Parsed parsed) {
    parsed.keep_alive = false;
    return parsed;
}

// Its length is also written out by hand in the cases, as "Content-Length: 1000" and as the chunk
// size 3e8, which is 1000 in hex. Change them together.
const std::string small_body = test_body(1000);
// Longer than several blocks, so that its pieces cross blocks however it is cut.
const std::string large_body = test_body(3 * model::block_size + 12345);

// What a peer sends and all that must come of it. The fields after the requests default to a
// connection that closes by itself after its last request, so such cases leave them out.
struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::vector<Parsed> requests;
    // Empty: the connection ends without a refusal.
    std::string_view refusal = {};
    // Why the session refused. It is set together with the refusal, and stays empty when the peer
    // leaves in the middle of a body.
    error_code error = {};
    // True when the peer's end is met where a next request could have begun. It stays false after
    // a closing request, a refusal or a body cut short.
    bool ended = false;
    // The error the reader of a body gets when the peer ends before the body does. No refusal is
    // expected then.
    error_code body_cut = {};
};

// Builds the table in three groups: requests that are read, requests that are refused, and bodies
// the peer leaves unfinished. A request whose body breaks off is still listed, since its head was
// good: a body cut short keeps the 500 bytes that came, while one refused for a bad chunk is
// listed with an empty body. The "/never" requests follow a closing one and must not turn up among
// the results.
std::vector<Case> cases() {
    // Stops before the empty line, so each case that uses it adds its own framing fields and ends
    // the head itself.
    const std::string post_head = "POST /api/localsend/v2/upload HTTP/1.1\r\nHost: peer\r\n";
    return {
        {"a head alone, then the peer ends",
         {"GET /api/localsend/v2/info?fingerprint=ab HTTP/1.1\r\n", "Host: peer\r\n", "\r\n"},
         {get("/api/localsend/v2/info", "fingerprint=ab")},
         {},
         {},
         true},
        {"a Content-Length body",
         {post_head, "Content-Length: 1000\r\n\r\n", small_body},
         {post("/api/localsend/v2/upload", small_body)},
         {},
         {},
         true},
        {"a Content-Length body of several blocks",
         {post_head, "Content-Length: " + std::to_string(large_body.size()) + "\r\n\r\n", large_body},
         {post("/api/localsend/v2/upload", large_body)},
         {},
         {},
         true},
        {"Content-Length 0",
         {post_head, "Content-Length: 0\r\n\r\n"},
         {post("/api/localsend/v2/upload", "")},
         {},
         {},
         true},
        {"a chunked body with an extension and trailer fields",
         std::vector<std::string>{post_head, "Transfer-Encoding: chunked\r\n\r\n", "3;name=value\r\n", "abc",
                                  "\r\n"} +
             chunked(small_body, 300, "X-Sum: 1\r\nX-Other: 2\r\n"),
         {post("/api/localsend/v2/upload", "abc" + small_body)},
         {},
         {},
         true},
        {"a chunked body of several blocks in chunks that cross them",
         std::vector<std::string>{post_head, "Transfer-Encoding: chunked\r\n\r\n"} + chunked(large_body, 100000),
         {post("/api/localsend/v2/upload", large_body)},
         {},
         {},
         true},
        {"an empty chunked body",
         {post_head, "Transfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n"},
         {post("/api/localsend/v2/upload", "")},
         {},
         {},
         true},
        {"pipelined requests of every framing, the last closing",
         std::vector<std::string>{"GET /a HTTP/1.1\r\nHost: peer\r\n\r\n", post_head, "Content-Length: 5\r\n\r\n",
                                  "hello", post_head, "Transfer-Encoding: chunked\r\n\r\n"} +
             chunked(small_body, 333) +
             std::vector<std::string>{"GET /b?c HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n",
                                      "GET /never HTTP/1.1\r\n\r\n"},
         {get("/a"), post("/api/localsend/v2/upload", "hello"), post("/api/localsend/v2/upload", small_body),
          closing(get("/b", "c"))}},
        {"HTTP/1.0 closes after its request",
         {"GET / HTTP/1.0\r\n\r\n", "GET /never HTTP/1.0\r\n\r\n"},
         {closing(get("/", "", ""))}},
        {"HTTP/1.0 with keep-alive asked for",
         {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET /b HTTP/1.0\r\n\r\n"},
         {get("/a", "", ""), closing(get("/b", "", ""))}},
        {"a target in absolute form: its authority stands for Host",
         {"GET https://other:53317/api/localsend/v2/info?x=1 HTTP/1.1\r\nHost: peer\r\n\r\n",
          "GET http://host HTTP/1.1\r\n\r\n"},
         {get("/api/localsend/v2/info", "x=1", "other:53317"), get("/", "", "host")},
         {},
         {},
         true},
        {"other methods as sent",
         {"OPTIONS / HTTP/1.1\r\nHost: peer\r\n\r\n"},
         {{"OPTIONS", "/", "", "peer", "", true}},
         {},
         {},
         true},
        {"the peer ends without a request", {}, {}, {}, {}, true},

        // Refused: answered, and nothing after it is read as a request.
        {"a start line that is no request",
         {"GARBAGE\r\n\r\n"},
         {},
         bad_request_answer,
         bhttp::error::bad_method},
        {"a field without a colon",
         {"GET / HTTP/1.1\r\n", "Host peer\r\n\r\n"},
         {},
         bad_request_answer,
         bhttp::error::bad_field},
        {"a head the peer left halfway", {"GET / HTTP/1.1\r\nHo"}, {}, bad_request_answer, bhttp::error::partial_message},
        {"a start line the peer left halfway", {"GET / HT"}, {}, bad_request_answer, bhttp::error::partial_message},
        {"a head longer than the limit",
         {"GET / HTTP/1.1\r\n", "X-Long: " + std::string(h1_header_limit, 'a') + "\r\n\r\n"},
         {},
         bad_request_answer,
         bhttp::error::header_limit},
        {"two Content-Lengths",
         {post_head, "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello"},
         {},
         bad_request_answer,
         bhttp::error::multiple_content_length},
        {"Content-Length beside Transfer-Encoding",
         {post_head, "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
         {},
         bad_request_answer,
         bhttp::error::bad_transfer_encoding},
        {"a coding other than chunked last",
         {post_head, "Transfer-Encoding: gzip\r\n\r\nabc"},
         {},
         bad_request_answer,
         bhttp::error::bad_transfer_encoding},
        {"chunked twice",
         {post_head, "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
         {},
         bad_request_answer,
         bhttp::error::bad_transfer_encoding},
        {"an empty coding list",
         {post_head, "Transfer-Encoding: ,\r\n\r\n"},
         {},
         bad_request_answer,
         bhttp::error::bad_transfer_encoding},
        {"Transfer-Encoding in HTTP/1.0",
         {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
         {},
         bad_request_answer,
         bhttp::error::bad_transfer_encoding},
        {"a coding before chunked",
         {post_head, "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
         {},
         not_implemented_answer,
         bhttp::error::bad_transfer_encoding},
        {"a chunk size that is no number",
         {post_head, "Transfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n", "zz\r\n"},
         {post("/api/localsend/v2/upload", "")},
         bad_request_answer,
         bhttp::error::bad_chunk},
        {"a chunk longer than its size",
         {post_head, "Transfer-Encoding: chunked\r\n\r\n", "3\r\nabcd\r\n0\r\n\r\n"},
         {post("/api/localsend/v2/upload", "")},
         bad_request_answer,
         bhttp::error::bad_chunk},
        {"a good request, then a bad one",
         {"GET /a HTTP/1.1\r\nHost: peer\r\n\r\n", "GET / HTTP/1.1\r\nBad Field\r\n\r\n"},
         {get("/a")},
         bad_request_answer,
         bhttp::error::bad_field},

        // The peer leaves in the middle of a body.
        {"a Content-Length body cut short",
         {post_head, "Content-Length: 1000\r\n\r\n", small_body.substr(0, 500)},
         {post("/api/localsend/v2/upload", small_body.substr(0, 500))},
         {},
         {},
         false,
         bhttp::error::partial_message},
        {"a chunked body cut short",
         {post_head, "Transfer-Encoding: chunked\r\n\r\n", "3e8\r\n", small_body.substr(0, 500)},
         {post("/api/localsend/v2/upload", small_body.substr(0, 500))},
         {},
         {},
         false,
         bhttp::error::partial_message},
    };
}

// Runs each case under each cut and holds the outcome against the same expectations, so a result
// that depends on where a read ended shows up as a failure named by case and cut.
TEST(H1Session, GivesTheSameRequestsHoweverTheBytesAreCut) {
    for (const auto& c : cases()) {
        for (const auto cut : all_cuts) {
            SCOPED_TRACE(std::string(c.name) + ", cut " + cut_name(cut));
            auto run = peer(c.parts, cut);
            const auto out = run.run();
            // The message after << is evaluated only when the check fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(run.faults().empty()) << run.faults().front();
            EXPECT_EQ(out.requests.size(), c.requests.size());
            // A wrong count does not stop the test, so the loop goes to the shorter of the two
            // lists and still compares the requests both have.
            for (std::size_t i = 0; i < std::min(c.requests.size(), out.requests.size()); ++i) {
                SCOPED_TRACE("request " + std::to_string(i));
                EXPECT_EQ(out.requests[i], c.requests[i]);
            }
            EXPECT_EQ(out.refusal, c.refusal);
            EXPECT_EQ(out.error, c.error) << out.error.message();
            EXPECT_EQ(out.ended, c.ended);
            EXPECT_EQ(out.body_cut, c.body_cut);
        }
    }
}

// A body the peer sends at full speed leaves in pieces of a block each, in the block it
// was read into: nothing of it is copied but what came with the head.
TEST(H1Session, BodiesLeaveInWholeBlocksWhereTheyWereRead) {
    const std::string head = "POST /upload HTTP/1.1\r\nHost: peer\r\n";
    const struct {
        const char* name;
        std::vector<std::string> parts;
    } forms[] = {
        {"Content-Length", {head + "Content-Length: " + std::to_string(large_body.size()) + "\r\n\r\n", large_body}},
        {"chunked", std::vector<std::string>{head + "Transfer-Encoding: chunked\r\n\r\n"} + chunked(large_body, 1 << 20)},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        // Cutting at the boundaries gives the head a read of its own, so no body byte arrives with
        // it and has to be moved. In the chunked form the size lines are parts too, so a chunk's
        // data starts a new read.
        auto run = peer(form.parts, Cut::at_boundaries);
        const auto out = run.run();
        EXPECT_TRUE(run.faults().empty()) << run.faults().front();
        ASSERT_EQ(out.requests.size(), 1U);
        // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of several blocks.
        EXPECT_TRUE(out.requests[0].body == large_body);
        const auto& pieces = run.pieces();
        ASSERT_GE(pieces.size(), 2U);
        // The last piece is left out, as it holds whatever remains and may be short. At least two
        // pieces are required above, so the loop checks one or more.
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            SCOPED_TRACE("piece " + std::to_string(i));
            // A piece may fall short of a full block, but by less than min_read_room.
            EXPECT_GT(pieces[i].size(), model::block_size - model::min_read_room);
            // The piece must begin at an address where a read put its bytes. A piece copied into
            // other memory would begin elsewhere, even with the right content.
            EXPECT_TRUE(run.read_starts().contains(pieces[i].data())) << "the piece was moved after its read";
        }
    }
}

// A client that waits before it sends its body is told to go on, once, and only when it
// did not send the body at once; a request without a body needs no go-ahead.
TEST(H1Session, TellsAWaitingClientToGoOn) {
    const std::string head = "POST /upload HTTP/1.1\r\nHost: peer\r\nExpect: 100-continue\r\n";
    const struct {
        const char* name;
        std::vector<std::string> parts;
        // Decides whether the body is there when the head has been read: at_boundaries ends a read
        // right after the head, while whole brings both in one read.
        Cut cut;
        // How many go-aheads the session must ask for. "hello" in chunks of 2 comes as three
        // chunks over many reads and still counts one.
        std::size_t continues;
    } cases[] = {
        {"the body after the head", {head + "Content-Length: 5\r\n\r\n", "hello"}, Cut::at_boundaries, 1},
        {"a chunked body after the head",
         std::vector<std::string>{head + "Transfer-Encoding: chunked\r\n\r\n"} + chunked("hello", 2),
         Cut::at_boundaries,
         1},
        {"the body sent with the head", {head + "Content-Length: 5\r\n\r\n", "hello"}, Cut::whole, 0},
        {"no body", {head + "Content-Length: 0\r\n\r\n"}, Cut::at_boundaries, 0},
        {"another expectation", {"POST / HTTP/1.1\r\nExpect: other\r\nContent-Length: 5\r\n\r\n", "hello"},
         Cut::at_boundaries, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = peer(c.parts, c.cut);
        const auto out = run.run();
        // The request must come through in all of the cases, also where no go-ahead is due.
        ASSERT_EQ(out.requests.size(), 1U);
        EXPECT_EQ(run.continues(), c.continues);
    }
}

// While an answer is pending, what the peer sends ahead waits in the session up to the
// bound, and is read as the next request once the answer is out.
TEST(H1Session, HoldsPipelinedBytesUpToItsBound) {
    // Smaller than the second request, which is 231 bytes long: 20 for its start line, 7 for the
    // field name, 200 of padding and 4 for the line ends. The session must therefore stop in the
    // middle of that head.
    constexpr std::size_t bound = 100;
    H1Session session(bound);
    const std::string first = "GET /first HTTP/1.1\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    // Plays the socket: copies bytes into the room the session offers, reports them with feed_read
    // and goes on until all are in or no room is offered. The result is the number of bytes taken,
    // which shows where the session stopped reading.
    const auto feed = [&](std::string_view bytes) {
        std::size_t fed = 0;
        while (fed < bytes.size()) {
            const auto room = session.read_room();
            if (room.empty())
                break;
            const auto n = std::min(room.size(), bytes.size() - fed);
            std::memcpy(room.data(), bytes.data() + fed, n);
            session.feed_read(n);
            fed += n;
        }
        return fed;
    };
    EXPECT_EQ(feed(first), first.size());
    ASSERT_EQ(session.state(), H1Session::State::request);
    EXPECT_TRUE(session.read_room().empty()) << "nothing is read before the request is taken";
    // Taking the request is what lets the session offer room again. Its body is then asked for and
    // ends at once, as a GET without framing fields has none.
    ASSERT_TRUE(session.take_request());
    EXPECT_EQ(session.body_next(), H1Session::BodyNext::end);
    // Of the 231 bytes exactly 100 are taken, and from then on the room stays empty.
    EXPECT_EQ(feed(next), bound);
    EXPECT_TRUE(session.read_room().empty());
    // The first request has been read to its end and its answer is still due. The bytes held back
    // do not change the state yet.
    EXPECT_EQ(session.state(), H1Session::State::complete);
    // Stands for the answer having gone out. The 100 bytes held are now read as a head, and as
    // that head is unfinished the state is head, not request.
    session.next_request();
    EXPECT_EQ(session.state(), H1Session::State::head);
    // The other 131 bytes all fit, although the head then exceeds 100 bytes: the bound limits what
    // waits behind a pending answer, not the head being read.
    EXPECT_EQ(feed(std::string_view(next).substr(bound)), next.size() - bound);
    // The path shows that the two portions were joined into one head with nothing lost between
    // them.
    auto request = session.take_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/next");
}

// --- answers ---

TEST(H1Answer, WritesAnswersOfBytes) {
    Headers typed;
    typed.add("content-type", "application/json");
    // Holds one name with two values; the answer must carry just the second.
    Headers twice;
    twice.add("x-a", "1");
    twice.add("x-a", "2");
    // The wire is compared byte for byte, so the order counts as well: the given fields, then
    // "Connection: close" if there is one, then Content-Length.
    const struct {
        const char* name;
        unsigned status;
        Headers headers;
        std::string body;
        // When true no Connection field is written; when false the answer says "Connection:
        // close".
        bool keep_alive;
        std::string wire;
    } cases[] = {
        {"a body kept alive", 200, typed, "{}", true,
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
        {"a body, closing", 403, typed, "no", false,
         "HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\nConnection: close\r\nContent-Length: "
         "2\r\n\r\nno"},
        {"no body", 200, {}, "", true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"no body, 204", 204, {}, "", true, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
        {"a field given twice keeps the last", 200, twice, "", true,
         "HTTP/1.1 200 OK\r\nx-a: 2\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_bytes(c.status, c.headers, c.body, c.keep_alive), c.wire);
    }
}

// A streamed answer as its pieces come: framed as chunks when its length is unknown, cut
// at its length when the content is longer, and failed when it is shorter.
TEST(H1Answer, FramesStreamedAnswers) {
    const struct {
        const char* name;
        // Without a value the answer is sent in chunks; with one it carries a Content-Length and
        // the pieces go out unframed.
        std::optional<std::uint64_t> length;
        std::vector<std::string> pieces;
        std::string wire;
        // Whether end() must succeed. It fails when fewer bytes were sent than the head promised,
        // as the peer would go on waiting for the rest.
        bool complete;
    } cases[] = {
        {"chunked", std::nullopt, {"abc", std::string(300, 'x')},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n12c\r\n" + std::string(300, 'x') +
             "\r\n0\r\n\r\n",
         true},
        {"chunked, empty", std::nullopt, {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
        {"with its length", 6, {"abc", "def"}, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", true},
        {"content longer than its length", 4, {"abc", "def", "ghi"},
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", true},
        {"content shorter than its length", 10, {"abc"}, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The calls follow the order of a real answer: the head once, fit and frame for each
        // piece, then end.
        StreamedAnswer answer(c.length);
        std::string wire = answer.head(200, {}, true);
        for (const auto& piece : c.pieces) {
            // Cuts a piece to what the length still allows. With length 4, "abc" gives 3, "def"
            // gives 1 and "ghi" gives 0.
            const auto size = answer.fit(piece.size());
            // No piece in the table is empty, so 0 means the length is used up and the remaining
            // pieces are dropped.
            if (size == 0)
                break;
            // Must be given the fitted size, since the chunk's size line is made from it: 300
            // bytes get "12c" and a line end before them and a line end after.
            const auto frame = answer.frame(size);
            wire += std::string(frame.before) + piece.substr(0, size) + std::string(frame.after);
        }
        // Gives the bytes that close the answer: the last chunk when chunked, nothing when the
        // length was met. With length 10 and 3 bytes sent it gives an error instead.
        const auto end = answer.end();
        EXPECT_EQ(end.has_value(), c.complete);
        if (end)
            wire += *end;
        else
            EXPECT_EQ(end.error(), boost::asio::error::connection_aborted);
        // Checked for the failed answer too: its head and the 3 bytes sent before the failure must
        // be as expected.
        EXPECT_EQ(wire, c.wire);
    }
}

}  // namespace
}  // namespace tidewren::http::engine
