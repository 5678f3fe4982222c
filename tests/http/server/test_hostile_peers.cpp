// The real server against peers that misbehave: they connect and fall silent, stop
// halfway, send more than they should, or read their answer only after sending a body
// the server refused. Python plays the peers (tests/http/server/peer_probe.py); everything
// runs inside the test's own network namespace.

#include "core/http/server/mod.hpp"
#include "core/model/wire.hpp"
#include "core/runtime/runtime.hpp"
#include "support/certificates.hpp"
#include "support/finish.hpp"
#include "support/process.hpp"

#include <spdlog/fmt/fmt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tidewren::http::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HostilePeers : public ::testing::Test {
protected:
    runtime::Runtime runtime;
    test::TestCertificate certificate = test::make_valid_certificate();
    std::shared_ptr<ServerEventChannel> events;
    std::optional<StopSender> stop;
    ServerHandle handle;
    std::uint16_t port = 0;
    bool tls = true;

    // A server taking uploads, with client certificates optional, under `limits`.
    void start(ConnectionLimits limits, bool with_tls = true) {
        stop_and_wait();
        tls = with_tls;
        AppState state;
        state.device_info = std::make_shared<SharedDeviceInfo>(
            DeviceInfo{"Desk", "2.2", certificate.fingerprint, "Linux", model::DeviceType::desktop});
        auto web = std::make_shared<WebShareConfig>();
        web->mode = WebShareUpload{};
        state.web_share = web;
        events = std::make_shared<ServerEventChannel>(runtime.executor(), server_event_capacity);
        state.receive = std::make_shared<ReceiveContext>();
        state.receive->events = events;
        state.receive->file_pool = &runtime.file_pool();
        state.limits = limits;
        asio::ip::tcp::acceptor ipv4(runtime.executor(),
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = ipv4.local_endpoint().port();
        std::optional<TlsIdentity> identity;
        if (with_tls)
            identity = TlsIdentity{certificate.certificate_pem, certificate.private_key_pem};
        auto [tx, rx] = runtime::oneshot<std::monostate>();
        stop = std::move(tx);
        handle = start_server(runtime.executor(), std::move(ipv4), std::move(identity), std::move(state), std::move(rx));
    }

    // Stops the server and waits for its task, which cancels every connection still open.
    void stop_and_wait() {
        if (!stop)
            return;
        stop.reset();
        ASSERT_TRUE(test::finish(runtime, handle.wait()));
        // The server's stop cancels its connections without waiting for them: give the
        // cancelled ones a moment to unwind before the runtime goes.
        std::this_thread::sleep_for(300ms);
    }

    void TearDown() override { stop_and_wait(); }

    // The last line a peer_probe.py scenario printed.
    std::string probe(const std::string& args) {
        const auto script = std::filesystem::path(__FILE__).parent_path() / "peer_probe.py";
        auto run = test::run_command("/usr/bin/python3 " + script.string() + " --port " + std::to_string(port) +
                                     (tls ? " --tls " : " ") + args);
        auto text = run.output;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.substr(text.rfind('\n') + 1);
    }
};

