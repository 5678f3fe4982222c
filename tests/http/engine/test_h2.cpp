// The HTTP/2 adapter served to real clients nobody here wrote (curl, Python's h2 package)
// and to hostile bytes. The test binary runs inside a network namespace of its own; every
// server listens on 127.0.0.1 there.

#include "core/http/engine/h2_connection.hpp"
#include "core/http/engine/h2_session.hpp"

#include "core/http/server/common/collect_to_json.hpp"

#include "core/identity/certificate.hpp"
#include "core/model/transfer.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/strand.hpp"
#include "core/util/tls_stream.hpp"
#include "support/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewren::http::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::AnyOfArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Generous: only turns a hang into a failure.
constexpr auto deadline = 120s;

// Completes with a tuple that starts with the error code instead of throwing, so callers unpack
// [ec, n] and decide for themselves. Waits that should throw on cancellation use
// asio::use_awaitable instead.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// --- helpers ----------------------------------------------------------------------------

// Deterministic bytes that are not one repeated value (the Python client makes the same).
std::string pattern(std::size_t size) {
    std::string block(65536, '\0');
    // The i / 251 term keeps the bytes from simply repeating every 256: byte 0 is 0, and byte 251
    // is (1757 + 1) % 256 = 222. A lost or shifted piece therefore shows in a comparison.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 7 + i / 251) % 256);
    std::string bytes;
    bytes.reserve(size);
    // Whole 64 KiB blocks, then a shorter last one: 5,000,000 bytes are 76 blocks and 19,264 bytes
    // more. A size of zero gives an empty string.
    while (bytes.size() < size)
        bytes.append(block, 0, std::min(block.size(), size - bytes.size()));
    return bytes;
}

// Hashes incrementally, so a body can be digested chunk by chunk without being kept. Call hex()
// once, after the last update(): it finalises the OpenSSL context.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
    }
    void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // High half of the byte first, so 0xa7 becomes "a7" and leading zeros are kept.
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 0xf];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Uses the same "<size> <hex digest>" form as digest_body, so a test can compare a handler's
// answer with this string directly.
std::string size_and_digest(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return std::to_string(bytes.size()) + " " + hash.hex();
}

