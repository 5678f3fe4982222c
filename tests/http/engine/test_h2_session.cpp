// The HTTP/2 session without a socket: a client session of the same library, in memory,
// talks to it, and the client's bytes reach the session cut in different ways. However
// they are cut, the session must report the same stream events and give the client the
// same answers.

#include "core/http/engine/h2_session.hpp"
#include "core/http/engine/memory_budget.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::http::engine {
namespace {

using boost::system::error_code;

constexpr std::size_t preface_size = 24;
constexpr std::size_t frame_header_size = 9;
// A stream window small enough that a test body outgrows it several times.
constexpr std::uint32_t test_stream_window = 64 * 1024;
// A header value that does not fit one HEADERS frame (16 KiB): the head goes on in
// CONTINUATION frames.
const std::string long_header_value(40'000, 'a');

// A body of `size` bytes that no misplaced piece leaves the same.
std::string test_body(std::size_t size) {
    std::string body;
    body.reserve(size);
    for (std::size_t i = 0; i < size; ++i)
        body.push_back(static_cast<char>('A' + (i * 7 + i / 251) % 26));
    return body;
}

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// What the client got for one stream.
struct Answer {
    std::string status;
    std::string body;
    // The code the stream closed with (NO_ERROR after a complete exchange).
    std::uint32_t close_code = 0;

    bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& answer, std::ostream* out) {
    *out << "{status " << answer.status << ", " << answer.body.size() << " body bytes, close code "
         << answer.close_code << "}";
}

// An HTTP/2 client session whose frames go to a buffer, and which reads the session's.
class Client {
public:
    Client() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_send_callback(callbacks, &Client::on_send);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Client::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Client::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Client::on_close);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Client() { nghttp2_session_del(session_); }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A request with a body of `body_size` bytes (none when 0), of which the client sends
    // no more than `pause_at` until released.
    // With `announce_length`, the head carries the body's Content-Length.
    std::int32_t request(std::string method, std::string path, std::size_t body_size, std::size_t pause_at,
                         bool announce_length = false) {
        auto upload = std::make_unique<Upload>();
        upload->body = test_body(body_size);
        upload->pause_at = pause_at;
        std::string scheme = "https";
        std::string authority = "peer";
        std::string note = "x-note";
        std::string note_value = long_header_value;
        std::string method_name = ":method";
        std::string scheme_name = ":scheme";
        std::string authority_name = ":authority";
        std::string path_name = ":path";
        std::string length_name = "content-length";
        std::string length = std::to_string(body_size);
        std::vector<nghttp2_nv> fields = {field(method_name, method), field(scheme_name, scheme),
                                          field(authority_name, authority), field(path_name, path),
                                          field(note, note_value)};
        if (announce_length)
            fields.push_back(field(length_name, length));
        nghttp2_data_provider provider{};
        provider.source.ptr = upload.get();
        provider.read_callback = &Client::read_upload;
        const auto id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(),
                                               body_size > 0 ? &provider : nullptr, nullptr);
        uploads_[id] = std::move(upload);
        return id;
    }

    void reset(std::int32_t stream, std::uint32_t code) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code);
    }

    // What the client has to send now.
    std::string output() {
        out_.clear();
        EXPECT_EQ(nghttp2_session_send(session_), 0);
        return std::move(out_);
    }

    void input(std::string_view bytes) {
        const auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                   bytes.size());
        EXPECT_EQ(used, static_cast<ssize_t>(bytes.size())) << nghttp2_strerror(static_cast<int>(used));
    }

    const std::map<std::int32_t, Answer>& answers() const { return answers_; }

