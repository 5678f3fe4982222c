// A real server on loopback (inside the test's own network namespace) with real clients:
// curl over TLS with and without client certificates, HTTP/2 by prior knowledge on TLS
// and plain TCP, raw sockets for bad input.

#include "core/http/server/common/collect_to_json.hpp"
#include "core/http/server/mod.hpp"
#include "core/runtime/runtime.hpp"
#include "support/certificates.hpp"
#include "support/finish.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/staged_target.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tidewren::http::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_command;

// The tests share this one port for TLS and plain TCP, on IPv4 and IPv6, so a test that starts a
// second server has to see the first one end before it calls start again. The number is also
// spelled out in expected log lines and in one absolute-form target below, which must change
// together with it.
constexpr std::uint16_t port = 53318;

// Runs a real server on the runtime while the test body acts as client and controller from its own
// thread. start brings the server up, stop_and_wait takes it down, and next_event and log_seen
// bridge the two sides by polling. Members are destroyed in reverse order, so the handle, the stop
// sender and the channel go before the runtime, and the log capture goes last.
class ServerTest : public ::testing::Test {
protected:
    test::LogCapture logs;
    runtime::Runtime runtime;
    test::TestCertificate server_certificate = test::make_valid_certificate();
    test::TestCertificate client_certificate = test::make_valid_certificate();
    std::filesystem::path dir = test::make_temp_dir("tw-server");
    std::shared_ptr<ServerEventChannel> events;
    // The same context object the server holds, so a test can still set fields after start, as the
    // upload test does with file_pool.
    std::shared_ptr<ReceiveContext> state_receive;
    // Losing this sender is the server's stop signal: no value is sent, resetting the optional is
    // enough.
    std::optional<StopSender> stop;
    ServerHandle handle;
    // Remembers how the latest start was made, so that url picks https or http to match.
    bool tls = true;

    // Puts the state together, opens the IPv4 listener and hands both to start_server. The IPv6
    // listener is opened by the server itself, which is why a taken IPv6 port shows up as a log
    // line and not as an exception from this method.
    void start(WebShareMode mode = WebShareDisabled{}, bool with_tls = true, bool with_receive = true) {
        tls = with_tls;
        AppState state;
        state.device_info = std::make_shared<SharedDeviceInfo>(
            DeviceInfo{"Desk", "2.2", server_certificate.fingerprint, "Linux", model::DeviceType::desktop});
        auto web = std::make_shared<WebShareConfig>();
        web->mode = std::move(mode);
        state.web_share = web;
        if (with_receive) {
            // Each start builds a fresh channel, so events of a server stopped earlier cannot turn
            // up in next_event after a restart.
            events = std::make_shared<ServerEventChannel>(runtime.executor(), server_event_capacity);
            state.receive = std::make_shared<ReceiveContext>();
            state.receive->events = events;
            state_receive = state.receive;
        }
        // These Asio calls take no error_code, so a port that cannot be bound throws out of start
        // and fails the test at once.
        asio::ip::tcp::acceptor ipv4(runtime.executor());
        const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        ipv4.open(endpoint.protocol());
        // Has to come before bind to have an effect. Connections of an earlier server may linger
        // in TIME_WAIT, and without the option a restart on the same port could be refused.
        ipv4.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        ipv4.bind(endpoint);
        ipv4.listen();
        // Stays empty for plain TCP; the presence of an identity is what turns TLS on.
        std::optional<TlsIdentity> identity;
        if (with_tls)
            identity = TlsIdentity{server_certificate.certificate_pem, server_certificate.private_key_pem};
        auto [tx, rx] = runtime::oneshot<std::monostate>();
        stop = std::move(tx);
        handle = start_server(runtime.executor(), std::move(ipv4), std::move(identity), std::move(state), std::move(rx),
                              runtime.connection_loops());
    }