// Owns one freshly made directory and deletes it with all its contents at the end of the scope.
// Copying is disabled because two owners would both delete it.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // string, and name holds the real path afterwards.
        std::string name = (fs::temp_directory_path() / "tw-h2-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDir() {
        // The overload taking an error code keeps remove_all from throwing a filesystem error out
        // of the destructor, which would terminate the test binary.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Gives a std::string so the result can go straight into an argument list. The slash binds
    // tighter than plus, so "@" + dir / "upload" prefixes the finished path.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// A file that cannot be opened reads as an empty string, just like an empty file, so callers look
// at the client's exit status as well as the contents.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs `action` when it goes out of scope: how a handler records how it ended, whether it
// returned, threw or was cancelled.
class Finally {
public:
    // The action runs in the destructor and so must not throw. Whatever it captures by reference
    // has to be declared before the Finally object, to be still alive when it runs.
    explicit Finally(std::function<void()> action) : action_(std::move(action)) {}
    ~Finally() { action_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    std::function<void()> action_;
};

// What handlers saw, written on the runtime's threads and awaited by the test thread.
class Observations {
public:
    // A later value for the same key replaces the earlier one. The lock is released before
    // notifying so that a woken waiter need not block on it again.
    void set(const std::string& key, std::string value) {
        {
            std::lock_guard lock(mutex_);
            values_[key] = std::move(value);
        }
        changed_.notify_all();
    }
    void increment(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            ++counts_[key];
        }
        changed_.notify_all();
    }
    // The predicate is checked under the lock before sleeping, so a value set before the call is
    // returned at once. Nothing comes back if the key is still missing at the deadline.
    std::optional<std::string> wait(const std::string& key) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline, [&] { return values_.contains(key); }))
            return std::nullopt;
        return values_[key];
    }
    // True once `key` was incremented `count` times.
    bool wait_count(const std::string& key, int count) {
        std::unique_lock lock(mutex_);
        // Looking up an unknown key creates it with a count of zero, and the comparison is "at
        // least", so extra increments do not make the wait miss its moment.
        return changed_.wait_for(lock, deadline, [&] { return counts_[key] >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> values_;
    std::map<std::string, int> counts_;
};

// "cancelled" for the error a cancelled wait throws, else the error's text.
std::string describe(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted ? "cancelled" : e.code().message();
}

Response hello() {
    return Response::bytes(200, "text/plain", "hello");
}

// --- the server under test --------------------------------------------------------------

enum class Transport { plain, tls };

// GoogleTest finds this overload by argument-dependent lookup; the suite below uses the printed
// word as the suffix of each test's name, so it may hold only letters, digits and underscores.
void PrintTo(Transport transport, std::ostream* out) {
    *out << (transport == Transport::tls ? "tls" : "plain");
}

std::shared_ptr<asio::ssl::context> make_tls_context() {
    // Generated once per process and reused by every TLS server here. Initialisation of a
    // function-local static is thread-safe in C++.
    static const auto generated = identity::generate_certificate().value();
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate(asio::buffer(generated.certificate_der), asio::ssl::context::asn1);
    context->use_private_key(asio::buffer(generated.private_key_der), asio::ssl::context::asn1);
    context->set_verify_mode(asio::ssl::verify_none);
    return context;
}

// Accepts connections on 127.0.0.1, reads the 24-byte preface as the real listener does,
// and serves each with serve_http2, recording what it returned.
class TestServer {
public:
    // With `limits`, each connection is watched as the real listener watches it.
    TestServer(runtime::Runtime& runtime, Transport transport, Handler handler,
               std::optional<ConnectionLimits> limits = std::nullopt)
        : transport_(transport), handler_(std::move(handler)), limits_(limits), acceptor_(runtime.context()) {
        // tls_ stays null for plain TCP, and serve_connection chooses the transport by testing
        // that pointer.
        if (transport == Transport::tls)
            tls_ = make_tls_context();
        // Port 0 lets the system pick a free port, read back below once the socket is bound. The
        // socket is already listening when the constructor returns, so a client may connect before
        // the accept loop has run.
        const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(local.protocol());
        acceptor_.bind(local);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The detached loop keeps using this object's members, which is why the destructor has to
        // wait for it.
        asio::co_spawn(tidewren::runtime::task_strand(runtime.executor()), accept_loop(), asio::detached);
    }

    // Stops every connection and waits until all have been served.
    ~TestServer() {
        stop();
        std::unique_lock lock(mutex_);
        // Both conditions are needed. The loop raises active_ before it can clear accepting_, so
        // once accepting_ is false no further connection can be added, and active_ == 0 then means
        // the last one was recorded.
        const bool quiet = changed_.wait_for(lock, deadline, [&] { return !accepting_ && active_ == 0; });
        EXPECT_TRUE(quiet) << "connections were still being served at the end of the test";
    }

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    Transport transport() const { return transport_; }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const {
        return std::string(transport_ == Transport::tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               std::string(path);
    }
    // Ends the accept loop and reaches each connection through the token given to serve_http2. It
    // returns without waiting; the destructor or outcome() does the waiting.
    void stop() { stop_.cancel(); }

    /// What serve_http2 returned for the index-th connection to end; nothing on timeout.
    std::optional<error_code> outcome(std::size_t index) {
        // Connections are numbered in the order they end, not the order they were accepted, so an
        // index is only unambiguous when the test controls which connection finishes first.
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline, [&] { return outcomes_.size() > index; }))
            return std::nullopt;
        return outcomes_[index];
    }

private:
    asio::awaitable<void> accept_loop() {
        using namespace runtime;  // the race operator
        for (;;) {
            // The race gives a variant: index 0 holds the accept's result, the other alternative
            // means the server was stopped.
            auto next = co_await (acceptor_.async_accept(as_result) || stop_.cancelled());
            if (next.index() != 0)
                break;
            auto [ec, socket] = std::get<0>(std::move(next));
            if (ec)
                break;
            {
                // Counted before the connection's coroutine is spawned. If the coroutine counted
                // itself, the destructor could see zero while a connection was still waiting for
                // its first turn.
                std::lock_guard lock(mutex_);
                ++active_;
            }
            asio::co_spawn(tidewren::runtime::task_strand(acceptor_.get_executor()), serve_connection(std::move(socket)), asio::detached);
        }
        // Reached on a stop as well as on a failed accept. Closing refuses further clients before
        // accepting_ tells the destructor that the loop is over.
        error_code ignored;
        acceptor_.close(ignored);
        {
            std::lock_guard lock(mutex_);
            accepting_ = false;
        }
        changed_.notify_all();
    }

    asio::awaitable<void> serve_connection(tcp::socket socket) {
        error_code result;
        if (!tls_) {
            result = co_await serve_after_preface(socket);
        } else {
            util::TlsStream stream(std::move(socket), *tls_);
            // A failed handshake takes the same way out as a served connection: its error becomes
            // the outcome and active_ goes down, so the destructor does not wait for it in vain.
            auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_result);
            if (handshake)
                result = handshake;
            else
                result = co_await serve_after_preface(stream);
        }
        {
            // The outcome is stored and the count lowered under one lock, so whoever sees active_
            // at zero also finds every outcome in place.
            std::lock_guard lock(mutex_);
            outcomes_.push_back(result);
            --active_;
        }
        changed_.notify_all();
    }

    template <class Stream>
    asio::awaitable<error_code> serve_after_preface(Stream& stream) {
        // async_read completes only with all 24 bytes or an error, so a client that leaves early
        // gives an error here. The bytes are not compared; serve_http2 gets them as they came and
        // must reject a wrong preface itself.
        std::string preface(24, '\0');
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(preface), as_result);
        if (ec)
            co_return ec;
        if (!limits_)
            co_return co_await serve_http2(stream, std::move(preface), handler_, stop_);
        using namespace runtime;  // the race operator
        // The engine is lent a plain pointer, so this frame holds the watchdog until the race is
        // over.
        auto watchdog = std::make_shared<Watchdog>(co_await asio::this_coro::executor, *limits_);
        auto served =
            co_await (serve_http2(stream, std::move(preface), handler_, stop_, watchdog.get()) || watchdog->expired());
        // Index 0 means the engine finished by itself, and its own result is passed on. If the
        // watchdog won, the outcome is timed_out.
        co_return served.index() == 0 ? std::get<0>(served) : make_error_code(asio::error::timed_out);
    }

    Transport transport_;
    Handler handler_;
    std::optional<ConnectionLimits> limits_;
    std::shared_ptr<asio::ssl::context> tls_;
    // One token for the whole server: the accept loop races against it, and each connection's
    // serve_http2 receives it.
    runtime::CancellationToken stop_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;

    // Guards accepting_, active_ and outcomes_, which the runtime's threads write and the test
    // thread reads. The members above it are set up by the constructor before the accept loop is
    // spawned.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Starts out true, so a server destroyed before its accept loop first ran still waits for that
    // loop to end.
    bool accepting_ = true;
    int active_ = 0;
    std::vector<error_code> outcomes_;
};

// --- clients ----------------------------------------------------------------------------

struct ClientRun {
    // An empty status never equals 0, so comparing it with 0 also fails a client that yielded no
    // exit status.
    std::optional<int> status;
    std::string output;
    std::string errors;
};

// Output already taken with stdout_line is not repeated here: the stop test reads "holding" first
// and finds only the later lines in output.
ClientRun finish(test::Process& process) {
    ClientRun run;
    run.status = process.wait(deadline);
    run.output = process.stdout_rest();
    run.errors = process.stderr_text();
    return run;
}