private:
    struct Upload {
        std::string body;
        std::size_t sent = 0;
        std::size_t pause_at = 0;
    };

    static nghttp2_nv field(std::string& name, std::string& value) {
        return {reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    }

    static Client& self(void* user_data) { return *static_cast<Client*>(user_data); }

    static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user_data) {
        self(user_data).out_.append(reinterpret_cast<const char*>(data), length);
        return static_cast<ssize_t>(length);
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            self(user_data).answers_[frame->hd.stream_id].status.assign(reinterpret_cast<const char*>(value), valuelen);
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t len,
                       void* user_data) {
        self(user_data).answers_[stream].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user_data) {
        self(user_data).answers_[stream].close_code = code;
        return 0;
    }

    static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& upload = *static_cast<Upload*>(source->ptr);
        const auto n = std::min({length, upload.body.size() - upload.sent, upload.pause_at - upload.sent});
        if (n == 0 && upload.sent < upload.body.size())
            return NGHTTP2_ERR_DEFERRED;
        std::copy_n(upload.body.data() + upload.sent, n, buf);
        upload.sent += n;
        if (upload.sent == upload.body.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    nghttp2_session* session_ = nullptr;
    std::string out_;
    std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
    std::map<std::int32_t, Answer> answers_;
};

// How the client's bytes are cut before they reach the session.
enum class Cut { whole, byte_by_byte, inside_preface, inside_frame_header, before_continuation, inside_data };

const char* cut_name(Cut cut) {
    switch (cut) {
    case Cut::whole: return "whole";
    case Cut::byte_by_byte: return "byte_by_byte";
    case Cut::inside_preface: return "inside_preface";
    case Cut::inside_frame_header: return "inside_frame_header";
    case Cut::before_continuation: return "before_continuation";
    case Cut::inside_data: return "inside_data";
    }
    return "?";
}

void PrintTo(Cut cut, std::ostream* out) {
    *out << cut_name(cut);
}

// Where `bytes`, which start at `offset` of the connection, are cut: positions within
// them. The client writes whole frames at a time, so frames can be told apart.
std::vector<std::size_t> cuts(std::string_view bytes, std::size_t offset, Cut cut) {
    struct Frame {
        std::size_t start;
        std::size_t length;
        std::uint8_t type;
    };
    std::vector<Frame> frames;
    for (auto start = offset == 0 ? preface_size : 0; start + frame_header_size <= bytes.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[start + i]); };
        const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
        frames.push_back({start, length, byte(3)});
        start += frame_header_size + length;
    }
    std::vector<std::size_t> at;
    if (cut == Cut::byte_by_byte) {
        // Every byte alone, but for the header of a CONTINUATION frame: the library counts
        // each piece of one as a CONTINUATION frame of its own, and ends the connection
        // after 8 (its guard against endless heads), which no peer sending whole frame
        // headers ever meets.
        auto frame = frames.begin();
        for (std::size_t i = 1; i < bytes.size(); ++i) {
            while (frame != frames.end() && frame->start + frame_header_size <= i)
                ++frame;
            if (frame == frames.end() || frame->type != NGHTTP2_CONTINUATION || i <= frame->start)
                at.push_back(i);
        }
        return at;
    }
    if (cut == Cut::inside_preface && offset == 0)
        at.push_back(preface_size / 2);
    for (const auto& frame : frames) {
        if (cut == Cut::inside_frame_header)
            at.push_back(frame.start + 4);
        if (cut == Cut::before_continuation && frame.type == NGHTTP2_CONTINUATION)
            at.push_back(frame.start);
        if (cut == Cut::inside_data && frame.type == NGHTTP2_DATA && frame.length >= 2)
            at.push_back(frame.start + frame_header_size + frame.length / 2);
    }
    return at;
}

// The session's side of the exchange: answers a GET at once and a POST with what its
// body held once it ended, takes body bytes as they come and gives their credit back.
// Records the events in a few words each.
class Harness {
public:
    explicit Harness(Cut cut)
        : session_(ConnectionLimits{}, H2Windows{.stream = test_stream_window}), cut_(cut) {
        EXPECT_FALSE(session_.start());
    }

    Client& client() { return client_; }
    const std::vector<std::string>& events() const { return events_; }
    error_code failure() const { return failure_ ? failure_ : session_.failure(); }
    std::size_t cuts_made() const { return cuts_made_; }
    std::size_t most_held() const { return most_held_; }

