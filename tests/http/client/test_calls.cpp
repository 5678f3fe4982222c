// The protocol calls against real servers on loopback, inside the test's own network
// namespace: this system's HTTPS server with a scripted service behind it (pinning,
// client certificates, addresses, the whole sending flow, cancellation, connection
// reuse), and a canned plain-HTTP server that answers whatever a case needs and records
// what arrives.

#include "core/http/client/mod.hpp"
#include "core/runtime/strand.hpp"
#include "core/http/client/v2.hpp"
#include "core/http/server/mod.hpp"
#include "core/identity/certificate.hpp"
#include "core/json/parser.hpp"
#include "core/model/transfer.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task_group.hpp"
#include "core/util/tls_stream.hpp"
#include "support/eventually.hpp"
#include "support/certificates.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/staged_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace tidewren::http::client {
namespace {

using test::eventually;

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The ports are fixed, so two tests that bind the same one cannot run at the same time in one
// network namespace. The servers set reuse_address, because connections of the test before may
// still linger on the port when the next one binds it.
constexpr std::uint16_t server_port = 53318;
constexpr std::uint16_t canned_port = 53319;
constexpr std::uint16_t canned_tls_port = 53320;
// A test listens on this port without ever accepting, so that a connection succeeds but its data
// is not read.
constexpr std::uint16_t unread_port = 53322;
// No test binds this port: a connection to it has to be refused, which CancelNeedsOnlyAnAnswer
// relies on.
constexpr std::uint16_t closed_port = 53327;

// Runs `task` on `runtime` and waits for it; nothing when it has not ended after a
// generous while (a hang fails the test instead of stalling it).
template <class T>
std::optional<T> finish(runtime::Runtime& runtime, asio::awaitable<T> task) {
    // The completion handler shares the promise with this function. After a timeout the function
    // returns while the task may still run, and the handler must then still have a promise to set.
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    // The task runs on a strand of its own on the runtime's threads while the calling thread
    // blocks below. Call this from a test thread, not from a coroutine on the same runtime, which
    // would hold up a thread the task may need.
    asio::co_spawn(tidewren::runtime::task_strand(runtime.executor()), std::move(task), [done](std::exception_ptr e, T value) {
        if (e)
            done->set_exception(e);
        else
            done->set_value(std::move(value));
    });
    // A timeout does not cancel the task. It goes on running on the runtime, so whatever it refers
    // to has to outlive this call.
    if (future.wait_for(30s) != std::future_status::ready)
        return std::nullopt;
    // An exception that left the task is thrown again here, in the test's own thread, where the
    // test framework reports it as a failure of that test.
    return future.get();
}

// The timer's error comes back as a value that is dropped, so a cancelled wait simply ends the
// pause early instead of throwing.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A file that cannot be opened reads as an empty string. Callers compare the result with the
// expected content, so a missing file shows up as a difference.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The cast to unsigned char matters for bytes above 0x7F: where char is signed they are negative,
// and std::tolower is undefined for negative values other than EOF.
std::string lower_case(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The length is compared first. For a text of 3 bytes and a tail of 5, the subtraction would wrap
// to a huge position and compare would throw std::out_of_range.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// --- This system's server

// Counts the connections its listener accepts.
class CountingSource final : public server::AcceptSource {
public:
    // The count belongs to the caller as well. The accept loops add to it on the runtime's threads
    // while a test reads it on its own, hence the atomic.
    CountingSource(tcp::acceptor acceptor, std::shared_ptr<std::atomic<int>> count)
        : inner_(std::move(acceptor)), count_(std::move(count)) {}

    // The inner result is passed on unchanged, errors included, so the accept loop behaves as it
    // would without the counter. The count goes up once TCP has accepted, before any TLS handshake
    // on the socket, so a connection whose handshake is refused later counts too.
    asio::awaitable<std::tuple<error_code, tcp::socket>> accept() override {
        auto accepted = co_await inner_.accept();
        if (!std::get<0>(accepted))
            ++*count_;
        co_return accepted;
    }
    tcp::endpoint local_endpoint() const override { return inner_.local_endpoint(); }

private:
    server::ListenerSource inner_;
    std::shared_ptr<std::atomic<int>> count_;
};

// Plays the service behind the server: answers transfer requests with `accept`
// (nothing declines) unless told to hold them, and file requests with a path in `dir`;
// records what it sees as short lines.
struct ScriptedService {
    // The PeerCalls fixture sets this before it spawns run(), and without the lock. It must not
    // change once the service is running.
    std::filesystem::path dir;
    // Guards the answers to give and the record of events: tests touch them from their own thread
    // while run() uses them on the runtime.
    std::mutex mutex;
    // Three different answers: no set at all declines the request (the client gets a 403), an
    // empty set accepts none of the files (a 204), and a set of file ids accepts those files and
    // opens a session.
    std::optional<std::set<std::string>> accept;
    bool hold = false;
    // Responders of held requests are kept here unused. As long as they stay, the request is
    // neither answered nor given up by the service.
    std::vector<runtime::OneshotSender<server::AcceptedFiles>> held;
    // One line for each recognised event, in the order of arrival. Several tests compare the whole
    // list, so a new or reworded line changes their expectations.
    std::vector<std::string> seen;

    // Takes effect with the next transfer request that run() handles; an answer already sent stays
    // as it is.
    void set_accept(std::optional<std::set<std::string>> files) {
        std::lock_guard lock(mutex);
        accept = std::move(files);
    }
    // Returns a copy taken under the lock, so that a caller can walk through it while run() goes
    // on adding lines.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // Polls instead of looking once, because an event may be handled on the runtime after the
    // client's call has already returned. It finds the line anywhere in the record, so a line left
    // by an earlier step of the same test also satisfies it.
    bool saw(const std::string& line) {
        return eventually([&] {
            auto all = events();
            return std::find(all.begin(), all.end(), line) != all.end();
        });
    }

    // A static coroutine that holds shared pointers to the service and the channel: it is spawned
    // detached, and its frame keeps both alive for as long as it waits. It ends when receiving
    // reports an error.
    static asio::awaitable<void> run(std::shared_ptr<ScriptedService> self,
                                     std::shared_ptr<server::ServerEventChannel> events) {
        for (;;) {
            auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            // Taken after the wait for an event and held to the end of this round. The one
            // co_await below it asks for the coroutine's own executor, which does not suspend, so
            // the lock is not carried across a suspension.
            std::lock_guard lock(self->mutex);
            if (auto* r = std::get_if<server::Register>(&event)) {
                self->seen.push_back("register " + r->info.alias + " from " + r->address.text());
            } else if (auto* t = std::get_if<server::TransferRequest>(&event)) {
                self->seen.push_back("transfer " + std::to_string(t->files.size()));
                // A held request is still recorded first. A test can therefore wait for its
                // "transfer" line and know that the client is now waiting for a decision.
                if (self->hold)
                    self->held.push_back(std::move(t->responder));
                else
                    t->responder.send(self->accept);
            } else if (auto* f = std::get_if<server::FileRequest>(&event)) {
                self->seen.push_back("file " + f->file_id);
                // The file is stored under the name the sender offered, directly in `dir`, where
                // the tests read it back and compare it.
                f->responder.send(test::staged_target(co_await asio::this_coro::executor, self->dir / f->file.file_name));
            } else if (auto* e = std::get_if<server::SessionEnded>(&event)) {
                // "finished" says that the session was not cancelled, not that its files arrived:
                // CancellationWhileTheBodyStreams expects it after an upload that was cut short.
                self->seen.push_back(std::string("ended ") + (e->cancelled ? "cancelled" : "finished"));
            } else if (std::holds_alternative<server::RequestClosed>(event)) {
                self->seen.push_back("closed");
            } else if (std::holds_alternative<server::PeerCancelled>(event)) {
                self->seen.push_back("peer cancelled");
            }
        }
    }
};

// Runs the real server and the client under test in one process on one runtime. A test calls
// start() first, then builds clients with make_client() and drives them through the helpers, which
// turn a hang into a failed expectation. The order of the members matters: those declared after
// the runtime are destroyed before it, so TearDown has to end the accept loops while the sources
// and the identity they use still exist.
class PeerCalls : public ::testing::Test {
protected:
    // Declared first, so that it is in place before the runtime starts and is destroyed after the
    // runtime is gone.
    test::LogCapture logs;
    runtime::Runtime rt;
    // Both sides have a certificate of their own, so a fingerprint found in a result or a log line
    // tells which side it came from.
    test::TestCertificate server_certificate = test::make_valid_certificate();
    test::TestCertificate client_certificate = test::make_valid_certificate();
    std::filesystem::path dir = test::make_temp_dir("tw-client");
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
    runtime::CancellationToken stop;
    // Adds up the connections of both listeners, IPv4 and IPv6.
    std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
    // Held by pointer because each accept loop keeps working with its source by reference. Adding
    // the second source may move the vector's elements, but not the objects they point to.
    std::vector<std::unique_ptr<CountingSource>> sources;
    std::vector<std::future<void>> loops;
    // Read by the accept loops for as long as they run.
    std::optional<server::TlsIdentity> identity;
    bool tls = true;

    // Serves on 127.0.0.1 and [::] (every IPv6 address, link-local ones included).
    void start(bool with_tls = true, const test::TestCertificate* certificate = nullptr) {
        // target() reads this to choose the protocol, so start() has to run before a test builds a
        // target.
        tls = with_tls;
        // A certificate given by the test replaces the default one both in the TLS identity and in
        // the announced device info, so that the fingerprint the server claims and the one it
        // presents agree.
        const auto& presented = certificate ? *certificate : server_certificate;
        server::AppState state;
        state.device_info = std::make_shared<server::SharedDeviceInfo>(
            server::DeviceInfo{"Desk", "2.2", presented.fingerprint, "Linux", model::DeviceType::desktop});
        auto events = std::make_shared<server::ServerEventChannel>(rt.executor(), server::server_event_capacity);
        state.receive = std::make_shared<server::ReceiveContext>();
        state.receive->events = events;
        state.receive->file_pool = &rt.file_pool();
        service->dir = dir;
        asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), ScriptedService::run(service, events), asio::detached);

        // Stays empty for plain HTTP. The same accept loop is used for both cases and is handed
        // the optional as it is.
        if (with_tls)
            identity = server::TlsIdentity{presented.certificate_pem, presented.private_key_pem};
        for (const auto& address : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::")}) {
            tcp::acceptor acceptor(rt.executor());
            const tcp::endpoint endpoint(address, server_port);
            acceptor.open(endpoint.protocol());
            // Without this option a socket bound to [::] would by Linux's default take IPv4 on the
            // port as well and collide with the listener on 127.0.0.1. It has to be set before
            // bind().
            if (address.is_v6())
                acceptor.set_option(asio::ip::v6_only(true));
            acceptor.set_option(tcp::acceptor::reuse_address(true));
            acceptor.bind(endpoint);
            // From here on the kernel completes connections and queues them. A client may
            // therefore connect as soon as start() returns, even if the accept loop has not run
            // yet.
            acceptor.listen();
            sources.push_back(std::make_unique<CountingSource>(std::move(acceptor), accepted));
            // Lets TearDown wait for the end of this loop. The handler ignores how the loop ended,
            // so an exception in it still counts as an end.
            auto done = std::make_shared<std::promise<void>>();
            loops.push_back(done->get_future());
            asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), server::accept_loop(*sources.back(), identity, state, stop),
                           [done](std::exception_ptr, auto) { done->set_value(); });
        }
    }

    // The order is fixed: cancel, wait for the loops, then remove the directory. A loop that
    // outlived this function would go on using `identity` and its source while the fixture
    // destroys them.
    void TearDown() override {
        stop.cancel();
        for (auto& loop : loops)
            EXPECT_EQ(std::future_status::ready, loop.wait_for(10s));
        std::filesystem::remove_all(dir);
    }

    identity::Identity own_identity(const test::TestCertificate& certificate) const {
        identity::Identity identity;
        identity.alias = "Laptop";
        identity.certificate_pem = certificate.certificate_pem;
        identity.private_key_pem = certificate.private_key_pem;
        identity.fingerprint = certificate.fingerprint;
        return identity;
    }

    // `expected` is the pinned fingerprint of the server, and std::nullopt pins nothing. The
    // function returns a value, so it cannot use ASSERT; it throws instead, which the test
    // framework reports as a failure of the running test.
    PeerClient make_client(std::optional<std::string> expected, const test::TestCertificate* certificate = nullptr) {
        auto client = PeerClient::create(rt.executor(), own_identity(certificate ? *certificate : client_certificate),
                                         std::move(expected));
        if (!client)
            throw std::runtime_error(client.error().message());
        return std::move(*client);
    }

    // An IPv6 host is written without brackets, with its scope after a percent sign where it needs
    // one, as in "fe80::1%1".
    v2::CallTarget target(std::string host = "127.0.0.1") const {
        return v2::CallTarget{tls ? model::ProtocolType::https : model::ProtocolType::http, std::move(host),
                              server_port};
    }

    // The announced fingerprint is that of `client_certificate`, even when the call is made by a
    // client that was built with another certificate.
    model::RegisterDtoV2 registration() const {
        return model::RegisterDtoV2{"Laptop", "2.2", "Linux", model::DeviceType::desktop, client_certificate.fingerprint,
                                    53318, model::ProtocolType::https, false};
    }

    // File ids are the positions in the list: offer({{"a", 1}, {"b", 2}}) gives the ids "0" and
    // "1". The sets passed to set_accept() and the lookups in the answer's files use these ids.
    model::PrepareUploadRequestDtoV2 offer(const std::vector<std::pair<std::string, std::uint64_t>>& files) const {
        model::PrepareUploadRequestDtoV2 request;
        request.info = registration();
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto id = std::to_string(i);
            request.files[id] = model::FileDto{id, files[i].first, files[i].second, "application/octet-stream", {}, {}, {}};
        }
        return request;
    }

    // On a hang the result is an ordinary error that names the test's wait. The caller's own
    // assertion then fails with a readable text instead of reading an empty optional.
    ClientResult<v2::RegisterResult> register_with(PeerClient client, v2::CallTarget to) {
        auto result = finish(rt, v2::register_device(std::move(client), std::move(to), registration()));
        EXPECT_TRUE(result.has_value()) << "register did not end";
        return result ? std::move(*result) : ClientResult<v2::RegisterResult>(ClientError::Other{{Errc::no_answer, "the test's wait"}});
    }

    ClientResult<std::optional<model::PrepareUploadResponseDtoV2>> prepare(
        PeerClient client, model::PrepareUploadRequestDtoV2 request, std::optional<std::string> peer_key = std::nullopt,
        runtime::CancellationToken cancel = {}) {
        // The std::nullopt between the request and the peer key is the PIN: the calls made through
        // this helper send none. The default token is one that nobody cancels.
        auto result = finish(rt, v2::prepare_upload(std::move(client), target(), std::move(request), std::nullopt,
                                                    std::move(peer_key), std::move(cancel)));
        EXPECT_TRUE(result.has_value()) << "prepare-upload did not end";
        return result ? std::move(*result)
                      : ClientResult<std::optional<model::PrepareUploadResponseDtoV2>>(ClientError::Other{{Errc::no_answer, "the test's wait"}});
    }

    ClientResult<void> cancel_session(PeerClient client, std::string session_id, v2::CallTarget to) {
        auto result = finish(rt, v2::cancel(std::move(client), std::move(to), std::move(session_id)));
        EXPECT_TRUE(result.has_value()) << "cancel did not end";
        return result ? *result : ClientResult<void>(ClientError::Other{{Errc::no_answer, "the test's wait"}});
    }
};