    // Stops the server and waits for its task to end; false when it did not end in time.
    bool stop_and_wait() {
        // Dropping the sender must come before the wait, or the server would have no reason to end
        // and the wait would use up its 5 s. TearDown repeats this after tests that already
        // stopped the server, so both steps have to bear a second call.
        stop.reset();
        return test::finish(runtime, handle.wait(), 5s);
    }

    void TearDown() override {
        // The server ends before its directory is removed, because an upload may still be writing
        // a file there.
        stop_and_wait();
        std::filesystem::remove_all(dir);
    }

    // Certificate and private key go into one file because curl's --cert without --key expects
    // both there.
    std::string client_pem() { return client_certificate.write_combined(dir / "client.pem").string(); }

    // curl's exit status and, after "\n", what it printed: the body followed by the
    // status code (and with "%{http_version}" the version).
    test::CommandResult curl(const std::string& args) {
        // The string is run by a shell, so arguments with characters such as & need their own
        // quotes. --noproxy keeps proxy settings in the environment from diverting loopback
        // requests. There is no -f, so an HTTP error still exits with 0 and a nonzero status means
        // the transfer itself failed.
        return run_command("curl -sS --max-time 60 --noproxy '*' " + args + " 2>/dev/null");
    }
    // The host is inserted as given, so an IPv6 literal has to bring its own brackets.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + path;
    }

    // The next server event, waiting a little for it.
    std::optional<ServerEvent> next_event() {
        // 200 tries 10 ms apart give the event about 2 s to arrive; after that the result is
        // empty, which callers check before they use it.
        for (int i = 0; i < 200; ++i) {
            std::optional<ServerEvent> got;
            // try_receive does not wait. If an event is queued, the handler runs within the call,
            // so got is already set on the next line.
            events->try_receive([&](boost::system::error_code, ServerEvent e) { got = std::move(e); });
            if (got)
                return got;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    bool log_seen(const std::string& prefix) {
        // The server may write its log line after curl has returned, so a single look would race
        // with it. The wait is bounded at about 2 s.
        for (int i = 0; i < 200; ++i) {
            if (logs.count_prefix(prefix) > 0)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// Sends raw bytes and returns what comes back until the server closes (or 5 s pass).
std::string raw_exchange(const std::string& bytes, bool close_after_send = false) {
    const int fd = test::connect_loopback(port);
    // A marker instead of an empty string tells a failed connection from a server that closed
    // without answering.
    if (fd < 0)
        return "<no connection>";
    // The limit applies to each recv, not to the whole exchange: a server that falls silent ends
    // the loop after 5 s, one that keeps sending does not. MSG_NOSIGNAL below keeps a connection
    // the server already closed from killing the test with SIGPIPE.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Closes the sending direction only: the server sees the end of its input, while its answer
    // can still be read below.
    if (close_after_send)
        ::shutdown(fd, SHUT_WR);
    std::string answer;
    char chunk[4096];
    ssize_t n = 0;
    // Zero means the server closed, a negative value a timeout or an error; both end the loop, and
    // what arrived before is still returned.
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
        answer.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

TEST_F(ServerTest, ClientWithCertificateGetsInfoAndRegisters) {
    start();
    const auto cert = client_pem();
    // -k accepts a server certificate that no known authority signed. The doubled backslash
    // reaches curl as \n, which it expands to a line break between body and status.
    auto info = curl("-k --cert " + cert + " -w '\\n%{http_code} %{http_version}' " + url("/api/tidewren/v2/info"));
    ASSERT_EQ(0, info.status);
    // The whole body is compared, so field names and their order count too. The closing 1.1 is the
    // version this TLS connection settles on when curl is not told to start with HTTP/2.
    EXPECT_EQ(R"({"alias":"Desk","version":"2.2","deviceModel":"Linux","deviceType":"desktop","fingerprint":")" +
                  server_certificate.fingerprint + R"(","download":false})" + "\n200 1.1",
              info.output);

    // 53317 is the port the client announces for itself, not the server's. curl's -d labels the
    // body as a form, so the 200 also shows that the JSON is read despite that label.
    const std::string body = R"({"alias":"Phone","version":"2.2","fingerprint":")" + client_certificate.fingerprint +
                             R"(","port":53317,"protocol":"https"})";
    auto reg = curl("-k --cert " + cert + " -w '\\n%{http_code}' -d '" + body + "' " + url("/api/tidewren/v2/register"));
    ASSERT_EQ(0, reg.status);
    // Takes what follows the last line break, so a body, a line break and 200 yield "200".
    EXPECT_EQ("200", reg.output.substr(reg.output.rfind('\n') + 1));
    auto event = next_event();
    ASSERT_TRUE(event.has_value());
    const auto* registered = std::get_if<Register>(&*event);
    ASSERT_NE(nullptr, registered);
    // The body carries no address, so this one comes from the connection.
    EXPECT_EQ("127.0.0.1", registered->address.text());
    EXPECT_EQ("Phone", registered->info.alias);
}