    // Moves bytes both ways until neither side has anything more to say.
    void settle() {
        for (int round = 0; round < 10'000; ++round) {
            const auto sent = client_.output();
            feed(sent);
            act();
            std::string answer;
            if (auto failed = session_.produce(answer, std::numeric_limits<std::size_t>::max()))
                failure_ = failed;
            act();
            client_.input(answer);
            if (sent.empty() && answer.empty())
                return;
        }
        ADD_FAILURE() << "the exchange never came to rest";
    }

private:
    void feed(std::string_view bytes) {
        auto ends = cuts(bytes, fed_, cut_);
        cuts_made_ += ends.size();
        ends.push_back(bytes.size());
        fed_ += bytes.size();
        std::size_t from = 0;
        for (const auto end : ends) {
            if (failure_)
                return;
            failure_ = session_.feed(bytes_of(bytes.substr(from, end - from)));
            from = end;
        }
    }

    void note(std::string event) {
        // However the body's bytes were cut, consecutive arrivals are one event.
        if (events_.empty() || events_.back() != event || !event.starts_with("body"))
            events_.push_back(std::move(event));
    }

    void act() {
        for (const auto& event : session_.take_events()) {
            const auto id = std::to_string(event.stream);
            switch (event.kind) {
            case H2Event::Kind::request: {
                auto request = session_.take_request(event.stream);
                ASSERT_TRUE(request);
                note("request " + id + " " + request->method_text + " " + request->path);
                ASSERT_EQ(request->headers.get("x-note"), long_header_value);
                queues_[event.stream] = session_.body_queue(event.stream);
                if (request->method == Method::post) {
                    bodies_[event.stream];  // answered once the body is complete
                } else {
                    auto answer = Response::bytes(200, "text/plain", "hello " + request->path);
                    session_.respond(event.stream, answer, false);
                }
                break;
            }
            case H2Event::Kind::body: {
                note("body " + id);
                std::size_t taken = 0;
                while (auto chunk = queues_.at(event.stream)->take().chunk) {
                    taken += chunk->size();
                    bodies_[event.stream].append(chunk->chars());
                }
                most_held_ = std::max(most_held_, taken);
                session_.consume(event.stream, taken);
                break;
            }
            case H2Event::Kind::body_end: {
                note("end " + id);
                if (!bodies_.contains(event.stream))
                    break;  // answered with its head
                const auto& body = bodies_[event.stream];
                auto answer = Response::bytes(200, "text/plain", std::to_string(body.size()) + " bytes: " + body);
                session_.respond(event.stream, answer, false);
                break;
            }
            case H2Event::Kind::closed:
                note("closed " + id + (event.error ? " " + event.error.message() : ""));
                break;
            case H2Event::Kind::answer_room:
                note("answer_room " + id);
                break;
            }
        }
    }

    H2Session session_;
    Client client_;
    Cut cut_;
    std::size_t fed_ = 0;
    error_code failure_;
    std::size_t cuts_made_ = 0;
    std::size_t most_held_ = 0;
    std::vector<std::string> events_;
    std::map<std::int32_t, std::shared_ptr<H2BodyQueue>> queues_;
    std::map<std::int32_t, std::string> bodies_;
};

// What the harness answers to a body of `size` bytes.
std::string body_answer(std::size_t size) {
    return std::to_string(size) + " bytes: " + test_body(size);
}

struct Exchange {
    const char* name;
    const char* method;
    std::size_t body_size;
    // The client sends this much of the body, then resets the stream with CANCEL.
    std::size_t reset_after;
    std::vector<std::string> events;
    Answer answer;
};

void PrintTo(const Exchange& exchange, std::ostream* out) {
    *out << exchange.name;
}

const std::size_t large_body = 3 * test_stream_window + 1000;

const Exchange exchanges[] = {
    {"get", "GET", 0, 0, {"request 1 GET /info", "end 1", "closed 1"}, {"200", "hello /info", NGHTTP2_NO_ERROR}},
    {"post_beyond_window",
     "POST",
     large_body,
     0,
     {"request 1 POST /info", "body 1", "end 1", "closed 1"},
     {"200", body_answer(large_body), NGHTTP2_NO_ERROR}},
    {"reset_mid_body",
     "POST",
     large_body,
     10'000,
     {"request 1 POST /info", "body 1", "closed 1 HTTP/2 CANCEL"},
     {"", "", NGHTTP2_CANCEL}},
};