// Pinning compares the text exactly: the right fingerprint in lower case is refused just like that
// of another device. With nothing pinned, any certificate that is valid in time is taken, and the
// result still carries its fingerprint and key.
TEST_F(PeerCalls, ThePinnedFingerprintDecidesTheHandshake) {
    start();
    const auto other = test::make_valid_certificate();
    // The same words are expected twice, at the end of the client's error and in the verifier's
    // warning, so they are built in one place.
    const auto mismatch = [&](const std::string& expected) {
        return "server certificate fingerprint mismatch: expected " + expected + ", got " +
               server_certificate.fingerprint;
    };
    struct Case {
        std::string name;
        std::optional<std::string> expected;
        std::string refusal;  // empty: the call works
    };
    const std::vector<Case> cases{
        {"pinned", server_certificate.fingerprint, ""},
        {"nothing pinned", std::nullopt, ""},
        {"another device", other.fingerprint, mismatch(other.fingerprint)},
        {"lower case", lower_case(server_certificate.fingerprint), mismatch(lower_case(server_certificate.fingerprint))},
    };
    const auto key = identity::public_key_pem(server_certificate.certificate_der).value();
    int registered = 0;
    for (const auto& c : cases) {
        // A new client for each case: one that still had an open connection from the case before
        // could reuse it, and there would be no handshake for the pin to decide.
        auto result = register_with(make_client(c.expected), target());
        if (c.refusal.empty()) {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            ++registered;
            EXPECT_EQ("Desk", result->info.alias);
            // The fingerprint inside `info` is what the peer says about itself. The one beside it
            // is taken from the connection's certificate and is the one to rely on. Here the
            // server tells the truth, so both are equal.
            EXPECT_EQ(server_certificate.fingerprint, result->info.fingerprint);
            EXPECT_EQ(server_certificate.fingerprint, result->fingerprint);
            EXPECT_EQ(key, result->peer_key);
        } else {
            ASSERT_FALSE(result) << c.name;
            ASSERT_TRUE(result.error().is<ClientError::Transport>()) << c.name << ": " << result.error();
            const auto text = result.error().text();
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the text begins with this prefix. The tests below use the same idiom.
            EXPECT_EQ(0u, text.rfind("TLS handshake failed: ", 0)) << text;
            // Only the beginning and the end of the message are fixed. What the TLS library puts
            // between them is left open.
            EXPECT_TRUE(ends_with(text, ": " + c.refusal)) << text;
            EXPECT_TRUE(logs.contains("WARN", "tidewren::http::client::server_cert_verifier", c.refusal)) << c.name;
        }
    }
    // A refused handshake carries no request: only the accepted calls registered.
    ASSERT_TRUE(eventually([&] { return service->events().size() >= 2u; }));
    // Two of the four cases succeed, so two equal lines are expected. A request that slipped
    // through a refused handshake would add a third.
    EXPECT_EQ(std::vector<std::string>(registered, "register Laptop from 127.0.0.1"), service->events());
}

// The certificate was valid from 48 to 24 hours ago. The loop tries it unpinned and pinned to its
// own fingerprint: a matching pin does not make up for an expired certificate.
TEST_F(PeerCalls, AnExpiredServerCertificateIsRefusedEvenWhenPinned) {
    const auto now = std::chrono::system_clock::now();
    const auto expired = test::make_certificate(now - 48h, now - 24h);
    start(true, &expired);
    for (const auto& expected : {std::optional<std::string>(), std::optional<std::string>(expired.fingerprint)}) {
        auto result = register_with(make_client(expected), target());
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().is<ClientError::Transport>()) << result.error();
        EXPECT_TRUE(ends_with(result.error().text(), ": server certificate is not valid: Time validity error"))
            << result.error();
    }
    // Two calls, two warnings: a refused handshake is not tried again behind the caller's back.
    EXPECT_EQ(2u, logs.count_prefix("WARN tidewren::http::client::server_cert_verifier: server certificate is not "
                                    "valid: Time validity error"));
}

TEST_F(PeerCalls, AServerRefusingTheClientCertificateFailsTheCallWithoutHanging) {
    start();
    const auto now = std::chrono::system_clock::now();
    const auto expired = test::make_certificate(now - 48h, now - 24h);
    // Under TLS 1.3 this side's handshake completes; the refusal comes with the first read.
    auto result = register_with(make_client(server_certificate.fingerprint, &expired), target());
    ASSERT_FALSE(result);
    // Only the kind of error is checked. Its wording depends on how the refusal reaches this side,
    // which is not fixed here.
    EXPECT_TRUE(result.error().is<ClientError::Transport>()) << result.error();
    // The server logs on the runtime's threads, perhaps after the client's call has already
    // failed, so the test polls for the line.
    EXPECT_TRUE(eventually([&] {
        return logs.count_prefix("WARN tidewren::http::server::common::client_cert_verifier: Client certificate "
                                 "verification failed: Time validity error") > 0;
    }));
    // The refusal came before any request was handed to the service, which therefore has nothing
    // on record.
    EXPECT_TRUE(service->events().empty());
}