TEST_F(ServerTest, ClientCertificateIsMandatoryOnlyWhileTheWebShareIsDisabled) {
    start(WebShareDisabled{});
    // An HTTP refusal would leave curl's exit status at 0; a nonzero one shows that the connection
    // fails without an answer.
    EXPECT_NE(0, curl("-k " + url("/api/tidewren/v2/info")).status);
    EXPECT_TRUE(log_seen("WARN tidewren::http::server: TLS handshake error: "));
    // The next start binds the same port, so going on while the first server still listens would
    // fail there for a misleading reason.
    ASSERT_TRUE(stop_and_wait());

    start(WebShareUpload{});
    auto plain = curl("-k -w '\\n%{http_code}' " + url("/api/tidewren/v2/info"));
    EXPECT_EQ(0, plain.status);
    EXPECT_EQ("200", plain.output.substr(plain.output.rfind('\n') + 1));
}

TEST_F(ServerTest, UnsoundClientCertificatesAreRefusedEvenWithTheWebShareOn) {
    start(WebShareUpload{});
    const auto now = std::chrono::system_clock::now();
    const auto expired = test::make_certificate(now - 48h, now - 24h);
    const auto issuer = test::make_valid_certificate();
    // In date, but signed by another certificate, so its refusal cannot come from the time check
    // that stops the expired one.
    const auto signed_by_other = test::make_certificate(now - 24h, now + 24h, &issuer);
    struct Case {
        const test::TestCertificate* certificate;
        std::string log;
    };
    for (const auto& c : {Case{&expired, "WARN tidewren::http::server::common::client_cert_verifier: Client "
                                         "certificate verification failed: Time validity error"},
                          Case{&signed_by_other, "WARN tidewren::http::server::common::client_cert_verifier: Client "
                                                 "certificate verification failed: "}}) {
        const auto file = c.certificate->write_combined(dir / "bad.pem").string();
        auto result = curl("-k --cert " + file + " " + url("/api/tidewren/v2/info"));
        // The mode chosen above admits clients with no certificate at all, so a failure here is
        // due to the one that was presented.
        EXPECT_NE(0, result.status) << result.output;
        EXPECT_TRUE(log_seen(c.log)) << c.log;
    }
}

TEST_F(ServerTest, Http2ByPriorKnowledgeOnTlsAndPlain) {
    start(WebShareDisabled{}, true);
    // -o /dev/null leaves just the -w text, so the output can be compared whole: "200 2" is status
    // 200 over HTTP/2.
    auto over_tls = curl("-k --cert " + client_pem() + " --http2-prior-knowledge -o /dev/null -w '%{http_code} %{http_version}' " +
                         url("/api/tidewren/v1/info"));
    EXPECT_EQ(0, over_tls.status);
    EXPECT_EQ("200 2", over_tls.output);
    ASSERT_TRUE(stop_and_wait());

    start(WebShareDisabled{}, false);
    // curl opens with the HTTP/2 preface, without an Upgrade request, so on plain TCP the server
    // has to recognise the protocol from the first bytes.
    auto plain = curl("--http2-prior-knowledge -o /dev/null -w '%{http_code} %{http_version}' " + url("/api/tidewren/v2/info"));
    EXPECT_EQ(0, plain.status);
    EXPECT_EQ("200 2", plain.output);
}