// Whether the server has closed `fd`, waiting at most `within` to see it.
bool closed_by_server(int fd, std::chrono::milliseconds within) {
    timeval timeout{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte = 0;
    const auto received = ::recv(fd, &byte, 1, 0);
    // errno means something only after a failed call: at the end of the stream it still
    // holds whatever an earlier call left there.
    return received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

ConnectionLimits short_bounds() {
    ConnectionLimits limits;
    limits.handshake = 1s;
    limits.request_head = 1s;
    limits.keep_alive = 1s;
    limits.body_stall = 1s;
    return limits;
}

TEST_F(HostilePeers, ConnectionsThatFallSilentAreClosedAndAMovingBodyIsNot) {
    start(short_bounds());
    const struct {
        const char* what;
        std::string args;
    } silent[] = {
        {"sends nothing", "--raw silent"},
        {"sends half a TLS record", R"(--raw --send '\x16\x03\x01\x02\x00\x01' silent)"},
        {"completes the handshake, then nothing", "silent"},
        {"sends half a request head", R"(--send 'GET /api/tidewren/v2/info HTTP/1.1\r\nHo' silent)"},
        {"keeps the connection after an answer", R"(--send 'GET /api/tidewren/v2/info HTTP/1.1\r\nHost: x\r\n\r\n' silent)"},
        {"stops halfway through a body",
         R"(--send 'POST /api/tidewren/v2/register HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"al' silent)"},
        {"opens HTTP/2 and no stream", R"(--send 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00' silent)"},
    };
    // Run side by side: each takes about one bound.
    std::vector<std::future<std::string>> seen;
    for (const auto& peer : silent)
        seen.push_back(std::async(std::launch::async, [this, &peer] { return probe("--within 20 " + peer.args); }));
    for (std::size_t i = 0; i < std::size(silent); ++i)
        EXPECT_EQ(seen[i].get(), "closed") << silent[i].what;

    // A body that keeps coming, however slowly, is read to its end and answered.
    EXPECT_EQ(probe("--path /api/tidewren/v2/register --bytes 15 --every 0.1 trickle"), "HTTP/1.1 400 Bad Request");
}

// A resumed TLS session would skip the client-certificate check of its handshake: every
// connection makes a full handshake, whatever session or ticket the peer offers.
TEST_F(HostilePeers, NoTlsSessionIsEverResumed) {
    start(ConnectionLimits{});
    EXPECT_EQ("TLSv1_2 new, TLSv1_3 new", probe("--path /api/tidewren/v2/info resume"));
}

TEST_F(HostilePeers, AtTheCapTheOldestIdleConnectionMakesRoom) {
    auto limits = ConnectionLimits{};
    limits.max_connections = 8;
    start(limits);
    std::vector<int> idle;
    for (int i = 0; i < 12; ++i)
        idle.push_back(test::connect_loopback(port));
    ASSERT_THAT(idle, ::testing::Each(::testing::Ge(0)));
    // A fresh client is served; the oldest idle connections went to make room.
    const auto fresh = test::run_command("curl -sk --max-time 20 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                                         std::to_string(port) + "/api/tidewren/v2/info");
    EXPECT_EQ(fresh.output, "200");
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(closed_by_server(idle[i], 10s)) << "connection " << i;
    EXPECT_FALSE(closed_by_server(idle.back(), 200ms));
    for (const int fd : idle)
        ::close(fd);
}

TEST_F(HostilePeers, BytesAfterACompleteRequestWaitInThePeerNotInTheServer) {
    start(ConnectionLimits{}, false);
    model::PrepareUploadRequestDtoV2 offer;
    offer.info = model::RegisterDtoV2{"Phone", "2.2", {}, {}, "FP", 53317, model::ProtocolType::https, false};
    offer.files["f1"] = model::FileDto{"f1", "a.bin", 1, "application/octet-stream", {}, {}, {}};
    // The front end never answers: the request waits while its peer keeps sending.
    const auto flooded = probe("--path /api/tidewren/v2/prepare-upload --bytes 67108864 --body '" +
                               model::to_json(offer) + "' flood");
    ASSERT_THAT(flooded, StartsWith("sent "));
    // What the kernel's socket buffers hold at most, and nowhere near the 64 MiB offered.
    EXPECT_LT(std::stoull(flooded.substr(5)), 24ULL << 20) << flooded;
}

TEST_F(HostilePeers, AnAnswerGivenBeforeTheBodyReachesAPeerThatReadsAfterSending) {
    for (const bool with_tls : {false, true}) {
        start(ConnectionLimits{}, with_tls);
        const struct {
            const char* path;
            const char* status;
            const char* message;
        } early[] = {
            {"/api/tidewren/v2/upload?sessionId=s\\&fileId=f\\&token=t", "403", "Invalid token or IP address"},
            {"/api/tidewren/v2/register", "413", "Request body too large"},
        };
        for (const auto& answer : early) {
            const auto seen = probe(std::string("--bytes 5000000 --path ") + answer.path + " send-then-read");
            EXPECT_THAT(seen, StartsWith(std::string(answer.status) + " ")) << answer.path << (with_tls ? " TLS" : "");
            EXPECT_THAT(seen, HasSubstr(answer.message)) << answer.path;
        }
    }
}

// A body whose end the server cannot tell is refused and its connection closed, so that
// no request hidden in it is ever served; a body framed as it should be is read to its
// end and what follows it served as the next request.
TEST_F(HostilePeers, ABodyWhoseEndIsUnknownEndsTheConnection) {
    const std::string json = model::to_json(
        model::RegisterDtoV2{"Phone", "2.2", {}, {}, "FP", 53317, model::ProtocolType::https, false});
    const auto chunked_json = fmt::format("{:x}\\r\\n{}\\r\\n0\\r\\n\\r\\n", json.size(), json);
    const struct {
        const char* what;
        std::string args;
        const char* seen;
    } peers[] = {
        {"gzip", R"(--head 'Transfer-Encoding: gzip\r\n')", "400 closed"},
        {"identity", R"(--head 'Transfer-Encoding: identity\r\n')", "400 closed"},
        {"compress", R"(--head 'Transfer-Encoding: compress\r\n')", "400 closed"},
        {"xchunked", R"(--head 'Transfer-Encoding: xchunked\r\n')", "400 closed"},
        {"chunked, identity", R"(--head 'Transfer-Encoding: chunked, identity\r\n')", "400 closed"},
        {"chunked twice in one field", R"(--head 'Transfer-Encoding: chunked, chunked\r\n')", "400 closed"},
        {"an empty coding list", R"(--head 'Transfer-Encoding: \r\n')", "400 closed"},
        {"gzip beside Content-Length", R"(--head 'Transfer-Encoding: gzip\r\nContent-Length: 0\r\n')", "400 closed"},
        {"gzip, then chunked in a field of its own",
         R"(--head 'Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n' --body '0\r\n\r\n')", "501 closed"},
        {"gzip, chunked", R"(--head 'Transfer-Encoding: gzip, chunked\r\n' --body '0\r\n\r\n')", "501 closed"},
        {"Transfer-Encoding in HTTP/1.0",
         R"(--version 1.0 --head 'Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n' --body '0\r\n\r\n')",
         "400 closed"},
        // Refusals the parser makes itself.
        {"chunked, then Content-Length",
         R"(--head 'Transfer-Encoding: chunked\r\nContent-Length: 0\r\n' --body '0\r\n\r\n')", "400 closed"},
        {"Content-Length, then chunked",
         R"(--head 'Content-Length: 0\r\nTransfer-Encoding: chunked\r\n' --body '0\r\n\r\n')", "400 closed"},
        {"two Content-Lengths", R"(--head 'Content-Length: 0\r\nContent-Length: 1\r\n')", "400 closed"},
        {"chunked in two fields", R"(--head 'Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n')",
         "400 closed"},
        {"a Content-Length that is no number", R"(--head 'Content-Length: 1x\r\n')", "400 closed"},
        // A chunk that breaks the framing halfway through the body.
        {"a chunk size that is no number", R"(--head 'Transfer-Encoding: chunked\r\n' --body 'zz\r\n')",
         "400 closed"},
        {"a chunk longer than its size", R"(--head 'Transfer-Encoding: chunked\r\n' --body '1\r\nab\r\n0\r\n\r\n')",
         "400 closed"},
        // Well-framed bodies: the request behind them is served on the same connection.
        {"a chunked body", "--head 'Transfer-Encoding: chunked\\r\\n' --body '" + chunked_json + "'", "200 200 open"},
        {"a chunked body, the coding in capitals",
         "--head 'Transfer-Encoding: CHUNKED\\r\\n' --body '" + chunked_json + "'", "200 200 open"},
        {"a body of a Content-Length",
         fmt::format("--head 'Content-Length: {}\\r\\n' --body '{}'", json.size(), json), "200 200 open"},
    };
    for (const bool with_tls : {true, false}) {
        start(ConnectionLimits{}, with_tls);
        // Side by side: a connection kept open shows only once the probe's wait is over.
        std::vector<std::future<std::string>> seen;
        for (const auto& peer : peers)
            seen.push_back(std::async(std::launch::async, [this, &peer] {
                return probe("--within 3 --path /api/tidewren/v2/register " + peer.args + " smuggle");
            }));
        for (std::size_t i = 0; i < std::size(peers); ++i)
            EXPECT_EQ(seen[i].get(), peers[i].seen) << peers[i].what << (with_tls ? " (TLS)" : " (plain)");
    }
}

// Many connections holding JSON bodies half sent, over HTTP/1.1 and over HTTP/2: what
// they hold together stays within the server's memory budget. Short of it, the
// connections holding bytes idly are closed, the largest and then the oldest first, never
// one whose body still moves; and a newcomer's small register is served at once.
TEST_F(HostilePeers, HeldBodiesShareOneBudgetTheIdleHoldersGoFirstAndANewcomerIsServed) {
    constexpr std::size_t held = 3 << 20;
    constexpr std::size_t moving = 1 << 20;
    auto limits = ConnectionLimits{};
    // Room for the moving body and two idle ones, but not for the newcomer's 4 KiB besides.
    limits.memory_budget = moving + 2 * held + 2048;
    start(limits, false);
    for (const char* protocol : {"", "--h2 "}) {
        // Each holder waits past idle_holder_after before the next one comes.
        const auto seen = probe("--path /api/tidewren/v2/register --active " + std::to_string(moving) +
                                " --count 4 --bytes " + std::to_string(held) + " --every 2 " + protocol + "hold");
        EXPECT_EQ("active open; held 0,0,0,1; fresh 200", seen) << protocol;
    }
}

// HTTP/2 connections announcing a window of nothing, with a hundred requests each whose
// answers wait in the server: those answers count in the same budget, the connections
// holding them idly are closed first, and a newcomer over HTTP/2 is still answered.
TEST_F(HostilePeers, AnswersWaitingForAClosedWindowShareTheBudget) {
    start(ConnectionLimits{}, false);
    const auto page = test::run_command("curl -s --max-time 20 -o /dev/null -w '%{size_download}' http://127.0.0.1:" +
                                        std::to_string(port) + "/");
    const std::size_t page_size = std::stoull(page.output);
    ASSERT_GT(page_size, 1000u);
    auto limits = ConnectionLimits{};
    // Two connections' hundred answers each, and nothing more.
    limits.memory_budget = 200 * page_size;
    start(limits, false);
    EXPECT_EQ("held 0,0,1; fresh 200", probe("--path / --count 3 --zero-window 100 --every 2 --fresh h2 hold"));
}

}  // namespace
}  // namespace tidewren::http::server