TEST_F(PeerCalls, ReachesThePeerOnEveryKindOfAddress) {
    // A link-local address on loopback stands in for a peer on the local link.
    const auto added = test::run_command("ip addr replace fe80::1/64 dev lo 2>&1");
    // "replace" succeeds whether or not the address is already there, so the test can be repeated
    // within one namespace.
    ASSERT_EQ(0, added.status) << added.output;
    // The scope in the address is the interface's index as a number: with an index of 1 the host
    // becomes "fe80::1%1". Without a scope the kernel could not tell which link the address
    // belongs to.
    const auto lo = std::to_string(if_nametoindex("lo"));
    start();
    // One client serves all three hosts. Since the server records a different source address for
    // each call, a connection reused for the wrong host would show in the list below.
    const auto client = make_client(server_certificate.fingerprint);
    for (const auto& host : std::vector<std::string>{"127.0.0.1", "::1", "fe80::1%" + lo}) {
        auto result = register_with(client, target(host));
        ASSERT_TRUE(result) << host << ": " << result.error();
        EXPECT_EQ(server_certificate.fingerprint, result->fingerprint) << host;
    }
    // The server saw each call come from the address it was made to, scope included.
    ASSERT_TRUE(service->saw("register Laptop from fe80::1%" + lo));
    EXPECT_EQ((std::vector<std::string>{"register Laptop from 127.0.0.1", "register Laptop from ::1",
                                        "register Laptop from fe80::1%" + lo}),
              service->events());
}

// Without TLS there is no certificate, so there is neither a key nor a fingerprint of the
// connection, while the peer's own description still arrives.
TEST_F(PeerCalls, PlainHttpHasNoPeerKey) {
    start(false);
    auto result = register_with(make_client(std::nullopt), target());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ("Desk", result->info.alias);
    EXPECT_EQ(std::nullopt, result->peer_key);
    EXPECT_EQ(std::nullopt, result->fingerprint);
}

// The whole flow in the order a sender uses it: register, prepare-upload, one upload per file,
// then a late cancel. The key learned at registration is passed to the calls in between, which
// must accept it because the peer stays the same.
TEST_F(PeerCalls, SendsFilesStreamedOverOneConnection) {
    start();
    // A few MiB that are not one repeated byte, and a small second file.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    // Within a block of 4096 bytes the values repeat every 256, and each block is shifted by one:
    // byte 0 is 0, byte 1 is 131, byte 256 is 0 again and byte 4096 is 1. A block written in its
    // neighbour's place therefore changes the content.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    const std::string small = "hello";
    const auto source_dir = test::make_temp_dir("tw-client-source");
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete before anything reads it.
    std::ofstream(source_dir / "big.bin", std::ios::binary) << big;
    std::ofstream(source_dir / "small.txt", std::ios::binary) << small;
    service->set_accept(std::set<std::string>{"0", "1"});

    const auto client = make_client(server_certificate.fingerprint);
    auto registered = register_with(client, target());
    ASSERT_TRUE(registered) << registered.error();
    const auto peer_key = registered->peer_key;

    auto session = prepare(client, offer({{"big.bin", big.size()}, {"small.txt", small.size()}}), peer_key);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->has_value());
    // The first star opens the result, the second the optional inside it, which is empty when the
    // peer accepted nothing.
    const auto& answer = **session;
    ASSERT_EQ(2u, answer.files.size());

    struct Sent {
        std::uint64_t bytes = 0;
        std::size_t chunks = 0;
    };
    for (const auto& [id, name, size] :
         {std::tuple{"0", "big.bin", big.size()}, std::tuple{"1", "small.txt", small.size()}}) {
        // Plain counters are enough although the observer runs on the runtime: the test reads them
        // only after finish() has taken the call's result, which orders the two threads.
        auto sent = std::make_shared<Sent>();
        auto observe = [sent](const model::Chunk& chunk) {
            sent->bytes += chunk.size();
            ++sent->chunks;
        };
        auto content = model::into_stream(model::FilePath{(source_dir / name).string()}, runtime::TaskGroup("file readers"), rt.executor(), rt.file_pool());
        auto uploaded = finish(rt, v2::upload(client, target(), answer.session_id, id, answer.files.at(id),
                                              std::move(content), peer_key, runtime::CancellationToken(), observe));
        // The outer optional is empty when the call hung; the result inside it tells whether the
        // upload worked. They are checked separately, so that a hang is not mistaken for a
        // refusal.
        ASSERT_TRUE(uploaded.has_value());
        ASSERT_TRUE(*uploaded) << name << ": " << uploaded->error();
        EXPECT_EQ(size, sent->bytes) << name;
        // The small file may go out as one chunk. Only a file larger than one read's reserve has
        // to arrive at the observer in several.
        if (size > model::file_read_reserve) {
            EXPECT_LT(1u, sent->chunks) << name;  // streamed, not sent in one piece
        }
    }
    EXPECT_EQ(big, read_file(dir / "big.bin"));
    EXPECT_EQ(small, read_file(dir / "small.txt"));
    // The end of the session may be recorded after the last upload has returned. Once this line is
    // there, the whole list can be compared.
    ASSERT_TRUE(service->saw("ended finished"));
    EXPECT_EQ((std::vector<std::string>{"register Laptop from 127.0.0.1", "transfer 2", "file 0", "file 1",
                                        "ended finished"}),
              service->events());

    // The session is over; a cancel for it still succeeds.
    auto cancelled = cancel_session(client, answer.session_id, target());
    EXPECT_TRUE(cancelled) << cancelled.error();
    // Register, prepare-upload, two uploads and cancel shared one connection.
    EXPECT_EQ(1, accepted->load());
    std::filesystem::remove_all(source_dir);
}

// One client goes through the four possible answers: nothing accepted, declined, accepted and
// busy. The order matters, since the busy answer needs the session that was accepted just before
// it.
TEST_F(PeerCalls, PrepareUploadOutcomes) {
    start();
    const auto client = make_client(server_certificate.fingerprint);
    const auto request = offer({{"a.txt", 1}});

    // Nothing accepted: 204, no session, not an error.
    service->set_accept(std::set<std::string>{});
    auto nothing = prepare(client, request);
    ASSERT_TRUE(nothing) << nothing.error();
    // An empty optional inside a successful result is how "nothing to send" reaches the caller, as
    // opposed to an error.
    EXPECT_FALSE(nothing->has_value());

    // Declined.
    service->set_accept(std::nullopt);
    auto declined = prepare(client, request);
    ASSERT_FALSE(declined);
    // The text of a status error is the number, a semicolon and the peer's message as Some("..."),
    // or None when there was no message.
    EXPECT_EQ(R"(403;Some("Rejected"))", declined.error().text());

    // Accepted; a second request while that session is active finds the peer busy.
    service->set_accept(std::set<std::string>{"0"});
    auto accepted_session = prepare(client, request);
    ASSERT_TRUE(accepted_session) << accepted_session.error();
    ASSERT_TRUE(accepted_session->has_value());
    auto busy = prepare(client, request);
    ASSERT_FALSE(busy);
    const auto error = busy.error();
    // The error's parts can also be read one by one: get() gives a pointer to the wanted variant,
    // or null when the error is of another kind.
    const auto* status = error.get<ClientError::StatusCode>();
    ASSERT_NE(nullptr, status) << error;
    EXPECT_EQ((StatusCodeError{409, "Blocked by another session"}), status->error);

    // Cancelled by this side, the session is gone and the peer free again.
    auto cancelled = cancel_session(client, (*accepted_session)->session_id, target());
    ASSERT_TRUE(cancelled) << cancelled.error();
    // Shows that the peer itself ended the session as cancelled, before the next request asks
    // whether it is free.
    ASSERT_TRUE(service->saw("ended cancelled"));
    auto again = prepare(client, request);
    EXPECT_TRUE(again) << again.error();
}

TEST_F(PeerCalls, AKnownPeerKeyMustMatch) {
    start();
    // A well-formed key of some other certificate: the comparison has to fail because the keys
    // differ, not because the text cannot be read.
    const auto other_key = identity::public_key_pem(test::make_valid_certificate().certificate_der).value();
    const auto client = make_client(server_certificate.fingerprint);
    service->set_accept(std::set<std::string>{"0"});
    // No key is given here, so the session opens normally and the mismatch is left to the upload.
    auto session = prepare(client, offer({{"a.txt", 3}}));
    ASSERT_TRUE(session && session->has_value());

    // The peer takes the file and answers 200; the call fails all the same.
    auto [sink, stream] = model::make_content_channel();
    // The lambda captures nothing and takes the sink as a parameter. A coroutine's frame keeps its
    // parameters, but the captures stay in the lambda object, which may be gone while the detached
    // coroutine still runs. The other feeders below follow the same rule.
    auto feed = [](model::ContentSink sink) -> asio::awaitable<void> {
        co_await sink.send(model::Chunk(std::string("abc")));
        co_await sink.finish();
    };
    asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), feed(std::move(sink)), asio::detached);
    auto uploaded = finish(rt, v2::upload(client, target(), (*session)->session_id, "0", (*session)->files.at("0"),
                                          std::move(stream), other_key, runtime::CancellationToken()));
    ASSERT_TRUE(uploaded.has_value());
    ASSERT_FALSE(*uploaded);
    ASSERT_TRUE(uploaded->error().is<ClientError::Other>()) << uploaded->error();
    EXPECT_EQ("Public key mismatch", uploaded->error().text());
    // The peer knows nothing of the mismatch: it has stored the file and closed its session. A
    // failed result therefore does not mean that nothing arrived.
    ASSERT_TRUE(service->saw("ended finished"));
    EXPECT_EQ("abc", read_file(dir / "a.txt"));

    // Prepare-upload checks the key before it looks at the status.
    auto prepared = prepare(client, offer({{"a.txt", 3}}), other_key);
    // The session before has ended and the service still accepts file "0", so the peer itself has
    // no reason to refuse. The failure comes from the key alone.
    ASSERT_FALSE(prepared);
    ASSERT_TRUE(prepared.error().is<ClientError::Other>()) << prepared.error();
    EXPECT_EQ("Public key mismatch", prepared.error().text());
}

TEST_F(PeerCalls, AnUploadRefusedBeforeItsBodyIsReadStillGetsItsAnswer) {
    start();
    const auto client = make_client(server_certificate.fingerprint);
    service->set_accept(std::set<std::string>{"0"});
    // Must stay large enough for the refusal to arrive while the body is still being sent; a small
    // body would be gone before the peer answers. With pieces of 64 KiB the feeder has 128 of them
    // to send.
    constexpr std::size_t size = 8 * 1024 * 1024;
    auto session = prepare(client, offer({{"a.bin", size}}));
    ASSERT_TRUE(session && session->has_value());

    // The peer answers a wrong token at once and closes the connection while this side
    // is still sending megabytes it will never read.
    auto [sink, content] = model::make_content_channel();
    auto feed = [](model::ContentSink sink) -> asio::awaitable<void> {
        constexpr std::size_t piece = 64 * 1024;
        // send() returning false means that the other end takes no more. The feeder then stops
        // without finish(), which would mark the content as complete.
        for (std::size_t sent = 0; sent < size; sent += piece)
            if (!co_await sink.send(model::Chunk(std::string(piece, 'x'))))
                co_return;
        co_await sink.finish();
    };
    asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), feed(std::move(sink)), asio::detached);
    auto uploaded = finish(rt, v2::upload(client, target(), (*session)->session_id, "0", "not-the-token",
                                          std::move(content), std::nullopt, runtime::CancellationToken()));
    ASSERT_TRUE(uploaded.has_value());
    ASSERT_FALSE(*uploaded);
    // The peer's own refusal has to win over the write error that the closed connection may cause
    // on this side.
    EXPECT_EQ(R"(403;Some("Invalid token or IP address"))", uploaded->error().text());
}