TEST_F(ServerTest, ServesIpv6AndKeepsServingAfterBadInput) {
    start(WebShareUpload{});
    // Garbage where a TLS handshake belongs.
    raw_exchange("this is not TLS\r\n\r\n", true);
    EXPECT_TRUE(log_seen("WARN tidewren::http::server: TLS handshake error: "));
    // -g stops curl from reading the brackets as a glob pattern. The fixture opened an IPv4 socket
    // only, so this answer comes through the IPv6 listener of the server, and after the garbage
    // sent above.
    auto v6 = curl("-k -g -o /dev/null -w '%{http_code}' " + url("/api/tidewren/v2/info", "[::1]"));
    EXPECT_EQ(0, v6.status);
    EXPECT_EQ("200", v6.output);
}

TEST_F(ServerTest, Http1Details) {
    start(WebShareDisabled{}, false);
    // A broken request line is answered 400 and the connection closed.
    EXPECT_EQ(0u, raw_exchange("NOT A REQUEST\r\n\r\n").rfind("HTTP/1.1 400 Bad Request\r\n", 0));
    // Keep-alive: two requests on one connection; a chunked body.
    auto twice = raw_exchange("GET /api/tidewren/v2/info HTTP/1.1\r\nHost: x\r\n\r\n"
                              "POST /api/tidewren/v3/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                              "Connection: close\r\n\r\n"
                              "10\r\n{\"alias\":\"A\",\"ve\r\n"
                              "32\r\nrsion\":\"2\",\"token\":\"t\",\"port\":1,\"protocol\":\"HTTP\"}\r\n0\r\n\r\n");
    // Both answers must arrive on the one connection. The chunk sizes of the second request are
    // hexadecimal, 10 for 16 bytes and 32 for 50, and the cut falls inside the key "version", so
    // the body parses only if the chunks are joined first.
    EXPECT_EQ(2u, [&] {
        std::size_t n = 0;
        for (auto at = twice.find("HTTP/1.1 200 OK"); at != std::string::npos; at = twice.find("HTTP/1.1 200 OK", at + 1))
            ++n;
        return n;
    }()) << twice;
    // The info answer calls its field "fingerprint", so a match on "token" belongs to the register
    // answer.
    EXPECT_NE(std::string::npos, twice.find(R"("token":")" + server_certificate.fingerprint + "\"")) << twice;
    // An unknown route: 404 with an empty body.
    auto unknown = curl("-o /dev/null -w '%{http_code} %{size_download}' " + url("/api/tidewren/v2/nothing"));
    EXPECT_EQ("404 0", unknown.output);
    // A JSON body over the bound is refused.
    std::ofstream(dir / "big.json") << std::string(5 * 1024 * 1024, ' ');
    auto big = curl("-w '\\n%{http_code}' --data-binary @" + (dir / "big.json").string() + " " +
                    url("/api/tidewren/v3/register"));
    // 413 rather than 400 shows that the body is refused for its size, not because blanks are no
    // JSON.
    EXPECT_EQ("413", big.output.substr(big.output.rfind('\n') + 1));
    // A truncated chunked body: the server gives up on that request and goes on serving.
    raw_exchange("POST /api/tidewren/v3/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"al", true);
    // The chunk above promises 5 bytes and brings 4 before the sending side closes. A new
    // connection must still be answered.
    EXPECT_EQ("200", curl("-o /dev/null -w '%{http_code}' " + url("/api/tidewren/v2/info")).output);
}