// curl with prior knowledge; `output` is its -w summary: "<HTTP version> <status>".
ClientRun run_curl(const TestServer& server, std::vector<std::string> args, std::string_view path) {
    // curl writes the -w summary to stdout, where the body would go too. Tests therefore pass -o
    // to send the body to a file and compare output with exactly "2 200".
    std::vector<std::string> argv = {"-sS", "--http2-prior-knowledge", "-w", "%{http_version} %{response_code}"};
    if (server.transport() == Transport::tls)
        argv.push_back("-k");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(server.url(path));
    test::Process curl("/usr/bin/curl", argv);
    return finish(curl);
}

// The script is located next to this source file through __FILE__, so the source tree must be
// present where the tests run. The scenario's own arguments come last, after the port and the
// optional --tls.
std::vector<std::string> client_argv(const TestServer& server, std::vector<std::string> args) {
    const auto script = fs::path(__FILE__).parent_path() / "h2_client.py";
    std::vector<std::string> argv = {script.string(), "--port", std::to_string(server.port())};
    if (server.transport() == Transport::tls)
        argv.push_back("--tls");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The Python h2 client (tests/http/engine/h2_client.py) running one scenario.
ClientRun run_client(const TestServer& server, std::vector<std::string> args) {
    test::Process client("/usr/bin/python3", client_argv(server, std::move(args)));
    return finish(client);
}

// --- handlers' building blocks ------------------------------------------------------------

// The body's size and SHA-256, or the error that broke it off.
asio::awaitable<std::string> digest_body(std::unique_ptr<RequestBody> body, std::chrono::milliseconds pause) {
    Sha256 hash;
    std::uint64_t size = 0;
    for (;;) {
        auto piece = co_await body->next();
        // next() has three results: an error when the body broke off, an empty optional at its
        // regular end, or a chunk. The error test must come first, because the optional exists
        // only on success.
        if (!piece)
            co_return "error: " + piece.error().message();
        if (!*piece)
            break;
        size += (*piece)->size();
        hash.update((*piece)->chars());
        // The pause comes after the chunk was taken and before the next is asked for, which is how
        // a slow consumer holds the sender back. The wait throws if the handler is cancelled,
        // ending the digest.
        if (pause > 0ms) {
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_return std::to_string(size) + " " + hash.hex();
}

// Feeds `bytes` to a content stream in chunks of changing sizes, then ends it.
asio::awaitable<void> produce(model::ContentSink sink, std::string bytes) {
    std::size_t offset = 0;
    // The sizes run 1000, 4000, 13000, 40000, 121000, 164000 and so on, crossing frame and window
    // boundaries at uneven places. The added 1000 keeps a piece from ever being empty, which would
    // loop forever.
    std::size_t piece = 1000;
    while (offset < bytes.size()) {
        const auto n = std::min(piece, bytes.size() - offset);
        // A false result means nobody takes the content any more, so the producer leaves quietly,
        // without marking an end.
        if (!co_await sink.send(model::Chunk(bytes.substr(offset, n))))
            co_return;
        offset += n;
        piece = piece * 3 % 200'000 + 1000;
    }
    co_await sink.finish();
}

// --- curl, over plain TCP and TLS -------------------------------------------------------

class Http2WithCurl : public ::testing::TestWithParam<Transport> {};

// Runs each test of the suite once over plain TCP and once over TLS.
INSTANTIATE_TEST_SUITE_P(Transports, Http2WithCurl, ::testing::Values(Transport::plain, Transport::tls),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_P(Http2WithCurl, HandlerSeesTheRequestHeadAndItsAnswerReachesTheClient) {
    runtime::Runtime rt;
    TestServer server(rt, GetParam(), [](Request request) -> asio::awaitable<Response> {
        std::string seen = request.method_text + "|" + request.path + "|" + request.query;
        // A missing header shows as "-", which keeps it apart from one that is present but empty.
        for (const char* name : {"x-test", "host", "cookie"})
            seen += "|" + std::string(request.headers.get(name).value_or("-"));
        auto answer = Response::bytes(200, "text/plain", seen);
        answer.headers.add("X-Echo", "Yes");
        // HTTP/1.1 connection fields: a client must reject an HTTP/2 answer carrying them.
        answer.headers.add("Connection", "keep-alive");
        answer.headers.add("Keep-Alive", "timeout=5");
        answer.headers.add("Transfer-Encoding", "chunked");
        co_return answer;
    });
    TempDir dir;
    const auto run = run_curl(server,
                              {"-o", dir / "body", "-D", dir / "head", "-H", "X-Test: hi", "-H", "Cookie: a=1", "-H",
                               "Cookie: b=2"},
                              "/echo?q=1&r=2");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "2 200");
    // Two Cookie headers were sent, yet the handler must see one value joined by "; ". The host
    // must arrive with its port, though HTTP/2 carries it in the :authority pseudo-header.
    const std::string expected_body =
        "GET|/echo|q=1&r=2|hi|127.0.0.1:" + std::to_string(server.port()) + "|a=1; b=2";
    EXPECT_EQ(read_file(dir / "body"), expected_body);
    const auto head = read_file(dir / "head");
    // The handler added "X-Echo", but HTTP/2 field names are lowercase on the wire; the value
    // keeps its case.
    EXPECT_THAT(head, HasSubstr("x-echo: Yes"));
    EXPECT_THAT(head, HasSubstr("content-type: text/plain"));
    EXPECT_THAT(head, HasSubstr("content-length: " + std::to_string(expected_body.size())));
    EXPECT_THAT(head, Not(HasSubstr("connection")));
    EXPECT_THAT(head, Not(HasSubstr("transfer-encoding")));
}

TEST_P(Http2WithCurl, UploadReachesTheHandlerWhole) {
    runtime::Runtime rt;
    const auto elsewhere = rt.executor();
    TestServer server(rt, GetParam(), [elsewhere](Request request) -> asio::awaitable<Response> {
        // Read on a plain executor of the runtime, as a task saving the file would: not on
        // the connection's strand.
        auto reading = digest_body(std::move(request.body), 0ms);
        // The handler stays on its strand and only awaits the result, so the body object has to
        // work when it is read from a different executor than the connection's.
        auto digest = co_await asio::co_spawn(elsewhere, std::move(reading), asio::use_awaitable);
        co_return Response::bytes(200, "text/plain", digest);
    });
    TempDir dir;
    const auto data = pattern(5'000'000);
    write_file(dir / "upload", data);
    // --data-binary sends the file unchanged, where --data would strip line breaks. The empty
    // "Expect:" keeps curl from asking for a 100 Continue before it uploads.
    const auto run = run_curl(server, {"--data-binary", "@" + dir / "upload", "-H", "Expect:", "-o", dir / "answer"},
                              "/upload");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "2 200");
    EXPECT_EQ(read_file(dir / "answer"), size_and_digest(data));
}

// One streamed answer: how many bytes the producer really gives, and what length the head claims
// for them. Without an extra no length is announced at all, which differs from an extra of zero.
struct StreamCase {
    const char* name;
    std::size_t size;
    // The Content-Length announced, relative to the bytes the stream really gives.
    std::optional<std::int64_t> announced_extra;
};

const StreamCase whole_streams[] = {
    {"a few megabytes with their length", 3'000'000, 0},
    {"a few megabytes without a length", 3'000'000, std::nullopt},
    {"an empty stream", 0, std::nullopt},
};

// Answers with a content stream: /stream/<index into `cases`>.
Handler stream_handler(std::span<const StreamCase> cases, asio::any_io_executor elsewhere) {
    // The handler holds a span, not a copy, so the cases must outlive the server; both tables
    // passed in are namespace-scope arrays.
    return [cases, elsewhere](Request request) -> asio::awaitable<Response> {
        // The index is whatever follows the last slash: "/stream/2" picks the third case.
        const auto& which = cases[std::stoul(request.path.substr(request.path.rfind('/') + 1))];
        auto [sink, stream] = model::make_content_channel();
        // The producer runs apart from the handler, which returns the stream's other end at once.
        // Waiting here for the producer would deadlock as soon as the channel was full.
        asio::co_spawn(elsewhere, produce(std::move(sink), pattern(which.size)), asio::detached);
        Response answer;
        answer.body = std::move(stream);
        // With 1,000,000 bytes and an extra of -10 the head announces 999,990. When the extra is
        // absent, content_length is left unset and the answer goes out without one.
        if (which.announced_extra)
            answer.content_length = which.size + *which.announced_extra;
        co_return answer;
    };
}

TEST_P(Http2WithCurl, StreamedAnswersArriveWhole) {
    runtime::Runtime rt;
    TestServer server(rt, GetParam(), stream_handler(whole_streams, rt.executor()));
    TempDir dir;
    for (std::size_t i = 0; i < std::size(whole_streams); ++i) {
        const auto& which = whole_streams[i];
        SCOPED_TRACE(which.name);
        const auto out = dir / ("answer" + std::to_string(i));
        const auto run = run_curl(server, {"-o", out}, "/stream/" + std::to_string(i));
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.output, "2 200");
        // Only the verdict is printed on a failure, not three megabytes of bytes.
        EXPECT_TRUE(read_file(out) == pattern(which.size)) << "the bytes differ";
    }
}

// --- Python's h2 client, over TLS ---------------------------------------------------------

TEST(Http2WithPythonClient, StreamsOfOneConnectionAreServedConcurrently) {
    constexpr int streams = 8;
    std::mutex mutex;
    int arrived = 0;
    // A cancellation token serves as a one-shot gate: cancel() opens it, and awaiting cancelled()
    // passes at once if it is already open. The last handler to arrive relies on that, since it
    // opens the gate and then awaits it.
    runtime::CancellationToken all_arrived;
    runtime::Runtime rt;
    TestServer server(rt, Transport::tls, [&](Request) -> asio::awaitable<Response> {
        {
            // The lock's scope ends before the co_await. A handler suspended with the mutex held
            // would block the others from arriving, and might resume on another thread, which may
            // not unlock it.
            std::lock_guard lock(mutex);
            if (++arrived == streams)
                all_arrived.cancel();
        }
        co_await all_arrived.cancelled();
        co_return Response::bytes(200, "text/plain", "together");
    });
    // No handler answers before all eight have started, so a server that took the streams one
    // after another would leave the first waiting and the client would never finish.
    const auto run = run_client(server, {"--streams", std::to_string(streams), "concurrent"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "ok\n");
}

struct InterruptCase {
    const char* name;
    // What the client does once the handler waits: reset the stream, or close the connection.
    const char* then;
    // True: the handler keeps asking for body pieces. False: it waits on a token nobody cancels,
    // so only its own cancellation can end it.
    bool waits_for_body;
    std::vector<std::string> outcomes;
};

// A handler waiting for its body is both woken with the body's error and cancelled; which
// of the two it sees first is the strand's choice.
const InterruptCase interrupt_cases[] = {
    {"stream reset while the handler waits for the body", "rst", true, {"cancelled", "body broke off"}},
    {"stream reset while the handler waits for something else", "rst", false, {"cancelled"}},
    {"connection closed while the handler waits for the body", "close", true, {"cancelled", "body broke off"}},
    {"connection closed while the handler waits for something else", "close", false, {"cancelled"}},
};

TEST(Http2WithPythonClient, InterruptedUploadEndsItsHandler) {
    for (const auto& which : interrupt_cases) {
        SCOPED_TRACE(which.name);
        // Declared before the runtime and the server, and so destroyed after them: the handlers
        // write to it by reference until the server has finished.
        Observations seen;
        runtime::CancellationToken waiting;
        runtime::Runtime rt;
        TestServer server(rt, Transport::tls, [&](Request request) -> asio::awaitable<Response> {
            // The client's second request. Its answer is held until the upload's handler has read
            // a piece, so the answer tells the client that the interruption will meet a handler
            // already at work.
            if (request.path == "/started") {
                co_await waiting.cancelled();
                co_return Response::empty(200);
            }
            if (request.path == "/hello")
                co_return hello();
            std::string outcome = "returned";
            // Declared after outcome, so it is destroyed first and records the final text on every
            // way out: an answer, a broken body or the rethrown cancellation.
            Finally record([&] { seen.set("upload", outcome); });
            try {
                // Taking one piece first makes sure the upload has really begun before the gate
                // opens for the client.
                co_await request.body->next();
                waiting.cancel();
                if (which.waits_for_body) {
                    for (;;) {
                        auto piece = co_await request.body->next();
                        if (!piece) {
                            outcome = "body broke off";
                            break;
                        }
                        if (!*piece) {
                            outcome = "body complete";
                            break;
                        }
                    }
                } else {
                    runtime::CancellationToken never;
                    co_await never.cancelled();
                }
            } catch (const boost::system::system_error& e) {
                outcome = describe(e);
                // Passed on so that the engine sees the cancellation. Swallowing it here would
                // turn an interrupted upload into an ordinary answer.
                throw;
            }
            co_return Response::empty(200);
        });
        const auto run =
            run_client(server, {"--path", "/upload", "--body", "60000", "--then", which.then, "interrupt"});
        EXPECT_EQ(run.status, 0) << run.errors;
        // The handler may end after the client has exited, so the test waits for the record. The
        // Optional matcher also fails when none arrives in time.
        EXPECT_THAT(seen.wait("upload"), ::testing::Optional(AnyOfArray(which.outcomes)));
    }
}

TEST(Http2WithPythonClient, ResetStreamsGiveTheirUnreadBytesBackToTheConnection) {
    // More unread bytes in total than the connection's window: a server that kept the
    // credit of reset streams would starve the later ones.
    constexpr int resets = 6;
    static_assert(resets * http2_stream_receive_window > http2_connection_receive_window);
    Observations seen;
    runtime::Runtime rt;
    TestServer server(rt, Transport::tls, [&](Request request) -> asio::awaitable<Response> {
        if (request.path == "/hello")
            co_return hello();
        try {
            runtime::CancellationToken never;
            // Nobody cancels this token, so the handler never touches the body: each stream's
            // bytes stay unread until the reset cancels the handler.
            co_await never.cancelled();
        } catch (const boost::system::system_error& e) {
            if (describe(e) == "cancelled")
                seen.increment("cancelled");
            throw;
        }
        co_return Response::empty(200);
    });
    // Each stream is filled with exactly one stream window, the most a peer may send unread. The
    // later streams can only be filled if the earlier resets gave back their share of the
    // connection's window.
    const auto run = run_client(server, {"--count", std::to_string(resets), "--bytes",
                                         std::to_string(http2_stream_receive_window), "reset-many"});
    EXPECT_EQ(run.status, 0) << run.errors;
    // The count is awaited because the client's exit does not prove that the last handler has
    // already noticed its cancellation.
    EXPECT_TRUE(seen.wait_count("cancelled", resets));
}

TEST(Http2WithPythonClient, SlowHandlerHoldsALargeUploadBackByFlowControl) {
    runtime::Runtime rt;
    TestServer server(rt, Transport::tls, [](Request request) -> asio::awaitable<Response> {
        if (request.path == "/hello")
            co_return hello();
        // A slow disk: a pause after every chunk.
        auto digest = co_await digest_body(std::move(request.body), 1ms);
        co_return Response::bytes(200, "text/plain", digest);
    });
    // 16 << 20 is 16 MiB. The pause after each chunk leaves the client plenty of time to run
    // ahead, so only flow control keeps the unread bytes down.
    const auto run = run_client(server, {"--path", "/slow", "--bytes", std::to_string(16 << 20), "upload"});
    EXPECT_EQ(run.status, 0) << run.errors;
    const auto peak = detail::peak_unconsumed_body_bytes();
    // The lower bound shows that the counter was at work at all; without it a peak stuck at zero
    // would pass the check below.
    EXPECT_GT(peak, 0U);
    EXPECT_LE(peak, http2_stream_receive_window);
}

// The heads announce 1,000,010 and 999,990 bytes while the stream gives 1,000,000, so the first
// ends ten bytes short and the second runs ten over.
const StreamCase broken_streams[] = {
    {"fewer bytes than announced", 1'000'000, 10},
    {"more bytes than announced", 1'000'000, -10},
};

TEST(Http2WithPythonClient, TinyDataFramesAreMergedIntoFewChunks) {
    runtime::CancellationToken go;
    runtime::Runtime rt;
    TestServer server(rt, Transport::tls, [&](Request request) -> asio::awaitable<Response> {
        if (request.path == "/go") {
            go.cancel();
            co_return Response::empty(200);
        }
        // Not reading until the client asks for /go lets the small frames queue up first. A
        // handler reading along would take them as they arrive, and the chunk count would depend
        // on timing.
        co_await go.cancelled();
        std::size_t chunks = 0;
        std::size_t bytes = 0;
        for (;;) {
            auto piece = co_await request.body->next();
            // An error and a regular end both leave the loop here; the byte count in the answer
            // would reveal a body cut short.
            if (!piece || !*piece)
                break;
            ++chunks;
            bytes += (*piece)->size();
        }
        co_return Response::bytes(200, "text/plain",
                                  std::to_string(chunks) + " chunks, " + std::to_string(bytes) + " bytes");
    });
    // Fifty frames of 1000 bytes, all queued before the handler reads: their payloads lie
    // together in the block they were read into, one chunk.
    const auto run = run_client(server, {"--path", "/count", "--bytes", "50000", "--frame", "1000", "trickle"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "answer 1 chunks, 50000 bytes\nok\n");
}

TEST(Http2WithPythonClient, HandlerAnsweringBeforeTheBodyEndsStopsTheUpload) {
    runtime::Runtime rt;
    TestServer server(rt, Transport::tls, [](Request request) -> asio::awaitable<Response> {
        if (request.path == "/hello")
            co_return hello();
        // Reads one chunk and answers; the rest of the body must not stall the peer.
        co_await request.body->next();
        co_return Response::bytes(200, "text/plain", "early");
    });
    // Three stream windows cannot be sent on the first credit alone, so the upload is still
    // unfinished when the answer goes out after a single chunk.
    const auto bytes = 3 * http2_stream_receive_window;
    const auto run =
        run_client(server, {"--path", "/early", "--bytes", std::to_string(bytes), "--answer", "early", "upload"});
    EXPECT_EQ(run.status, 0) << run.errors;
    // Told to stop (RST_STREAM NO_ERROR after the answer), the peer sends no more than
    // what was under way.
    EXPECT_THAT(run.output, HasSubstr("stopped after ")) << run.output;
}

// One second for both waits brings them within the test's time. The other limits keep their
// defaults, so nothing else is tightened.
ConnectionLimits short_bounds() {
    ConnectionLimits limits;
    limits.keep_alive = 1s;
    limits.body_stall = 1s;
    return limits;
}

TEST(Http2WithPythonClient, IdleConnectionIsSaidGoodbyeAndAStalledBodyIsReset) {
    runtime::Runtime rt;
    TestServer server(
        rt, Transport::tls,
        [](Request request) -> asio::awaitable<Response> {
            if (request.path == "/hello")
                co_return hello();
            // The digest needs the body's end, so a stalled upload leaves this handler waiting and
            // only the engine's bound on stalls can end the stream.
            co_return Response::bytes(200, "text/plain", co_await digest_body(std::move(request.body), 0ms));
        },
        short_bounds());
    // The client opens a connection and lets it rest. Code 0 in the GOAWAY is NO_ERROR: the
    // keep-alive bound ran out, which is not reported as a protocol failure.
    auto idle = run_client(server, {"idle"});
    EXPECT_EQ(idle.status, 0) << idle.errors;
    EXPECT_EQ(idle.output, "goaway 0\nok\n");
    // CANCEL (8) for the stalled stream; the connection goes on.
    auto stalled = run_client(server, {"--path", "/digest", "--bytes", "1000", "stall"});
    EXPECT_EQ(stalled.status, 0) << stalled.errors;
    EXPECT_EQ(stalled.output, "reset 8\nok\n");
}

TEST(Http2WithPythonClient, BodiesReadWholeAreBoundedPerConnection) {
    runtime::Runtime rt;
    auto limits = ConnectionLimits{};
    // 2 << 20 is 2,097,152 bytes for all bodies held by one connection, while three of 1,048,576
    // come to 3,145,728. One of them therefore has to give way.
    limits.held_body_bytes = 2 << 20;
    TestServer server(
        rt, Transport::plain,
        [](Request request) -> asio::awaitable<Response> {
            auto body = co_await server::common::collect_body(*request.body);
            // The refusal's own status is passed to the client; the 413 counted below comes from
            // collect_body's error and not from this handler.
            if (!body)
                co_return Response::bytes(body.error().status_code(), "text/plain", "refused");
            co_return Response::bytes(200, "text/plain", std::to_string(body->size()));
        },
        limits);
    // Each body is well under the bound of one JSON body; three at once are not.
    auto run = run_client(server, {"--path", "/json", "--count", "3", "--bytes", std::to_string(1 << 20), "bodies"});
    EXPECT_EQ(run.status, 0) << run.errors;
    // The one that went over the bound is refused; the others fit once it let go.
    std::istringstream line(run.output.substr(0, run.output.find('\n')));
    std::string word;
    std::vector<std::string> statuses;
    while (line >> word)
        statuses.push_back(word);
    // The first output line is the word "statuses" and one status for each request, four words in
    // all. Asserted first because the next check indexes the list.
    ASSERT_THAT(statuses, ::testing::SizeIs(4)) << run.output;
    EXPECT_EQ(statuses[0], "statuses");
    // Which of the three bodies goes over the bound depends on timing, so the statuses are
    // counted, not compared in order.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "413"), 1) << run.output;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "200"), 2) << run.output;
}

TEST(Http2WithPythonClient, StreamedAnswerBreakingItsLengthIsReset) {
    runtime::Runtime rt;
    TestServer server(rt, Transport::tls, stream_handler(broken_streams, rt.executor()));
    for (std::size_t i = 0; i < std::size(broken_streams); ++i) {
        SCOPED_TRACE(broken_streams[i].name);
        // The 200 and the length are already sent when the stream turns out too short or too long,
        // so a reset is the only way left to tell the client that the answer is not whole.
        const auto run = run_client(server, {"--path", "/stream/" + std::to_string(i), "fetch"});
        EXPECT_EQ(run.status, 0) << run.errors;
        // INTERNAL_ERROR: the client cannot take what it got for the whole answer.
        EXPECT_THAT(run.output, ::testing::MatchesRegex("status 200 length [0-9]+ body [0-9]+ reset 2\nok\n"));
    }
}

TEST(Http2WithPythonClient, StreamedAnswerKeepsPaceWithTheClientAndStopsWhenReset) {
    // The client's initial window, which it does not reopen.
    constexpr std::size_t client_window = 65535;
    // The window of 65535 bytes holds three whole chunks of 16384; a fourth would need 65536, one
    // byte more. The bound at the end therefore comes to the channel's capacity plus 2 + 3 + 2.
    constexpr std::size_t chunk_size = 16384;
    Observations seen;
    // Atomic because the producer counts on a runtime thread while the test thread reads it. It is
    // also declared before the runtime, which the producer's reference depends on.
    std::atomic<std::size_t> chunks_sent{0};
    runtime::Runtime rt;
    const auto elsewhere = rt.executor();
    TestServer server(rt, Transport::tls, [&](Request request) -> asio::awaitable<Response> {
        if (request.path == "/hello")
            co_return hello();
        auto [sink, stream] = model::make_content_channel();
        // Everything the producer needs is a parameter, not a capture. A coroutine's parameters
        // live in its own frame, whereas captures live in the lambda object, which is gone once
        // this handler returns.
        auto endless = [](model::ContentSink sink, std::atomic<std::size_t>& sent,
                          Observations& seen) -> asio::awaitable<void> {
            // Endless by itself: only a send that returns false, after the client's reset has
            // closed the stream, ends the loop. Each count stands for a chunk the channel
            // accepted.
            while (co_await sink.send(model::Chunk(pattern(chunk_size))))
                ++sent;
            seen.set("producer", "stopped");
        };
        asio::co_spawn(elsewhere, endless(std::move(sink), chunks_sent, seen), asio::detached);
        Response answer;
        answer.body = std::move(stream);
        co_return answer;
    });
    const auto run = run_client(server, {"--path", "/endless", "--bytes", std::to_string(client_window), "abandon"});
    EXPECT_EQ(run.status, 0) << run.errors;
    // Waiting for the producer's end also makes the count final; read earlier, it could still grow
    // after the check below.
    EXPECT_EQ(seen.wait("producer"), "stopped");
    // The content channel's capacity, the two chunks a stream buffers, and the client's
    // window in chunks, with one to spare: the producer never got further ahead.
    EXPECT_LE(chunks_sent.load(), model::content_stream_capacity + 2 + client_window / chunk_size + 2);
}

struct BodilessCase {
    const char* name;
    const char* method;
    const char* path;
    // What the client saw: "status <s> length <Content-Length> body <bytes> reset <code>".
    const char* seen;
};

// The length of 5 in the HEAD case is that of "hello". The handler answers HEAD just as it answers
// GET, so leaving out the body is the engine's work.
const BodilessCase bodiless_cases[] = {
    {"HEAD gets the length of the answer it would get, and no body", "HEAD", "/hello",
     "status 200 length 5 body 0 reset None"},
    {"204 has neither body nor length", "GET", "/nothing", "status 204 length None body 0 reset None"},
    {"304 has neither body nor length", "GET", "/unchanged", "status 304 length None body 0 reset None"},
};

TEST(Http2WithPythonClient, AnswersWithoutABodySendNone) {
    runtime::Runtime rt;
    TestServer server(rt, Transport::tls, [](Request request) -> asio::awaitable<Response> {
        if (request.path == "/nothing")
            co_return Response::empty(204);
        // The body is given on purpose: the engine has to drop it and its length for a 304,
        // whatever the handler supplied.
        if (request.path == "/unchanged")
            co_return Response::bytes(304, "text/plain", "not to be sent");
        co_return hello();
    });
    for (const auto& which : bodiless_cases) {
        SCOPED_TRACE(which.name);
        const auto run = run_client(server, {"--method", which.method, "--path", which.path, "fetch"});
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.output, std::string(which.seen) + "\nok\n");
    }
}

TEST(Http2WithPythonClient, OversizedRequestHeadIsRefusedAndTheConnectionGoesOn) {
    runtime::Runtime rt;
    // This handler answers any request with a 200, so a refusal of the large head can only come
    // from the engine.
    TestServer server(rt, Transport::tls, [](Request) -> asio::awaitable<Response> { co_return hello(); });
    const auto run = run_client(server, {"--fields", "80", "big-head"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "ok\n");
}

TEST(Http2WithPythonClient, StopSaysGoodbyeCancelsHandlersAndIsNoFailure) {
    Observations seen;
    runtime::CancellationToken waiting;
    runtime::Runtime rt;
    TestServer server(rt, Transport::tls, [&](Request request) -> asio::awaitable<Response> {
        if (request.path == "/started") {
            co_await waiting.cancelled();
            co_return Response::empty(200);
        }
        try {
            // Opens the gate for the /started request, whose answer tells the client that this
            // handler is running.
            waiting.cancel();
            runtime::CancellationToken never;
            co_await never.cancelled();
        } catch (const boost::system::system_error& e) {
            seen.set("hold", describe(e));
            // Recorded and then rethrown, so the engine still sees its handler end by
            // cancellation.
            throw;
        }
        co_return Response::empty(200);
    });
    test::Process client("/usr/bin/python3", client_argv(server, {"--path", "/hold", "--then", "hold", "interrupt"}));
    // The server is stopped only after the client reports that it is holding. A stop before that
    // could end the connection with no handler running, and the test would prove nothing.
    ASSERT_EQ(client.stdout_line(deadline), "holding");
    server.stop();
    // A default error_code means success: stopping on request is an orderly end. A timeout gives
    // an empty optional, which does not equal it.
    EXPECT_EQ(server.outcome(0), error_code());
    EXPECT_EQ(seen.wait("hold"), "cancelled");
    const auto run = finish(client);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "goaway 0\nok\n");
}

TEST(Http2WithPythonClient, HandlerOutlivingItsConnectionFindsItsBodyBroken) {
    Observations seen;
    runtime::CancellationToken waiting;
    // Opened by the test once the connection's outcome is known, so the lingering handler reads
    // its body only after serve_http2 has returned.
    runtime::CancellationToken served;
    runtime::Runtime rt;
    TestServer server(rt, Transport::tls, [&](Request request) -> asio::awaitable<Response> {
        if (request.path == "/started") {
            co_await waiting.cancelled();
            co_return Response::empty(200);
        }
        bool cancelled = false;
        try {
            waiting.cancel();
            runtime::CancellationToken never;
            co_await never.cancelled();
        } catch (const boost::system::system_error& e) {
            // The exception is deliberately swallowed here, unlike in the other tests, so that the
            // handler lives on after its cancellation.
            cancelled = describe(e) == "cancelled";
        }
        // Ignores the cancellation and carries on past the end of its connection.
        co_await asio::this_coro::reset_cancellation_state();
        // The reset just above is what makes this wait possible: with the old cancellation state
        // still set, the next co_await on an asio awaitable would throw straight away.
        co_await served.cancelled();
        // The request belongs to the handler, so its body object still exists although the
        // connection is gone. It must report an error here, neither wait forever nor pass for a
        // complete body.
        auto piece = co_await request.body->next();
        seen.set("linger", std::string(cancelled ? "cancelled, then " : "not cancelled, then ") +
                               (!piece ? "body broke off" : *piece ? "a chunk" : "body complete"));
        co_return hello();
    });
    const auto run = run_client(server, {"--path", "/linger", "--body", "1000", "--then", "close", "interrupt"});
    EXPECT_EQ(run.status, 0) << run.errors;
    // An empty outcome means the connection never ended, which would make the rest of the test
    // meaningless.
    ASSERT_TRUE(server.outcome(0).has_value());
    served.cancel();
    EXPECT_EQ(seen.wait("linger"), "cancelled, then body broke off");
}

// --- hostile bytes ------------------------------------------------------------------------

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Builds one raw frame: a nine-byte header of 24-bit length, type, flags and 32-bit stream number,
// all big-endian, then the payload. claimed_length lets the header announce more or less than
// really follows.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload,
                  std::optional<std::uint32_t> claimed_length = std::nullopt) {
    const auto length = claimed_length.value_or(static_cast<std::uint32_t>(payload.size()));
    std::string bytes;
    // Each cast keeps only the lowest byte of the shifted value. A length of 100 becomes 00 00 64,
    // and a claimed 1 << 20 becomes 10 00 00.
    bytes += static_cast<char>(length >> 16);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length);
    bytes += static_cast<char>(type);
    bytes += static_cast<char>(flags);
    bytes += static_cast<char>(stream >> 24);
    bytes += static_cast<char>(stream >> 16);
    bytes += static_cast<char>(stream >> 8);
    bytes += static_cast<char>(stream);
    bytes += payload;
    return bytes;
}