TEST_F(PeerCalls, CancellationEndsTheCallAtOnce) {
    start();
    const auto client = make_client(server_certificate.fingerprint);

    // While the peer's user decides.
    {
        // The lock is needed because run() reads the flag on the runtime's threads.
        std::lock_guard lock(service->mutex);
        service->hold = true;
    }
    runtime::CancellationToken token;
    // prepare() blocks until the call ends, so it runs on a second thread while this one waits for
    // the right moment and fires the token.
    auto waiting = std::async(std::launch::async, [&] { return prepare(client, offer({{"a.txt", 1}}), {}, token); });
    // Waiting for this line makes sure that the cancel meets a request the peer is already
    // holding, not one that has yet to be sent.
    ASSERT_TRUE(service->saw("transfer 1"));
    token.cancel();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(30s));
    auto outcome = waiting.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<ClientError::Cancelled>()) << outcome.error();
    EXPECT_EQ("Upload cancelled", outcome.error().text());
    // The connection was dropped: the peer sees its request go away.
    EXPECT_TRUE(service->saw("closed"));

    // A token that has already fired: nothing is sent.
    const auto before = accepted->load();
    auto late = prepare(client, offer({{"a.txt", 1}}), {}, token);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is<ClientError::Cancelled>());
    // The cancelled call gave up its connection, so a call that sent anything now would have to
    // open a new one and raise the count.
    EXPECT_EQ(before, accepted->load());
}

TEST_F(PeerCalls, CancellationWhileTheBodyStreams) {
    start();
    const auto client = make_client(server_certificate.fingerprint);
    service->set_accept(std::set<std::string>{"0"});
    // The offer promises 1000 bytes and the feeder delivers 10, so the upload cannot complete by
    // itself.
    auto session = prepare(client, offer({{"a.bin", 1000}}));
    ASSERT_TRUE(session && session->has_value());
    const auto& answer = **session;

    // The content arrives slowly: one chunk, then nothing; the token fires as soon as
    // the first chunk is taken for sending.
    auto [sink, content] = model::make_content_channel();
    runtime::CancellationToken token;
    auto chunks = std::make_shared<std::atomic<int>>(0);
    // The observer holds a copy of the token. Copies share one state, so cancelling here is seen
    // by the call that was given the token. It fires from inside the call's own progress report.
    auto observe = [token, chunks](const model::Chunk&) {
        ++*chunks;
        token.cancel();
    };
    // The pause is longer than the 30 seconds finish() waits. If the cancel did not end the call,
    // the test would report a hang and not pass by luck.
    auto feed = [](model::ContentSink sink) -> asio::awaitable<void> {
        co_await sink.send(model::Chunk(std::string(10, 'x')));
        co_await pause(60s);  // never finishes on its own
    };
    asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), feed(std::move(sink)), asio::detached);
    auto outcome = finish(rt, v2::upload(client, target(), answer.session_id, "0", answer.files.at("0"),
                                         std::move(content), std::nullopt, token, observe));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().is<ClientError::Cancelled>()) << outcome->error();
    // No further chunk may be taken after the token has fired.
    EXPECT_EQ(1, chunks->load());
    // The peer sees the upload end without its body: the file fails, the session ends.
    EXPECT_TRUE(service->saw("ended finished"));
}

// Eight threads call through one client at the same time, then three calls follow one after
// another. Copies of a client share its pool, which is why the count of connections stays the same
// in the second part.
TEST_F(PeerCalls, ConcurrentCallsShareThePool) {
    start();
    const auto client = make_client(server_certificate.fingerprint);
    constexpr int calls = 8;
    std::vector<std::future<std::optional<ClientResult<v2::RegisterResult>>>> running;
    for (int i = 0; i < calls; ++i)
        running.push_back(std::async(std::launch::async, [&] {
            // The client is passed by value, so each call works on a copy of its own.
            return finish(rt, v2::register_device(client, target(), registration()));
        }));
    for (auto& call : running) {
        auto outcome = call.get();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(*outcome) << outcome->error();
    }
    const int opened = accepted->load();
    // The number may be smaller than eight, because a call that starts late can take a connection
    // that an earlier one has already given back. More than eight would mean that some call opened
    // two.
    EXPECT_LE(opened, calls);
    // Later calls take connections from the pool.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(register_with(client, target()));
    // Calls made one after another find idle connections and must not open new ones.
    EXPECT_EQ(opened, accepted->load());
    // Eight and three calls make eleven registrations on the service's side. A request sent twice
    // would push the count past eleven.
    ASSERT_TRUE(eventually([&] { return service->events().size() == calls + 3u; }));
}

TEST_F(PeerCalls, CancelNeedsOnlyAnAnswer) {
    start();
    const auto client = make_client(server_certificate.fingerprint);
    // The session does not exist, and the call still succeeds: for a cancel, any answer from the
    // peer will do.
    auto unknown = cancel_session(client, "no-such-session", target());
    EXPECT_TRUE(unknown) << unknown.error();

    // Here no answer can come, since nothing listens on the port, and that is the case in which a
    // cancel fails.
    auto unreachable = cancel_session(client, "s", v2::CallTarget{model::ProtocolType::https, "127.0.0.1", closed_port});
    ASSERT_FALSE(unreachable);
    ASSERT_TRUE(unreachable.error().is<ClientError::Transport>()) << unreachable.error();
    EXPECT_EQ("connection failed: Connection refused", unreachable.error().text());
}

// --- A canned server

// One answer of the canned server: the raw bytes written after reading a request, and
// whether the connection is closed afterwards. An empty answer closes the connection
// without answering.
struct Canned {
    std::string response;
    // answer() adds no Connection header, so a client is not told in advance that the connection
    // will go away.
    bool close_after = false;
    /// How long the server waits after reading the request before it answers.
    std::chrono::milliseconds delay{0};
};

// A request as the canned server read it, with a chunked body already put together again.
struct Received {
    std::string method;
    std::string target;
    // A header that occurs more than once keeps its last value. Tests look names up with at(),
    // which throws and so fails the test when the header is missing.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// What a TLS handshake showed the canned server.
struct Handshake {
    /// The ALPN protocol list the client offered, as sent.
    std::string alpn_offer;
    /// The fingerprint of the client's certificate, if it presented one.
    std::optional<std::string> client_fingerprint;
    /// The server name the client sent, if any.
    std::optional<std::string> server_name;
};

// A server that answers the requests it reads, in order, with what it is given; over
// plain TCP, or over TLS with `certificate` (asking for, and taking, any client
// certificate, and offering no ALPN protocol).
class CannedServer {
public:
    // Listens before it returns, so a test may connect at once. Answers can be pushed later, as
    // long as they are there before the request they are meant for has been read.
    CannedServer(runtime::Runtime& runtime, std::uint16_t port, const test::TestCertificate* certificate = nullptr)
        : acceptor_(runtime.executor()) {
        if (certificate) {
            tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(certificate->certificate_pem));
            tls_->use_private_key(asio::buffer(certificate->private_key_pem), asio::ssl::context::pem);
            SSL_CTX* context = tls_->native_handle();
            // Makes the server ask for a client certificate. Without the flag that demands one, a
            // client that presents none still gets through, and its handshake is recorded without
            // a fingerprint.
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
            // Returning 1 accepts whatever certificate is presented. The test wants to see what
            // the client sends, not to judge it.
            SSL_CTX_set_cert_verify_callback(context, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
            // The callback gets a plain pointer to the state. The serving coroutine holds a shared
            // pointer to the same state, so it is still there during a handshake.
            SSL_CTX_set_alpn_select_cb(context, &record_alpn, state_.get());
        }
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        asio::co_spawn(tidewren::runtime::task_strand(runtime.executor()), accept_loop(state_, tls_, &acceptor_), asio::detached);
    }
    ~CannedServer() {
        error_code ignored;
        acceptor_.close(ignored);
    }

    // Answers form one queue for all connections: whichever request is read next takes the front
    // one. An empty queue makes the server record the request and close the connection without a
    // reply.
    void push(Canned answer) {
        std::lock_guard lock(state_->mutex);
        state_->answers.push_back(std::move(answer));
    }
    // A request appears here once its body has been read to the end, and before its answer is
    // written. Tests use a growing count as the sign that the peer has everything.
    std::vector<Received> received() const {
        std::lock_guard lock(state_->mutex);
        return state_->received;
    }
    std::vector<Handshake> handshakes() const {
        std::lock_guard lock(state_->mutex);
        return state_->handshakes;
    }
    int connections() const { return state_->connections.load(); }

private:
    // Shared between the server object and its coroutines, because a detached coroutine may still
    // be serving a connection after the object is gone.
    struct State {
        mutable std::mutex mutex;
        std::deque<Canned> answers;
        std::vector<Received> received;
        std::vector<Handshake> handshakes;
        // Written by record_alpn() in the middle of a handshake and collected by serve_tls() after
        // it. There is one place for it, so TLS connections have to be served one at a time.
        std::string alpn_offer;  // of the handshake under way
        std::atomic<int> connections{0};
    };

    // Notes what the client offered and selects nothing, as this system's server does.
    static int record_alpn(SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int length,
                           void* arg) {
        auto* state = static_cast<State*>(arg);
        std::lock_guard lock(state->mutex);
        // The offer is a list of names, each preceded by its length in one byte, and it has no
        // terminating zero, so the length has to be passed along. The callback is not called for a
        // client that offers nothing, and the text then stays empty.
        state->alpn_offer.assign(reinterpret_cast<const char*>(in), length);
        // Tells OpenSSL to go on without choosing a protocol; the handshake succeeds, and the
        // client gets no ALPN answer.
        return SSL_TLSEXT_ERR_NOACK;
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> state, std::shared_ptr<asio::ssl::context> tls,
                                             tcp::acceptor* acceptor) {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            // Counted before the handshake and before any request, so a connection that carries
            // nothing counts as well.
            ++state->connections;
            // One connection at a time: the handshake record is not per connection.
            if (tls)
                co_await serve_tls(state, tls, std::move(socket));
            else
                asio::co_spawn(tidewren::runtime::task_strand(socket.get_executor()), serve(state, std::move(socket)), asio::detached);
        }
    }