class H2SessionExchange : public testing::TestWithParam<std::tuple<Exchange, Cut>> {};

TEST_P(H2SessionExchange, GivesTheSameEventsAndAnswerHoweverTheBytesAreCut) {
    const auto& [exchange, cut] = GetParam();
    Harness harness(cut);
    const auto pause_at = exchange.reset_after > 0 ? exchange.reset_after : exchange.body_size;
    const auto stream = harness.client().request(exchange.method, "/info", exchange.body_size, pause_at);
    harness.settle();
    if (exchange.reset_after > 0) {
        harness.client().reset(stream, NGHTTP2_CANCEL);
        harness.settle();
    }

    EXPECT_FALSE(harness.failure()) << harness.failure().message();
    EXPECT_EQ(harness.events(), exchange.events);
    ASSERT_EQ(harness.client().answers().count(stream), 1U);
    EXPECT_EQ(harness.client().answers().at(stream), exchange.answer);
    // A stream never holds more than its window of body bytes nobody took.
    EXPECT_LE(harness.most_held(), test_stream_window);
    // The cut was made: every head goes on in a CONTINUATION frame, and the bodies are
    // sent in DATA frames.
    if (cut != Cut::whole && (cut != Cut::inside_data || exchange.body_size > 0)) {
        EXPECT_GT(harness.cuts_made(), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, H2SessionExchange,
    testing::Combine(testing::ValuesIn(exchanges),
                     testing::Values(Cut::whole, Cut::byte_by_byte, Cut::inside_preface, Cut::inside_frame_header,
                                     Cut::before_continuation, Cut::inside_data)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + cut_name(std::get<1>(info.param));
    });

// Bytes no client would send end the connection with an error, fed whole or byte by byte,
// and leave no stream behind.
TEST(H2Session, EndsTheConnectionOnBytesThatAreNotHttp2) {
    struct Garbage {
        const char* name;
        std::string bytes;
        error_code expected;
    };
    const Garbage cases[] = {
        {"an HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: peer\r\n\r\n",
         error_code(NGHTTP2_ERR_BAD_CLIENT_MAGIC, http2_category())},
        {"garbage after the preface, where SETTINGS belong",
         std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(16, '\xff'),
         error_code(NGHTTP2_PROTOCOL_ERROR, http2_category())},
    };
    for (const auto& garbage : cases) {
        for (const bool byte_by_byte : {false, true}) {
            SCOPED_TRACE(std::string(garbage.name) + (byte_by_byte ? ", byte by byte" : ", whole"));
            H2Session session{ConnectionLimits{}};
            ASSERT_FALSE(session.start());
            error_code failed;
            const std::string_view bytes = garbage.bytes;
            for (std::size_t from = 0; from < bytes.size() && !failed;) {
                const auto n = byte_by_byte ? 1 : bytes.size();
                failed = session.feed(bytes_of(bytes.substr(from, n)));
                from += n;
            }
            std::string out;
            if (!failed)
                failed = session.produce(out, std::numeric_limits<std::size_t>::max());
            if (!failed)
                failed = session.failure();
            EXPECT_EQ(failed, garbage.expected) << failed.message();
            EXPECT_TRUE(session.take_events().empty());
            EXPECT_FALSE(session.has_streams());
            session.close();
            EXPECT_FALSE(session.open());
        }
    }
}

// Request data waiting for its reader counts in the server's memory budget until the
// reader takes it or the stream goes: what peers make the server hold unread is bounded
// with everything else they make it hold.
TEST(H2Session, RequestDataWaitingForItsReaderCountsInTheMemoryBudget) {
    constexpr std::size_t body = 40'000;
    auto budget = std::make_shared<MemoryBudget>(std::size_t{64} << 20);
    H2Session session(ConnectionLimits{}, H2Windows{.stream = test_stream_window}, budget->join({}));
    ASSERT_FALSE(session.start());
    Client client;
    const auto one = client.request("POST", "/one", body, body);
    const auto two = client.request("POST", "/two", body, body);
    std::map<std::int32_t, std::shared_ptr<H2BodyQueue>> queues;
    const auto pump = [&] {
        for (int round = 0; round < 100; ++round) {
            const auto sent = client.output();
            if (!sent.empty())
                ASSERT_FALSE(session.feed(bytes_of(sent)));
            for (const auto& event : session.take_events()) {
                if (event.kind == H2Event::Kind::request) {
                    ASSERT_TRUE(session.take_request(event.stream));
                    queues[event.stream] = session.body_queue(event.stream);
                }
            }
            std::string answer;
            ASSERT_FALSE(session.produce(answer, std::numeric_limits<std::size_t>::max()));
            client.input(answer);
            if (sent.empty() && answer.empty())
                return;
        }
    };
    pump();
    EXPECT_EQ(2 * body, budget->held());

    // The first body's reader takes it: that much goes back.
    std::size_t taken = 0;
    while (auto chunk = queues.at(one)->take().chunk)
        taken += chunk->size();
    EXPECT_EQ(body, taken);
    session.consume(one, taken);
    EXPECT_EQ(body, budget->held());

    // The peer resets the second stream with its body unread: the rest goes back too.
    client.reset(two, NGHTTP2_CANCEL);
    pump();
    EXPECT_EQ(0u, budget->held());
}

// What the peer is bound to send is what its streams' announced lengths still owe, as
// far as the stream's and the connection's windows let it: the connection waits for that
// much in the socket before it reads, so it must never count a byte that is not coming.
struct PromiseCase {
    const char* name;
    // The uploads: body size, bytes sent before the client pauses, length announced.
    struct Upload {
        std::size_t size;
        std::size_t sent;
        bool announced;
    };
    std::vector<Upload> uploads;
    std::uint32_t connection_window;
    bool reset_first = false;
    std::uint64_t promised;
};

void PrintTo(const PromiseCase& c, std::ostream* out) {
    *out << c.name;
}

class H2SessionPromise : public ::testing::TestWithParam<PromiseCase> {};

TEST_P(H2SessionPromise, CountsOnlyTheAnnouncedBodyBytesTheWindowsLetThrough) {
    const auto& c = GetParam();
    H2Session session(ConnectionLimits{}, H2Windows{.stream = test_stream_window, .connection = c.connection_window});
    ASSERT_FALSE(session.start());
    Client client;
    std::vector<std::int32_t> streams;
    for (const auto& upload : c.uploads)
        streams.push_back(client.request("POST", "/up", upload.size, upload.sent, upload.announced));
    if (c.reset_first)
        client.reset(streams.front(), NGHTTP2_CANCEL);
    for (int round = 0; round < 100; ++round) {
        const auto sent = client.output();
        if (!sent.empty())
            ASSERT_FALSE(session.feed(bytes_of(sent)));
        for (const auto& event : session.take_events())
            if (event.kind == H2Event::Kind::request)
                session.take_request(event.stream);
        std::string answer;
        ASSERT_FALSE(session.produce(answer, std::numeric_limits<std::size_t>::max()));
        client.input(answer);
        if (sent.empty() && answer.empty())
            break;
    }
    EXPECT_EQ(c.promised, session.body_bytes_promised());
}

constexpr std::uint32_t wide = 8U << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, H2SessionPromise,
    ::testing::Values(
        PromiseCase{"announced_and_paused", {{40'000, 10'000, true}}, wide, false, 30'000},
        PromiseCase{"no_length_announced", {{40'000, 10'000, false}}, wide, false, 0},
        PromiseCase{"sent_whole", {{40'000, 40'000, true}}, wide, false, 0},
        PromiseCase{"beyond_the_stream_window", {{200'000, 10'000, true}}, wide, false, test_stream_window - 10'000},
        PromiseCase{"two_streams_summed", {{40'000, 10'000, true}, {30'000, 5'000, true}}, wide, false, 55'000},
        PromiseCase{"capped_by_the_connection_window",
                    {{40'000, 10'000, true}, {40'000, 10'000, true}},
                    65'536,
                    false,
                    65'536 - 20'000},
        PromiseCase{"reset_stream_promises_nothing", {{40'000, 10'000, true}, {30'000, 5'000, true}}, wide, true,
                    25'000}),
    [](const ::testing::TestParamInfo<PromiseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewren::http::engine