constexpr std::uint8_t data_frame = 0x0;
constexpr std::uint8_t headers_frame = 0x1;
constexpr std::uint8_t settings_frame = 0x4;
constexpr std::uint8_t ping_frame = 0x6;
// END_STREAM together with END_HEADERS: the header block is complete in this one frame, so the
// peer has to decode it at once instead of waiting for a continuation.
constexpr std::uint8_t end_stream_and_headers = 0x1 | 0x4;

struct HostileCase {
    const char* name;
    // A std::string and not a C string, because frames contain zero bytes.
    std::string bytes;
    // Part of the error serve_http2 returns.
    const char* error;
};

// HTTP/2 requires SETTINGS as the client's first frame. The cases about a later frame therefore
// send an empty SETTINGS first; without it they would fail for that reason and not for the one
// they name.
const HostileCase hostile_cases[] = {
    {"an HTTP/1.1 request after the preface", std::string(preface) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
     "PROTOCOL_ERROR"},
    {"a preface that is not one", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", "magic"},
    {"a SETTINGS frame of five bytes", std::string(preface) + frame(settings_frame, 0, 0, std::string(5, '\0')),
     "FRAME_SIZE_ERROR"},
    {"a header block that does not decode",
     std::string(preface) + frame(settings_frame, 0, 0, "") +
         frame(headers_frame, end_stream_and_headers, 1, "\xff\xff\xff\xff\xff\xff"),
     "COMPRESSION_ERROR"},
    {"DATA on stream 0", std::string(preface) + frame(settings_frame, 0, 0, "") + frame(data_frame, 0, 0, "abc"),
     "PROTOCOL_ERROR"},
    {"a frame longer than the peer allows",
     std::string(preface) + frame(settings_frame, 0, 0, "") + frame(ping_frame, 0, 0, std::string(100, 'p'), 1 << 20),
     "FRAME_SIZE_ERROR"},
};

TEST(Http2HostilePeer, ConnectionFailsWithAnErrorAndTheServerGoesOn) {
    for (const auto& which : hostile_cases) {
        SCOPED_TRACE(which.name);
        // A new server for each case, so outcome(0) below is this case's hostile connection.
        runtime::Runtime rt;
        TestServer server(rt, Transport::plain, [](Request) -> asio::awaitable<Response> { co_return hello(); });
        {
            test::LineClient raw(server.port());
            ASSERT_TRUE(raw.connected());
            raw.send(which.bytes);
            // Ends the client's input, so a server still waiting for the rest of a frame, such as
            // the claimed 1 MiB with 100 bytes behind it, gets an end of stream instead of waiting
            // on.
            raw.shutdown_write();
            // Reads until the server closes its side; what it sends before that, such as a GOAWAY,
            // is not examined.
            EXPECT_TRUE(raw.read_to_end(deadline).has_value()) << "the server kept the connection open";
        }
        const auto failed = server.outcome(0);
        ASSERT_TRUE(failed.has_value());
        EXPECT_TRUE(*failed) << "serve_http2 reported success";
        // The error is matched by part of its text, so the table needs only the HTTP/2 error name
        // or a telling word.
        EXPECT_THAT(failed->message(), HasSubstr(which.error));

        TempDir dir;
        // An ordinary request to the same server shows that the failure stayed within the one
        // connection and the accept loop still runs.
        const auto run = run_curl(server, {"-o", dir / "body"}, "/hello");
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(read_file(dir / "body"), "hello");
    }
}

}  // namespace
}  // namespace tidewren::http::engine