    // The accept loop waits for this coroutine, so the next TLS connection is taken only when the
    // current one has ended. A client that opened a second connection while keeping the first
    // would wait in the kernel's queue.
    static asio::awaitable<void> serve_tls(std::shared_ptr<State> state, std::shared_ptr<asio::ssl::context> tls,
                                           tcp::socket socket) {
        util::TlsStream stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        // A handshake that failed leaves no entry, so handshakes() lists completed ones.
        if (ec)
            co_return;
        Handshake seen;
        // The get0 form lends the certificate without raising its reference count, so it must not
        // be freed here. It is null when the client presented none.
        if (X509* certificate = SSL_get0_peer_certificate(stream.native_handle())) {
            // i2d_X509 is called twice: with a null pointer it only returns the length, then it
            // writes into the buffer. It moves the pointer it is given past the written bytes,
            // hence the separate `out`.
            std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509(certificate, nullptr)));
            unsigned char* out = der.data();
            i2d_X509(certificate, &out);
            seen.client_fingerprint = identity::compute_fingerprint(der);
        }
        if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
            seen.server_name = name;
        {
            std::lock_guard lock(state->mutex);
            // Takes the text out and leaves an empty one behind for the next handshake.
            seen.alpn_offer = std::exchange(state->alpn_offer, {});
            state->handshakes.push_back(std::move(seen));
        }
        co_await serve_on(state, stream);
    }

    template <class Stream>
    static asio::awaitable<void> serve(std::shared_ptr<State> state, Stream stream) {
        // The stream is a parameter by value, so this coroutine's frame owns it for as long as
        // serve_on() works with the reference. Plain connections run detached, each on its own
        // strand, so an idle one does not hold up the others.
        co_await serve_on(state, stream);
    }

    template <class Stream>
    static asio::awaitable<void> serve_on(std::shared_ptr<State> state, Stream& stream) {
        // Lives outside the loop: a read may take in bytes beyond the end of one request, and they
        // belong to the next one on the same connection.
        beast::flat_buffer buffer;
        for (;;) {
            // A Beast parser handles a single message, so each request gets a new one.
            beast::http::request_parser<beast::http::string_body> parser;
            // Lifts Beast's default limit for request bodies, which would otherwise end the larger
            // uploads with a read error.
            parser.body_limit(boost::none);
            auto [read_error, n] = co_await beast::http::async_read(stream, buffer, parser,
                                                                    asio::as_tuple(asio::use_awaitable));
            // This is also the normal end, when the client closes an idle connection.
            if (read_error)
                co_return;
            Canned answer;
            {
                // Held just for the bookkeeping. The block ends before the delay and the write, so
                // a slow answer does not block the test's calls to received() or push().
                std::lock_guard lock(state->mutex);
                const auto& message = parser.get();
                Received got{std::string(message.method_string()), std::string(message.target()), {}, message.body()};
                for (const auto& field : message)
                    got.headers[lower_case(std::string(field.name_string()))] = std::string(field.value());
                state->received.push_back(std::move(got));
                if (state->answers.empty())
                    co_return;
                answer = std::move(state->answers.front());
                state->answers.pop_front();
            }
            // The empty answer has been taken off the queue by now, so it drops one request, and
            // the next one gets the answer behind it.
            if (answer.response.empty())
                co_return;
            if (answer.delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            auto [write_error, written] =
                co_await asio::async_write(stream, asio::buffer(answer.response), asio::as_tuple(asio::use_awaitable));
            // Returning ends the coroutine that owns the stream, which closes the socket.
            // Otherwise the connection stays open and the loop waits for the next request on it.
            if (write_error || answer.close_after)
                co_return;
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<asio::ssl::context> tls_;
    tcp::acceptor acceptor_;
};

// Builds the raw bytes of an answer: answer(200, "OK") gives the status line, "Content-Length: 0"
// and an empty line.
std::string answer(int status, std::string_view reason, std::string body = {}, std::string content_type = {}) {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
    if (!content_type.empty())
        text += "Content-Type: " + content_type + "\r\n";
    // A 204 has no body and must not state a length. The other answers need the length even when
    // it is 0: without it a client would have to read until the connection closes.
    if (status != 204)
        text += fmt::format("Content-Length: {}\r\n", body.size());
    return text + "\r\n" + body;
}

// A fixture for calls over plain HTTP to a canned server. The members depend on their order: the
// server and the client need the runtime, and make_client() reads the certificate, so those two
// are declared before them.
class CannedCalls : public ::testing::Test {
protected:
    runtime::Runtime rt;
    test::TestCertificate certificate = test::make_valid_certificate();
    CannedServer server{rt, canned_port};
    PeerClient client = make_client();
    const v2::CallTarget peer{model::ProtocolType::http, "127.0.0.1", canned_port};

    // Pins nothing and leaves the alias and the fingerprint empty. Over plain HTTP the certificate
    // is not presented to anyone, but the client is still created with one.
    PeerClient make_client() {
        identity::Identity identity;
        identity.certificate_pem = certificate.certificate_pem;
        identity.private_key_pem = certificate.private_key_pem;
        auto client = PeerClient::create(rt.executor(), identity, std::nullopt);
        if (!client)
            throw std::runtime_error(client.error().message());
        return std::move(*client);
    }
};

enum class Call { register_device, prepare_upload, prepare_upload_with_pin, upload, cancel };

// The outcome of one call as text: "ok", "nothing accepted", "session {id}", or the
// error's variant and text. `cancel` is given to prepare-upload and upload.
std::string run_call(runtime::Runtime& rt, PeerClient client, v2::CallTarget peer, Call call,
                     runtime::CancellationToken cancel = {}) {
    const auto error_text = [](const ClientError& e) {
        // Indexed by the position of the alternative held by the error's variant, so the names
        // must stay in the order in which ClientError declares its alternatives.
        const char* names[] = {"StatusCode", "Transport", "Json", "Io", "Other", "Cancelled"};
        return std::string(names[e.value().index()]) + " " + e.text();
    };
    switch (call) {
    case Call::register_device: {
        const model::RegisterDtoV2 info{"Laptop", "2.2", {}, {}, "FP", 53318, model::ProtocolType::http, false};
        auto r = finish(rt, v2::register_device(client, peer, info));
        if (!r)
            return "hung";
        // The brackets hold the fingerprint the peer claims in its answer, so a peer that names
        // none gives "ok Peer []".
        return *r ? "ok " + (*r)->info.alias + " [" + (*r)->info.fingerprint + "]" : error_text(r->error());
    }
    case Call::prepare_upload:
    case Call::prepare_upload_with_pin: {
        model::PrepareUploadRequestDtoV2 request;
        request.info = model::RegisterDtoV2{"Laptop", "2.2", {}, {}, "FP", 53318, model::ProtocolType::http, false};
        std::optional<std::string> pin;
        // The space is deliberate: WhatEachCallSends checks that it is percent-encoded in the
        // query string.
        if (call == Call::prepare_upload_with_pin)
            pin = "12 34";
        auto r = finish(rt, v2::prepare_upload(client, peer, request, pin, std::nullopt, cancel));
        if (!r)
            return "hung";
        // There are three layers here: `r` is empty on a hang, `*r` is the call's result, and
        // `**r` is the session, which may be missing even when the call succeeded.
        if (!*r)
            return error_text(r->error());
        return **r ? "session " + (**r)->session_id : "nothing accepted";
    }
    case Call::upload: {
        // Sends seven bytes as two chunks, "abc" and "defg". A body that reads "abcdefg" at the
        // server shows that the chunk boundaries leave no trace in the content.
        auto [sink, content] = model::make_content_channel();
        auto feed = [](model::ContentSink sink) -> asio::awaitable<void> {
            co_await sink.send(model::Chunk(std::string("abc")));
            co_await sink.send(model::Chunk(std::string("defg")));
            co_await sink.finish();
        };
        asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), feed(std::move(sink)), asio::detached);
        auto r = finish(rt, v2::upload(client, peer, "S", "F", "T", std::move(content), std::nullopt, cancel));
        if (!r)
            return "hung";
        return *r ? "ok" : error_text(r->error());
    }
    // The `cancel` token is not used here: this case is the protocol call of that name, which
    // takes none.
    case Call::cancel: {
        auto r = finish(rt, v2::cancel(client, peer, "S"));
        if (!r)
            return "hung";
        return *r ? "ok" : error_text(r->error());
    }
    }
    return "?";
}

TEST_F(CannedCalls, StatusRulesAndBodies) {
    const std::string json = "application/json";
    const std::string session = R"({"sessionId":"s1","files":{"0":"t0"}})";
    struct Case {
        Call call;
        std::string response;
        std::string outcome;
    };
    // Each call has its own rule for success. Register and upload want a 200 (a 201 and a 204 are
    // errors), prepare-upload takes a 200 or a 202 with a session and a 204 as "nothing accepted",
    // and cancel succeeds whatever the status is. Unknown fields in an answer are skipped, while a
    // missing required one is an error. The bytes \xe9 and \xe0 of the Latin-1 answer must come
    // out as UTF-8.
    const std::vector<Case> cases{
        {Call::register_device, answer(200, "OK", R"({"alias":"Peer","version":"2.2","x":[{}]})", json), "ok Peer []"},
        {Call::register_device, answer(201, "Created"), "StatusCode 201;None"},
        {Call::register_device, answer(200, "OK", R"({"version":"2.2"})", json), "Json missing field `alias`"},
        {Call::register_device, answer(200, "OK", R"({"alias":)", json), "Json "},
        {Call::prepare_upload, answer(204, "No Content"), "nothing accepted"},
        {Call::prepare_upload, answer(200, "OK", session, json), "session s1"},
        {Call::prepare_upload, answer(202, "Accepted", session, json), "session s1"},
        {Call::prepare_upload, answer(200, "OK", R"({"sessionId":"s1"})", json), "Json missing field `files`"},
        {Call::prepare_upload, answer(409, "Conflict", R"({"message":"Blocked by another session"})", json),
         R"(StatusCode 409;Some("Blocked by another session"))"},
        {Call::prepare_upload, answer(401, "Unauthorized", "PIN required", "text/plain"),
         R"(StatusCode 401;Some("PIN required"))"},
        {Call::prepare_upload, answer(403, "Forbidden", "d\xe9j\xe0 vu", "text/plain; charset=iso-8859-1"),
         R"(StatusCode 403;Some("déjà vu"))"},
        {Call::prepare_upload, answer(500, "Internal Server Error"), "StatusCode 500;None"},
        {Call::upload, answer(200, "OK"), "ok"},
        {Call::upload, answer(204, "No Content"), "StatusCode 204;None"},
        {Call::upload, answer(403, "Forbidden", R"({"message":"Rejected"})", json),
         R"(StatusCode 403;Some("Rejected"))"},
        {Call::cancel, answer(404, "Not Found", "gone", "text/plain"), "ok"},
        {Call::cancel, answer(500, "Internal Server Error"), "ok"},
    };
    for (const auto& c : cases) {
        // Every answer so far was read to its end and kept the connection: one was enough.
        // (Cancel does not wait for a body, so its connection may not come back.)
        if (c.call == Call::cancel) {
            // The cancel cases stand last in the table for this reason. The check also holds
            // before the second one: the first cancel still ran on the one pooled connection, and
            // whether that came back would show only in the call after it.
            EXPECT_EQ(1, server.connections());
        }
        // The answer is queued before the call starts, since a request that finds the queue empty
        // is dropped.
        server.push(Canned{c.response});
        const auto outcome = run_call(rt, client, peer, c.call);
        // Compares the beginning only, which lets the "Json " case leave the parser's own wording
        // open.
        EXPECT_EQ(0u, outcome.rfind(c.outcome, 0)) << c.response << "\n-> " << outcome;
    }
}