// A request target in absolute form is routed by its path; the other forms keep their
// answers.
TEST_F(ServerTest, AnAbsoluteFormTargetIsRoutedByItsPath) {
    start(WebShareDisabled{}, false);
    const auto fingerprint = R"("fingerprint":")" + server_certificate.fingerprint + "\"";
    struct Case {
        std::string target;
        std::string status;
        bool info;
    };
    // The scheme is matched without regard to case and need not fit the connection: HTTPS is
    // accepted here over plain TCP. A target with no path counts as "/", whose page is a 403 while
    // the web share is disabled. An empty host or another scheme ends in 404.
    const std::vector<Case> cases{
        {"http://127.0.0.1/api/tidewren/v2/info", "HTTP/1.1 200 OK\r\n", true},
        {"HTTPS://127.0.0.1:53318/api/tidewren/v2/info?x=1", "HTTP/1.1 200 OK\r\n", true},
        {"http://127.0.0.1", "HTTP/1.1 403 Forbidden\r\n", false},
        {"/api/tidewren/v2/info", "HTTP/1.1 200 OK\r\n", true},
        {"http:///api/tidewren/v2/info", "HTTP/1.1 404 Not Found\r\n", false},
        {"ftp://127.0.0.1/api/tidewren/v2/info", "HTTP/1.1 404 Not Found\r\n", false},
    };
    for (const auto& c : cases) {
        // The Host header differs from the target on purpose and must not affect routing.
        // Connection: close ends the read at once instead of after the 5 s timeout.
        const auto answer = raw_exchange("GET " + c.target + " HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n");
        // rfind with position 0 can match at the start only, so this is a prefix test.
        EXPECT_EQ(0u, answer.rfind(c.status, 0)) << c.target << "\n" << answer;
        EXPECT_EQ(c.info, answer.find(fingerprint) != std::string::npos) << c.target << "\n" << answer;
    }
}

TEST_F(ServerTest, RegisterBodyOfTheLimitWithAHugeUnknownValueIsReadAsItsRecord) {
    start(WebShareDisabled{}, false);
    // `head`, then an unknown key whose array of zeros fills the body to the bound.
    auto post = [&](const std::string& head) {
        std::string body = head + R"("unknownKey":[0)";
        // Leaves room for one more ",0" and the closing "]}", two bytes each. With a limit of 100
        // the loop stops at 97 or 98 bytes and the finished body has 99 or 100, never more than
        // the limit.
        while (body.size() + 4 <= common::json_body_limit)
            body += ",0";
        body += "]}";
        std::ofstream(dir / "hostile.json") << body;
        const auto answer = curl("-w '\\n%{http_code}' --data-binary @" + (dir / "hostile.json").string() + " " +
                                 url("/api/tidewren/v3/register"));
        return answer.output;
    };
    // Valid JSON of permitted size but without the required fields, so the answer is 400 and not
    // 413.
    const auto without_record = post("{");
    EXPECT_EQ("400", without_record.substr(without_record.rfind('\n') + 1));
    EXPECT_EQ(0u, without_record.find(R"({"message":"Invalid JSON body"})")) << without_record;
    // The same filler after a full record: the unknown key is skipped and the record accepted. The
    // head ends in a comma because the filler key follows it.
    const auto with_record = post(R"({"alias":"A","version":"2","token":"t","port":1,"protocol":"HTTP",)");
    EXPECT_EQ("200", with_record.substr(with_record.rfind('\n') + 1)) << with_record;
}