// What a peer answers to a register is read only to a small bound: an answer past it
// fails the call, so nothing of it is kept; one within it keeps its texts to their bounds.
// Other calls read answers as large as before.
TEST_F(CannedCalls, ARegisterAnswerIsReadToASmallBound) {
    const std::string json = "application/json";
    // The text around the alias adds 28 bytes. An alias of register_answer_limit - 100 gives a
    // body 72 bytes under the limit, and one of exactly register_answer_limit gives a body 28
    // bytes over it.
    auto with_alias = [&](std::size_t length) {
        return answer(200, "OK", R"({"alias":")" + std::string(length, 'p') + R"(","version":"2.2"})", json);
    };
    server.push(Canned{with_alias(register_answer_limit - 100)});
    // The answer as a whole is within its bound, and the alias inside it is then cut to its own,
    // smaller one.
    EXPECT_EQ("ok " + std::string(model::alias_max_bytes, 'p') + " []",
              run_call(rt, client, peer, Call::register_device));
    // One body just over the limit and one of about 32 MiB must fail in the same way.
    for (const std::size_t length : {register_answer_limit, std::size_t{32} << 20}) {
        server.push(Canned{with_alias(length)});
        EXPECT_EQ(0u, run_call(rt, client, peer, Call::register_device).rfind("Transport ", 0)) << length;
    }
    // An id of 1 MiB in a prepare-upload answer arrives uncut, so the small bound belongs to
    // register and not to the client as a whole.
    const std::string session_id(1 << 20, 's');
    server.push(Canned{answer(200, "OK", R"({"sessionId":")" + session_id + R"(","files":{}})", json)});
    EXPECT_EQ("session " + session_id, run_call(rt, client, peer, Call::prepare_upload));
}

// The call ends at the cancel. An upload whose head says 200 is the peer's: it counts as
// done, whatever becomes of the rest of its answer.
TEST_F(CannedCalls, AnAnswerThatStopsAfterItsHeadEndsWithTheCancel) {
    struct Case {
        Call call;
        std::string response;
        std::string outcome;
    };
    // The heads announce 100 bytes and the bodies stop far short of that, so reading cannot finish
    // by itself. A prepare-upload needs the body for its session and a 403 needs it for its
    // message, so both end as cancelled. An upload's 200 already says everything.
    const std::vector<Case> cases{
        {Call::prepare_upload,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"sessionId\"",
         "Cancelled Upload cancelled"},
        {Call::upload, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", "ok"},
        {Call::upload, "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n{", "Cancelled Upload cancelled"},
    };
    for (const auto& c : cases) {
        server.push(Canned{c.response});
        // The requests of the earlier cases are still on record, so the test waits for the count
        // to grow.
        const auto before = server.received().size();
        runtime::CancellationToken cancel;
        auto outcome = std::async(std::launch::async, [&] { return run_call(rt, client, peer, c.call, cancel); });
        ASSERT_TRUE(eventually([&] { return server.received().size() > before; }));
        std::this_thread::sleep_for(200ms);  // the head arrives; the rest of the body never does
        cancel.cancel();
        // Five seconds is well below the 30 that finish() allows, so the call has to end because
        // of the cancel.
        ASSERT_EQ(std::future_status::ready, outcome.wait_for(5s)) << c.response;
        EXPECT_EQ(c.outcome, outcome.get()) << c.response;
    }
}

// A cancel that comes after the whole file went out, while the peer stores it, does not
// cut off the peer's answer: what the peer answered is the outcome. A peer that does not
// answer is waited for only as long as a stalled upload would be.
TEST_F(CannedCalls, AnUploadSentWholeIsAnsweredPastACancel) {
    struct Case {
        std::string response;
        std::chrono::milliseconds delay;
        std::string outcome;
    };
    // Each upload is given 1500 ms for a stall. Delays of 800 ms stay within that, so the peer's
    // answer decides although the cancel came first. The delay of 20 seconds exceeds it, and the
    // call then ends as cancelled.
    const std::vector<Case> cases{
        {answer(200, "OK"), 800ms, "ok"},
        {answer(403, "Forbidden", R"({"message":"Rejected"})", "application/json"), 800ms,
         R"(StatusCode 403;Some("Rejected"))"},
        {answer(200, "OK"), 20s, "Cancelled Upload cancelled"},
    };
    for (const auto& c : cases) {
        server.push(Canned{c.response, false, c.delay});
        const auto before = server.received().size();
        runtime::CancellationToken cancel;
        auto [sink, content] = model::make_content_channel();
        auto feed = [](model::ContentSink sink) -> asio::awaitable<void> {
            co_await sink.send(model::Chunk(std::string("the whole file")));
            co_await sink.finish();
        };
        asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), feed(std::move(sink)), asio::detached);
        // The stream can only be moved: it is moved into the lambda, and `mutable` lets the lambda
        // move it on into the call. The rest is captured by reference, which holds because the
        // outcome is awaited within the same round of the loop.
        auto outcome = std::async(std::launch::async, [&, content = std::move(content)]() mutable {
            auto r = finish(rt, v2::upload(client, peer, "S", "F", "T", std::move(content), std::nullopt, cancel, {}, 1500ms));
            if (!r)
                return std::string("hung");
            if (*r)
                return std::string("ok");
            const char* names[] = {"StatusCode", "Transport", "Json", "Io", "Other", "Cancelled"};
            return std::string(names[r->error().value().index()]) + " " + r->error().text();
        });
        // The server records a request after reading its last chunk, so from here on the cancel
        // comes too late to stop the sending.
        ASSERT_TRUE(eventually([&] { return server.received().size() > before; }));
        EXPECT_EQ("the whole file", server.received().back().body);
        cancel.cancel();
        // Ten seconds is less than the 20 the last answer is delayed, so that case can pass only
        // if the stall limit ends the wait.
        ASSERT_EQ(std::future_status::ready, outcome.wait_for(10s)) << c.response;
        EXPECT_EQ(c.outcome, outcome.get()) << c.response;
    }
}

TEST_F(CannedCalls, AnUploadToAPeerThatStopsReadingFailsOnceItStalls) {
    // A peer that never takes its connections: the kernel holds what fits, then nothing moves.
    tcp::acceptor unread(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), unread_port));
    auto [sink, content] = model::make_content_channel();
    // Offers content without end. The loop stops when send() reports that the other side has gone,
    // which happens after the upload has failed.
    auto feed = [](model::ContentSink sink) -> asio::awaitable<void> {
        while (co_await sink.send(model::Chunk(std::string(64 * 1024, 'x')))) {
        }
    };
    asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), feed(std::move(sink)), asio::detached);
    auto chunks = std::make_shared<std::atomic<int>>(0);
    auto observe = [chunks](const model::Chunk&) { ++*chunks; };
    // The kernel completes the connection for a listening socket even if the program never accepts
    // it. Connecting therefore works, and the stall comes later, while the body is being sent.
    const v2::CallTarget silent{model::ProtocolType::http, "127.0.0.1", unread_port};
    // The last argument is the stall limit, 300 ms without progress. There is no token that fires
    // and no answer to wait for, so this limit is the one thing that can end the call.
    auto outcome = finish(rt, v2::upload(client, silent, "S", "F", "T", std::move(content), std::nullopt,
                                         runtime::CancellationToken(), observe, 300ms));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    ASSERT_TRUE(outcome->error().is<ClientError::Transport>()) << outcome->error();
    // The stall is reported as a timeout of the sending step, not as a cancel and not as a failed
    // read.
    EXPECT_EQ("sending the request failed: Connection timed out", outcome->error().text());
    EXPECT_LT(1, chunks->load());  // it moved before it stalled
}

// Sets proxy variables for as long as it lives.
class ProxyEnvironment {
public:
    // Environment variables belong to the whole process, so the object must not outlive the test
    // that needs it. Both spellings are set because programs differ in which one they read. A
    // client that followed them would not reach the canned server.
    ProxyEnvironment() {
        for (const char* name : names)
            ::setenv(name, "http://127.0.0.1:9", 1);
    }
    ~ProxyEnvironment() {
        for (const char* name : names)
            ::unsetenv(name);
    }

private:
    static constexpr const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY"};
};

TEST_F(CannedCalls, WhatEachCallSends) {
    // Proxy settings of the environment are not for peers on the local network.
    const ProxyEnvironment proxies;
    // One body serves all five calls: it carries the fields of a register answer and of a
    // prepare-upload answer, and a call skips those it does not know.
    for (int i = 0; i < 5; ++i)
        server.push(Canned{answer(200, "OK", R"({"alias":"P","version":"2.2","sessionId":"s","files":{}})",
                                  "application/json")});
    // The order of this list gives the indexes below: got[0] is the register and got[4] the
    // cancel.
    for (auto call : {Call::register_device, Call::prepare_upload, Call::prepare_upload_with_pin, Call::upload,
                      Call::cancel})
        run_call(rt, client, peer, call);
    const auto got = server.received();
    ASSERT_EQ(5u, got.size());
    const std::string host = "127.0.0.1:" + std::to_string(canned_port);
    for (const auto& r : got) {
        EXPECT_EQ("POST", r.method);
        EXPECT_EQ(host, r.headers.at("host"));
    }
    EXPECT_EQ("/api/tidewren/v2/register", got[0].target);
    EXPECT_EQ("application/json", got[0].headers.at("content-type"));
    // The device model and type are empty in this registration and are left out of the JSON
    // altogether: the fingerprint follows directly after the version.
    EXPECT_EQ(0u, got[0].body.rfind(R"({"alias":"Laptop","version":"2.2","fingerprint":"FP","port":53318)", 0));
    // Without a PIN there is no query string at all.
    EXPECT_EQ("/api/tidewren/v2/prepare-upload", got[1].target);
    EXPECT_EQ("application/json", got[1].headers.at("content-type"));
    EXPECT_EQ(0u, got[1].body.rfind(R"({"info":{"alias":"Laptop")", 0));
    // The space of the PIN "12 34" becomes %20, not a plus sign.
    EXPECT_EQ("/api/tidewren/v2/prepare-upload?pin=12%2034", got[2].target);
    EXPECT_EQ("/api/tidewren/v2/upload?sessionId=S&fileId=F&token=T", got[3].target);
    EXPECT_EQ(0u, got[3].headers.count("content-type"));
    // The content comes from a stream whose length is not stated, so the body is sent in chunks.
    // The server has put them together by the time the body is compared.
    EXPECT_EQ("chunked", got[3].headers.at("transfer-encoding"));
    EXPECT_EQ("abcdefg", got[3].body);
    EXPECT_EQ("/api/tidewren/v2/cancel?sessionId=S", got[4].target);
    // An empty POST still states its length, so that the peer does not wait for a body.
    EXPECT_EQ("0", got[4].headers.at("content-length"));
    EXPECT_EQ("", got[4].body);
}