TEST_F(ServerTest, ReceivesAFileAndNoticesASenderThatLeaves) {
    start(WebShareDisabled{}, false);
    // Reaches the running server through the shared context, and has to be set before the first
    // upload.
    state_receive->file_pool = &runtime.file_pool();
    // The odd 11 bytes keep the length from being a multiple of a usual buffer size, so the last
    // piece is a partial one.
    const std::string content(3 * 1024 * 1024 + 11, 'x');
    std::ofstream(dir / "payload.bin", std::ios::binary) << content;
    model::PrepareUploadRequestDtoV2 offer;
    offer.info = model::RegisterDtoV2{"Phone", "2.2", {}, {}, "FP", 53317, model::ProtocolType::https, false};
    offer.files["f1"] = model::FileDto{"f1", "payload.bin", content.size(), "application/octet-stream", {}, {}, {}};
    std::ofstream(dir / "offer.json") << model::to_json(offer);

    // A sender that leaves while the controller decides: its request is closed.
    const int fd = test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string body = model::to_json(offer);
    // The request is complete, so the server is waiting for the decision and not for more input
    // when the socket closes.
    const std::string request = "POST /api/tidewren/v2/prepare-upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto first = next_event();
    // first stays in scope with its responder unanswered, so it is the closed socket that ends the
    // request.
    ASSERT_TRUE(first && std::holds_alternative<TransferRequest>(*first));
    ::close(fd);
    auto closed = next_event();
    ASSERT_TRUE(closed && std::holds_alternative<RequestClosed>(*closed));
    EXPECT_EQ(std::get<TransferRequest>(*first).session_id, std::get<RequestClosed>(*closed).session_id);

    // A sender that waits: accepted, then the upload streams into the target file.
    auto prepare = std::async(std::launch::async, [&] {
        // curl blocks until the decision is made, and this thread makes it, so curl has to run on
        // another one.
        return curl("--data-binary @" + (dir / "offer.json").string() + " " + url("/api/tidewren/v2/prepare-upload")).output;
    });
    auto transfer = next_event();
    ASSERT_TRUE(transfer && std::holds_alternative<TransferRequest>(*transfer));
    // Accepting means sending the ids of the wanted files; the answer then holds a token for f1.
    std::get<TransferRequest>(*transfer).responder.send(std::set<std::string>{"f1"});
    auto answer = json::read_text<model::PrepareUploadResponseDtoV2>(prepare.get());
    ASSERT_TRUE(answer) << answer.error().text();
    auto upload = std::async(std::launch::async, [&] {
        // The inner single quotes keep the shell from treating the & in the query as a command
        // separator.
        return curl("-w '%{http_code}' --data-binary @" + (dir / "payload.bin").string() + " '" +
                    url("/api/tidewren/v2/upload?sessionId=" + answer->session_id + "&fileId=f1&token=" +
                        answer->files.at("f1")) + "'").output;
    });
    auto file_request = next_event();
    ASSERT_TRUE(file_request && std::holds_alternative<FileRequest>(*file_request));
    std::get<FileRequest>(*file_request).responder.send(test::staged_target(runtime.executor(), dir / "received.bin"));
    EXPECT_EQ("200", upload.get());
    std::ifstream in(dir / "received.bin", std::ios::binary);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB twice.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
    // The offer held one file, so its arrival completes the session without a further request.
    auto ended = next_event();
    ASSERT_TRUE(ended && std::holds_alternative<SessionEnded>(*ended));
    EXPECT_FALSE(std::get<SessionEnded>(*ended).cancelled);
}

TEST_F(ServerTest, SpreadsItsConnectionsOverBothLoopsUntilEachEnds) {
    start(WebShareDisabled{}, false);
    const auto& loops = *runtime.connection_loops();
    // The connections each loop serves, fewer first ("1,2" for one and two).
    auto loads = [&] {
        const auto a = loops.load(0);
        const auto b = loops.load(1);
        // Sorted, because which of the two loops gets the first connection does not matter here.
        return std::to_string(std::min(a, b)) + "," + std::to_string(std::max(a, b));
    };
    // Polls for up to 5 s and returns the last reading, so a failed comparison shows the loads
    // actually reached.
    auto settled = [&](const std::string& want) {
        for (int i = 0; i < 500 && loads() != want; ++i)
            std::this_thread::sleep_for(10ms);
        return loads();
    };
    // Connections that keep the server waiting for the rest of a head, so all stay open;
    // one at a time, each accepted before the next connects.
    const std::vector<std::string> spread{"0,1", "1,1", "1,2", "2,2"};
    std::vector<int> peers;
    for (const auto& want : spread) {
        peers.push_back(test::connect_loopback(port));
        ASSERT_GE(peers.back(), 0);
        // The blank line that ends the head is held back, which keeps the connection open and
        // counted.
        const std::string partial = "GET /api/tidewren/v2/info HTTP/1.1\r\n";
        ::send(peers.back(), partial.data(), partial.size(), MSG_NOSIGNAL);
        EXPECT_EQ(want, settled(want));
    }
    // Each is then served to the end of its answer.
    const std::string rest = "Host: x\r\nConnection: close\r\n\r\n";
    for (const int fd : peers) {
        ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string answer;
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            answer.append(chunk, static_cast<std::size_t>(n));
        EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
        ::close(fd);
    }
    // A connection that ended gives its place back.
    EXPECT_EQ("0,0", settled("0,0"));
}