TEST_F(CannedCalls, ClosedIdleConnectionsAreReplaced) {
    // The peer closes after answering, without saying so: the idle connection is seen
    // closed before it is used again.
    server.push(Canned{answer(200, "OK", R"({"alias":"A","version":"2.2"})", "application/json"), true});
    ASSERT_EQ("ok A []", run_call(rt, client, peer, Call::register_device));
    server.push(Canned{answer(200, "OK", R"({"alias":"B","version":"2.2"})", "application/json")});
    EXPECT_TRUE(eventually([&] { return server.connections() == 1; }));
    // The first connection is gone, so this call must open the second one without the caller
    // noticing.
    EXPECT_EQ("ok B []", run_call(rt, client, peer, Call::register_device));
    EXPECT_EQ(2, server.connections());

    // The peer drops the connection on the next request instead: a request held in
    // memory is sent again on a new connection ...
    server.push(Canned{""});
    // The empty answer drops the request on connection 2, and this one answers the repeat on
    // connection 3. Both have to be queued before the call.
    server.push(Canned{answer(200, "OK", R"({"alias":"C","version":"2.2"})", "application/json")});
    EXPECT_EQ("ok C []", run_call(rt, client, peer, Call::register_device));
    EXPECT_EQ(3, server.connections());
    // ... a streamed body is not, since it cannot be read twice.
    server.push(Canned{""});
    // The upload goes out on connection 3, which is dropped after the request has been read. The
    // count staying at 3 shows that it was not tried again.
    const auto outcome = run_call(rt, client, peer, Call::upload);
    EXPECT_EQ(0u, outcome.rfind("Transport reading the response failed: ", 0)) << outcome;
    EXPECT_EQ(3, server.connections());
}

// Streamed bodies of every shape arrive whole over one TLS connection: the chunked framing
// ends exactly where each body ends (else the next request on the connection would not
// parse), however the chunks fall across the TLS stream's writes.
TEST(CannedTls, StreamedBodiesOfEveryShapeArriveWholeOnOneConnection) {
    // The sizes below are built around the largest single write of the TLS stream, so they keep
    // testing its edges if that value changes.
    constexpr std::size_t write = util::TlsStream::max_write;
    struct Case {
        const char* name;
        std::vector<std::size_t> chunks;
    };
    // The first case sends no content, so nothing but the closing chunk goes out. The others put
    // chunk boundaries just before, just after and far away from the end of a write. The "small
    // after large" case would show bytes left over from a big chunk in the small ones behind it.
    const std::vector<Case> cases{
        {"no content", {}},
        {"one byte", {1}},
        {"one chunk over a whole write", {write + 3}},
        {"chunks straddling writes", {write - 1, 2, write, 5}},
        {"many small chunks", std::vector<std::size_t>(300, 7)},
        {"small after large", {2 * write + 1, 1, 1}},
    };
    runtime::Runtime rt;
    const auto server_certificate = test::make_valid_certificate();
    const auto own = test::make_valid_certificate();
    CannedServer server(rt, canned_tls_port, &server_certificate);
    identity::Identity identity;
    identity.certificate_pem = own.certificate_pem;
    identity.private_key_pem = own.private_key_pem;
    auto client = PeerClient::create(rt.executor(), identity, server_certificate.fingerprint);
    ASSERT_TRUE(client) << client.error();
    const v2::CallTarget peer{model::ProtocolType::https, "127.0.0.1", canned_tls_port};

    std::vector<std::string> sent;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        server.push(Canned{answer(200, "OK")});
        std::vector<std::string> pieces;
        std::string whole;
        for (std::size_t i = 0; i < cases[c].chunks.size(); ++i) {
            std::string piece(cases[c].chunks[i], '\0');
            // The letters depend on the case, the chunk and the position. In case 3 the first
            // chunk starts at 21, which is 'v', and the second at (21 + 31) % 26 = 0, which is
            // 'a'. Chunks that are lost, swapped or taken from another case therefore change the
            // text.
            for (std::size_t k = 0; k < piece.size(); ++k)
                piece[k] = static_cast<char>('a' + (c * 7 + i * 31 + k) % 26);
            whole += piece;
            pieces.push_back(std::move(piece));
        }
        sent.push_back(whole);
        auto [sink, content] = model::make_content_channel();
        // The pieces are handed to the coroutine by value, since it may still run when this
        // round's local variables are gone.
        auto feed = [](model::ContentSink sink, std::vector<std::string> pieces) -> asio::awaitable<void> {
            for (auto& piece : pieces)
                if (!co_await sink.send(model::Chunk(std::move(piece))))
                    co_return;
            co_await sink.finish();
        };
        asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), feed(std::move(sink), std::move(pieces)),
                       asio::detached);
        auto observed = std::make_shared<std::atomic<std::size_t>>(0);
        auto observe = [observed](const model::Chunk&) { ++*observed; };
        auto r = finish(rt, v2::upload(*client, peer, "S", "F", "T", std::move(content), std::nullopt, {},
                                       std::move(observe)));
        ASSERT_TRUE(r.has_value()) << cases[c].name;
        EXPECT_TRUE(*r) << cases[c].name << ": " << r->error();
        // The observer is called once per chunk, however the chunks are split into writes, and not
        // at all when there is no content.
        EXPECT_EQ(cases[c].chunks.size(), observed->load()) << cases[c].name;
    }
    const auto got = server.received();
    ASSERT_EQ(cases.size(), got.size());
    for (std::size_t c = 0; c < cases.size(); ++c) {
        EXPECT_EQ("chunked", got[c].headers.at("transfer-encoding")) << cases[c].name;
        EXPECT_EQ(sent[c].size(), got[c].body.size()) << cases[c].name;
        // Compared inside EXPECT_TRUE, so that a difference does not print bodies of many
        // kilobytes. The line above has already checked the lengths.
        EXPECT_TRUE(sent[c] == got[c].body) << cases[c].name;
    }
    // Had the framing of one body been wrong, the server would have failed to parse the next
    // request and closed the connection, and the client would have needed another one.
    EXPECT_EQ(1, server.connections());
}

TEST(CannedTls, TheClientPresentsItsCertificateAndOffersHttp11Only) {
    runtime::Runtime rt;
    const auto server_certificate = test::make_valid_certificate();
    const auto own = test::make_valid_certificate();
    CannedServer server(rt, canned_tls_port, &server_certificate);
    identity::Identity identity;
    identity.certificate_pem = own.certificate_pem;
    identity.private_key_pem = own.private_key_pem;
    auto client = PeerClient::create(rt.executor(), identity, server_certificate.fingerprint);
    ASSERT_TRUE(client) << client.error();

    const model::RegisterDtoV2 info{"Laptop", "2.2", {}, {}, own.fingerprint, 53318, model::ProtocolType::https, false};
    // The answer names no fingerprint on purpose, so that the one in the result can come only from
    // the TLS connection.
    const std::string body = R"({"alias":"Peer","version":"2.2"})";
    server.push(Canned{answer(200, "OK", body, "application/json")});
    const v2::CallTarget peer{model::ProtocolType::https, "127.0.0.1", canned_tls_port};
    auto result = finish(rt, v2::register_device(*client, peer, info));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(*result) << result->error();
    // The peer's fingerprint comes from the connection, not from what the peer claims.
    EXPECT_EQ("", (*result)->info.fingerprint);
    EXPECT_EQ(server_certificate.fingerprint, (*result)->fingerprint);

    const auto handshakes = server.handshakes();
    ASSERT_EQ(1u, handshakes.size());
    // The list holds one name: the byte 8 is the length of "http/1.1". A client that also offered
    // HTTP/2 would send a longer list.
    EXPECT_EQ(std::string("\x08http/1.1"), handshakes[0].alpn_offer);
    // The server computed this from the certificate it received in the handshake, so it proves
    // which one the client presented.
    EXPECT_EQ(own.fingerprint, handshakes[0].client_fingerprint);
    // An address is no server name.
    EXPECT_EQ(std::nullopt, handshakes[0].server_name);
}

// --- An independent peer: Python's own TLS and HTTP server

constexpr std::uint16_t python_port = 53321;

// Runs python_peer.py with this certificate and these answers, waiting until it listens.
class PythonPeer {
public:
    // The certificate and key files are written and closed before the process starts, because it
    // gets only their paths. Reading "ready" from its output waits until the peer listens. A
    // constructor cannot use ASSERT, so the outcome is kept for ready(), which a test has to check
    // before its first call.
    PythonPeer(const test::TestCertificate& certificate, const std::string& answers)
        : dir_(test::make_temp_dir("tw-python-peer")) {
        std::ofstream(dir_ / "cert.pem") << certificate.certificate_pem;
        std::ofstream(dir_ / "key.pem") << certificate.private_key_pem;
        // The script is looked up beside this source file through __FILE__, so the source tree has
        // to be present where the test was compiled.
        const auto script = std::filesystem::path(__FILE__).parent_path() / "python_peer.py";
        process_.emplace("/usr/bin/python3", std::vector<std::string>{script.string(), (dir_ / "cert.pem").string(),
                                                                      (dir_ / "key.pem").string(),
                                                                      std::to_string(python_port), answers});
        ready_ = process_->stdout_line() == std::optional<std::string>("ready");
    }
    ~PythonPeer() {
        // The process goes first, and then the directory with the files it was given.
        process_.reset();
        std::filesystem::remove_all(dir_);
    }
    bool ready() const { return ready_; }
    // What the peer reports about one request. `sha256` is the digest of the body in the same text
    // form that compute_fingerprint() gives, so the two can be compared directly.
    struct Request {
        std::string target;
        std::uint64_t length = 0;
        std::string sha256;
    };
    // The next request the peer reports.
    std::optional<Request> next_request() {
        // Takes one line off the peer's output, so the requests come in order and each is reported
        // once. No line, a line that is not JSON and a missing field all give std::nullopt. A
        // length that does not fit an unsigned 64-bit number reads as 0.
        auto line = process_->stdout_line();
        if (!line)
            return std::nullopt;
        auto parsed = json::parse(*line);
        if (!parsed)
            return std::nullopt;
        const auto* target = parsed->find("target");
        const auto* length = parsed->find("length");
        const auto* sha256 = parsed->find("sha256");
        if (!target || !length || !sha256)
            return std::nullopt;
        return Request{target->as_string(), length->to_uint64().value_or(0), sha256->as_string()};
    }

private:
    std::filesystem::path dir_;
    std::optional<test::Process> process_;
    bool ready_ = false;
};