TEST_F(ServerTest, Ipv6ListenerFailureOnlyWarns) {
    // Takes the IPv6 port before the server does. IPV6_V6ONLY leaves the IPv4 port free for start,
    // and the socket must be listening, since address reuse alone could let another socket bind
    // beside it.
    const int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(blocker, 1));
    start(WebShareUpload{});
    // Read without polling, so the warning has to be logged by the time start_server returns.
    EXPECT_EQ(1u, logs.count_prefix("WARN tidewren::http::server: Failed to start server on [::]:53318: "));
    EXPECT_EQ("200", curl("-k -o /dev/null -w '%{http_code}' " + url("/api/tidewren/v2/info")).output);
    ::close(blocker);
}

TEST_F(ServerTest, StopLetsARefusalUnderWayReachItsSenderThenWaitsForTheConnection) {
    start(WebShareDisabled{}, false);
    model::PrepareUploadRequestDtoV2 offer;
    offer.info = model::RegisterDtoV2{"Phone", "2.2", {}, {}, "FP", 53317, model::ProtocolType::https, false};
    offer.files["f1"] = model::FileDto{"f1", "a.txt", 3, "text/plain", {}, {}, {}};
    std::ofstream(dir / "offer.json") << model::to_json(offer);
    auto prepare = std::async(std::launch::async, [&] {
        return curl("-o /dev/null -w '%{http_code}' --data-binary @" + (dir / "offer.json").string() + " " +
                    url("/api/tidewren/v2/prepare-upload")).output;
    });
    auto request = next_event();
    ASSERT_TRUE(request && std::holds_alternative<TransferRequest>(*request));

    // The server stops while the front end decides. (Its listener cannot show when the
    // stop has arrived: curl, started meanwhile, holds a copy of it.)
    stop.reset();
    // Gives the stop time to reach the server before the decision does.
    std::this_thread::sleep_for(100ms);
    // A default AcceptedFiles is the refusal, which the sender sees as 403.
    std::get<TransferRequest>(*request).responder.send(AcceptedFiles());
    EXPECT_EQ("403", prepare.get()) << "the refusal was cut off by the stop";
    // The server task ends only after the connection has been served, so the wait comes after the
    // answer.
    EXPECT_TRUE(test::finish(runtime, handle.wait(), 5s));
    EXPECT_TRUE(logs.contains("INFO", "tidewren::http::server", "Server stopped on: 127.0.0.1:53318"));
    // A stop is no failure of the listeners.
    EXPECT_EQ(0u, logs.count_prefix("ERROR tidewren::http::server: Server listener failed"));
    EXPECT_EQ(0u, logs.count_prefix("ERROR tidewren::http::server: IPv6 server listener failed"));
}

TEST_F(ServerTest, StopEndsTheServerTask) {
    start();
    ASSERT_TRUE(stop_and_wait());
    EXPECT_TRUE(log_seen("INFO tidewren::http::server: Server stopped on: 127.0.0.1:53318"));
    EXPECT_TRUE(logs.contains("INFO", "tidewren::http::server", "Started server on 127.0.0.1:53318 (TLS: true)"));
    EXPECT_TRUE(logs.contains("INFO", "tidewren::http::server", "Started server on [::]:53318 (TLS: true)"));
    // The client certificate is supplied, so the failure is due to the closed listener and not to
    // the handshake rule.
    EXPECT_NE(0, curl("-k --cert " + client_pem() + " " + url("/api/tidewren/v2/info")).status);
}

}  // namespace
}  // namespace tidewren::http::server