// The peer is not a member here because each test starts it with its own certificate and list of
// answers. `peer` is merely the address the peer will listen on.
class PythonPeerCalls : public ::testing::Test {
protected:
    runtime::Runtime rt;
    test::TestCertificate own = test::make_valid_certificate();
    test::TestCertificate peer_certificate = test::make_valid_certificate();
    const v2::CallTarget peer{model::ProtocolType::https, "127.0.0.1", python_port};

    PeerClient make_client(std::optional<std::string> fingerprint) {
        identity::Identity identity;
        identity.certificate_pem = own.certificate_pem;
        identity.private_key_pem = own.private_key_pem;
        auto client = PeerClient::create(rt.executor(), identity, std::move(fingerprint));
        if (!client)
            throw std::runtime_error(client.error().message());
        return std::move(*client);
    }
};

// Joins JSON texts into an array without checking them. The size is still 1 before the first
// element, which therefore gets no comma: {"1", "2"} becomes "[1,2]", and an empty list becomes
// "[]".
std::string answers_json(std::initializer_list<std::string> answers) {
    std::string out = "[";
    for (const auto& a : answers)
        out += (out.size() > 1 ? "," : "") + a;
    return out + "]";
}

TEST_F(PythonPeerCalls, StatusRulesAndPinning) {
    // The body is itself JSON inside a JSON string, hence the escaped quotes in the raw literal.
    const std::string registered = R"({"status":200,"type":"application/json","body":"{\"alias\":\"Py\",\"version\":\"2.2\"}"})";
    // Seven answers for the seven calls that reach the server: two registers, four prepare-uploads
    // and a cancel, in this order. The two refused handshakes at the start must not use one up, or
    // every later expectation would be off.
    PythonPeer server(peer_certificate,
                      answers_json({registered, registered,
                                    R"({"status":403,"type":"application/json","body":"{\"message\":\"Rejected\"}"})",
                                    R"({"status":500})",
                                    R"({"status":404,"type":"text/plain","body":"Nothing here"})",
                                    R"({"status":204})", R"({"status":404,"type":"text/plain","body":"gone"})"}));
    ASSERT_TRUE(server.ready());

    // The pinned fingerprint decides the handshake: exact upper-case text only.
    const auto lower = lower_case(peer_certificate.fingerprint);
    // The client's own fingerprint serves as the wrong pin. The second one is the right
    // fingerprint in lower case, which has to be refused as well.
    for (const auto& pin : {own.fingerprint, lower}) {
        const auto outcome = run_call(rt, make_client(pin), peer, Call::register_device);
        EXPECT_NE(std::string::npos,
                  outcome.find("server certificate fingerprint mismatch: expected " + pin + ", got " +
                               peer_certificate.fingerprint))
            << outcome;
        EXPECT_EQ(0u, outcome.rfind("Transport ", 0)) << outcome;
    }
    const auto client = make_client(peer_certificate.fingerprint);
    auto result = finish(rt, v2::register_device(client, peer,
                                                 model::RegisterDtoV2{"Laptop", "2.2", {}, {}, own.fingerprint, 53318,
                                                                      model::ProtocolType::https, false}));
    ASSERT_TRUE(result && *result) << (result ? result->error().text() : "hung");
    EXPECT_EQ("Py", (*result)->info.alias);
    EXPECT_EQ(peer_certificate.fingerprint, (*result)->fingerprint);
    EXPECT_EQ(identity::public_key_pem(peer_certificate.certificate_der).value(), (*result)->peer_key);

    // With nothing pinned the same certificate is accepted. This call uses up the second of the
    // two register answers.
    EXPECT_EQ("ok Py []", run_call(rt, make_client(std::nullopt), peer, Call::register_device));
    EXPECT_EQ(R"(StatusCode 403;Some("Rejected"))", run_call(rt, client, peer, Call::prepare_upload));
    EXPECT_EQ("StatusCode 500;None", run_call(rt, client, peer, Call::prepare_upload));
    EXPECT_EQ(R"(StatusCode 404;Some("Nothing here"))", run_call(rt, client, peer, Call::prepare_upload));
    EXPECT_EQ("nothing accepted", run_call(rt, client, peer, Call::prepare_upload));
    EXPECT_EQ("ok", run_call(rt, client, peer, Call::cancel));

    // Refused handshakes never reached the server: its first request is the register.
    auto first = server.next_request();
    // The peer reports requests in the order it got them. The first one being a register shows
    // that no other request came before it.
    ASSERT_TRUE(first);
    EXPECT_EQ("/api/tidewren/v2/register", first->target);
}

TEST_F(PythonPeerCalls, AnExpiredCertificateIsRefused) {
    const auto now = std::chrono::system_clock::now();
    const auto expired = test::make_certificate(now - std::chrono::hours(48), now - std::chrono::hours(24));
    // The list of answers is empty because no request is expected: the handshake has to fail
    // although the client pins exactly this certificate's fingerprint.
    PythonPeer server(expired, "[]");
    ASSERT_TRUE(server.ready());
    const auto outcome = run_call(rt, make_client(expired.fingerprint), peer, Call::register_device);
    EXPECT_EQ(0u, outcome.rfind("Transport ", 0)) << outcome;
    EXPECT_NE(std::string::npos, outcome.find("server certificate is not valid: ")) << outcome;
}

TEST_F(PythonPeerCalls, UploadsAFileIntactAndChecksThePeerKey) {
    PythonPeer server(peer_certificate, answers_json({R"({"status":200})", R"({"status":200})"}));
    ASSERT_TRUE(server.ready());
    std::string content(2 * 1024 * 1024 + 3, '\0');
    // The division shifts the pattern by one after every 1000 bytes, so a block that is missing or
    // written twice changes the digest.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
    const auto source_dir = test::make_temp_dir("tw-python-source");
    std::ofstream(source_dir / "data.bin", std::ios::binary) << content;
    const auto client = make_client(peer_certificate.fingerprint);

    const auto upload_with = [&](std::optional<std::string> peer_key) {
        // A stream can be read only once, so each upload opens the file again.
        auto stream = model::into_stream(model::FilePath{(source_dir / "data.bin").string()}, runtime::TaskGroup("file readers"), rt.executor(),
                                         rt.file_pool());
        return finish(rt, v2::upload(client, peer, "S", "F", "T", std::move(stream), std::move(peer_key),
                                     runtime::CancellationToken()));
    };
    auto sent = upload_with(identity::public_key_pem(peer_certificate.certificate_der).value());
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error().text() : "hung");
    auto request = server.next_request();
    ASSERT_TRUE(request);
    EXPECT_EQ("/api/tidewren/v2/upload?sessionId=S&fileId=F&token=T", request->target);
    EXPECT_EQ(content.size(), request->length);
    // compute_fingerprint() hashes whatever bytes it is given. Here these are the file's content,
    // and the result must equal the digest that Python computed over the body it received.
    EXPECT_EQ(identity::compute_fingerprint(std::span(reinterpret_cast<const unsigned char*>(content.data()),
                                                      content.size())),
              request->sha256);

    // A 200 from a peer whose key is not the one registered is no success.
    auto other = upload_with(identity::public_key_pem(own.certificate_der).value());
    ASSERT_TRUE(other);
    ASSERT_FALSE(*other);
    EXPECT_EQ("Public key mismatch", other->error().text());
    std::filesystem::remove_all(source_dir);
}

// A file that cannot be read to its end is never sent as whole: no last chunk goes out,
// the connection goes, and the upload fails with the read error.
TEST_F(PythonPeerCalls, AFileThatCannotBeReadToItsEndIsNeverSentAsWhole) {
    PythonPeer server(peer_certificate, answers_json({R"({"status":200})", R"({"status":200})"}));
    ASSERT_TRUE(server.ready());
    const auto source_dir = test::make_temp_dir("tw-python-unreadable");
    std::ofstream(source_dir / "ok.txt") << "whole";
    std::filesystem::create_directory(source_dir / "dir");  // opens, but every read fails
    const auto client = make_client(peer_certificate.fingerprint);
    // The two uploads differ in their file id, so the peer's report tells which of them it saw as
    // a complete request.
    const auto upload = [&](const std::string& name, const std::string& file_id) {
        auto stream = model::into_stream(model::FilePath{(source_dir / name).string()}, runtime::TaskGroup("file readers"), rt.executor(), rt.file_pool());
        return finish(rt, v2::upload(client, peer, "S", file_id, "T", std::move(stream), std::nullopt,
                                     runtime::CancellationToken()));
    };
    auto cut = upload("dir", "F");
    ASSERT_TRUE(cut);
    ASSERT_FALSE(*cut);
    // The message is taken from the system's own text for EISDIR, so the test does not depend on
    // its wording. It shows that the cause of the failed read reaches the caller.
    EXPECT_NE(std::string::npos, cut->error().text().find(std::system_category().message(EISDIR))) << cut->error().text();

    // The first complete request the peer saw is the next upload.
    auto whole = upload("ok.txt", "G");
    // The peer still answers after the broken upload, so the lost connection did it no harm and
    // the client opens a new one.
    ASSERT_TRUE(whole && *whole) << (whole ? whole->error().text() : "hung");
    auto request = server.next_request();
    ASSERT_TRUE(request);
    EXPECT_EQ("/api/tidewren/v2/upload?sessionId=S&fileId=G&token=T", request->target);
    // "whole" is five bytes long, so the report belongs to the second file and contains nothing of
    // the first attempt.
    EXPECT_EQ(5u, request->length);
    std::filesystem::remove_all(source_dir);
}

}  // namespace
}  // namespace tidewren::http::client
