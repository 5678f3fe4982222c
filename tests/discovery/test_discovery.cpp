// Discovery between test hosts: devices with a real server announce, hear each other and
// register, over IPv4 and IPv6 link-local; how many answers a flood of announcements
// gets; what a receive loop drops; how the supervisor and the announce task end.

#include "core/discovery/mod.hpp"
#include "core/runtime/strand.hpp"

#include "core/http/server/mod.hpp"
#include "core/json/record.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/listener.hpp"
#include "support/eventually.hpp"
#include "support/certificates.hpp"
#include "support/finish.hpp"
#include "support/log_capture.hpp"
#include "support/test_hosts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

namespace tidewren::discovery {
namespace {

using test::eventually;

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::uint16_t server_port = 53318;
constexpr std::string_view discovery_target = "tidewren::discovery";
constexpr std::string_view multicast_target = "tidewren::multicast";

identity::Identity identity_of(const std::string& alias, const test::TestCertificate& certificate) {
    identity::Identity identity;
    identity.alias = alias;
    identity.certificate_pem = certificate.certificate_pem;
    identity.private_key_pem = certificate.private_key_pem;
    identity.fingerprint = certificate.fingerprint;
    return identity;
}

// One device on a test host: a runtime whose threads live in the host, an HTTPS server
// answering register on port 53318, its multicast sockets, and discovery over them.
struct Device {
    // First, so that it goes last: every I/O object below belongs to it.
    std::unique_ptr<runtime::Runtime> rt;
    std::string alias;
    test::TestCertificate certificate = test::make_valid_certificate();
    std::optional<runtime::OneshotSender<std::monostate>> server_stop;
    http::server::ServerHandle server;
    std::shared_ptr<http::server::ServerEventChannel> server_events;
    std::shared_ptr<DeviceStore> store = std::make_shared<DeviceStore>();
    std::shared_ptr<DiscoveryContext> context;
    std::vector<multicast::MulticastSocket> sockets;
    runtime::CancellationToken stop;
    std::optional<runtime::CancellationToken> discovery_finished;

    Device(const test::TestHosts& hosts, std::size_t host, std::string name, bool with_server = true)
        : alias(std::move(name)) {
        hosts.run(host, [&] {
            rt = std::make_unique<runtime::Runtime>();
            if (with_server)
                start_server();
            auto bound = multicast::bind_multicast_sockets(
                rt->executor(), asio::ip::make_address_v4(multicast::ipv4_multicast_group),
                asio::ip::make_address_v6(multicast::ipv6_multicast_group), multicast::multicast_port, {});
            ASSERT_TRUE(bound) << bound.error().message();
            sockets = std::move(*bound);
        });
        context = std::make_shared<DiscoveryContext>();
        context->identity = identity_of(alias, certificate);
        context->store = store;
        context->announcement = std::make_shared<multicast::Announcement>(registration());
    }
    ~Device() {
        stop.cancel();
        // Discovery's tasks unwind before the runtime goes: announcing and receiving, then
        // the discovery loop and the answers still under way (an announcement heard just
        // before the stop is still being answered), each of which holds the context.
        if (discovery_finished) {
            test::finish(*rt, discovery_finished->cancelled(), 5s);
            eventually([&] { return context.use_count() == 1; }, context->answer_timeout + 5s);
        }
        if (server_stop) {
            server_stop.reset();
            test::finish(*rt, server.wait(), 5s);
        }
        if (server_events)
            server_events->close();
    }

    model::RegisterDtoV2 registration() const {
        return model::RegisterDtoV2{alias,  "2.2", std::string("Linux"), model::DeviceType::desktop, certificate.fingerprint,
                                    server_port, model::ProtocolType::https, false};
    }

    void start_server() {
        http::server::AppState state;
        state.device_info = std::make_shared<http::server::SharedDeviceInfo>(
            http::server::DeviceInfo{alias, "2.2", certificate.fingerprint, "Linux", model::DeviceType::desktop});
        server_events = std::make_shared<http::server::ServerEventChannel>(rt->executor(),
                                                                           http::server::server_event_capacity);
        state.receive = std::make_shared<http::server::ReceiveContext>();
        state.receive->events = server_events;
        tcp::acceptor ipv4(rt->executor());
        const tcp::endpoint endpoint(asio::ip::address_v4::any(), server_port);
        ipv4.open(endpoint.protocol());
        ipv4.set_option(tcp::acceptor::reuse_address(true));
        ipv4.bind(endpoint);
        ipv4.listen();
        auto [tx, rx] = runtime::oneshot<std::monostate>();
        server_stop = std::move(tx);
        server = http::server::start_server(
            rt->executor(), std::move(ipv4),
            http::server::TlsIdentity{certificate.certificate_pem, certificate.private_key_pem}, std::move(state),
            std::move(rx));
    }

    void start_discovery() { discovery_finished = discovery::start_discovery(rt->executor(), sockets, context, stop); }

    std::optional<StoreEntry> peer(const Device& other) const { return store->get_device(other.certificate.fingerprint); }
};

std::vector<std::string> addresses(const StoreEntry& entry) {
    std::vector<std::string> out;
    for (const auto& endpoint : entry.endpoints)
        out.push_back(endpoint.address);
    return out;
}

TEST(Discovery, TwoDevicesLearnEachOtherOverIpv4AndIpv6LinkLocal) {
    test::LogCapture logs;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    Device a(hosts, 0, "Alpha");
    Device b(hosts, 1, "Beta");
    const auto a_tw0 = hosts.run(0, [] { return ::if_nametoindex("tw0"); });
    const auto b_tw0 = hosts.run(1, [] { return ::if_nametoindex("tw0"); });
    a.start_discovery();
    b.start_discovery();

    // Each learns the other at its IPv4 address and at its link-local address with the
    // index of the interface it was heard on as scope.
    const auto learned = [](const Device& self, const Device& other, const std::string& ipv4, unsigned scope) {
        auto entry = self.peer(other);
        if (!entry || entry->endpoints.size() != 2)
            return false;
        const auto found = addresses(*entry);
        const bool has_ipv4 = std::find(found.begin(), found.end(), ipv4) != found.end();
        const bool has_ipv6 = std::any_of(found.begin(), found.end(), [&](const std::string& address) {
            return address.starts_with("fe80::") && address.ends_with("%" + std::to_string(scope));
        });
        return has_ipv4 && has_ipv6;
    };
    ASSERT_TRUE(eventually([&] { return learned(a, b, "10.77.0.2", a_tw0); })) << ::testing::PrintToString(a.store->all_devices().size());
    ASSERT_TRUE(eventually([&] { return learned(b, a, "10.77.0.1", b_tw0); }));

    const auto entry = *a.peer(b);
    EXPECT_EQ("Beta", entry.record.alias);
    EXPECT_EQ("2.2", entry.record.version);
    EXPECT_EQ(std::optional<std::string>("Linux"), entry.record.device_model);
    EXPECT_EQ(std::optional(model::DeviceType::desktop), entry.record.device_type);
    EXPECT_EQ(server_port, entry.record.port);
    EXPECT_EQ(model::ProtocolType::https, entry.record.protocol);
    EXPECT_TRUE(device_endpoints(entry).front().address.starts_with("fe80::"));
    // Answered over https with the announced fingerprint pinned: both endpoints are proven.
    for (const auto& endpoint : entry.endpoints)
        EXPECT_EQ(Proof::proven, endpoint.proof) << endpoint.address;

    // Its own announcements, looped back, taught neither device about itself.
    EXPECT_FALSE(a.peer(a));
    EXPECT_FALSE(b.peer(b));
    EXPECT_EQ(1u, a.store->all_devices().size());
    EXPECT_EQ(0u, logs.count_prefix("WARN"));

    // The server on each side saw the other register.
    std::optional<http::server::ServerEvent> event;
    a.server_events->try_receive([&](boost::system::error_code, http::server::ServerEvent e) { event = std::move(e); });
    ASSERT_TRUE(event);
    const auto* registered = std::get_if<http::server::Register>(&*event);
    ASSERT_TRUE(registered);
    EXPECT_EQ("Beta", registered->info.alias);
}

// Sends `payloads` from `host` to the device at `address` on the discovery port, one
// after another from one socket (bound to `from` when given), so that they are heard in
// that order.
void send_datagrams(const test::TestHosts& hosts, std::size_t host, const std::string& address,
                    const std::vector<std::string>& payloads, const std::string& from = {}) {
    hosts.run(host, [&] {
        asio::io_context io;
        udp::socket socket(io, udp::v4());
        if (!from.empty())
            socket.bind(udp::endpoint(asio::ip::make_address(from), 0));
        for (const auto& payload : payloads)
            socket.send_to(asio::buffer(payload),
                           udp::endpoint(asio::ip::make_address(address), multicast::multicast_port));
    });
}

void send_datagram(const test::TestHosts& hosts, std::size_t host, const std::string& address,
                   const std::string& payload) {
    send_datagrams(hosts, host, address, {payload});
}

TEST(Discovery, UnreadableDatagramsAreDroppedAndTheSocketKeepsWorking) {
    test::LogCapture logs;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    Device a(hosts, 0, "Alpha");
    Device b(hosts, 1, "Beta");
    a.start_discovery();

    const std::string prefix = "WARN " + std::string(multicast_target) + ": Could not parse multicast message from ";
    const std::vector<std::string> garbage{
        "not json at all",
        R"({"alias":7,"version":"2.2","fingerprint":"X","port":1,"protocol":"https","download":false})",
        R"({"alias":"X","version":"2.2","fingerprint":"X","port":1,"protocol":"gopher","download":false})",
        std::string(65507, '{'),
    };
    for (const auto& payload : garbage)
        send_datagram(hosts, 1, "10.77.0.1", payload);
    ASSERT_TRUE(eventually([&] { return logs.count_prefix(prefix + "10.77.0.2:") == garbage.size(); }))
        << ::testing::PrintToString(logs.lines());

    // The same socket still hears Beta, who is then learned.
    b.start_discovery();
    ASSERT_TRUE(eventually([&] { return a.peer(b).has_value(); }));
    EXPECT_EQ(0u, logs.count_prefix("ERROR"));
}

TEST(Discovery, AnswerIsTreatedLikeAnAnnouncementAndEachHeardMessageRegistersAgain) {
    test::LogCapture logs;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    Device a(hosts, 0, "Alpha");
    Device b(hosts, 1, "Beta");
    a.start_discovery();

    model::MulticastMessageV2 message;
    static_cast<model::RegisterDtoV2&>(message) = b.registration();
    message.announce = false;
    send_datagram(hosts, 1, "10.77.0.1", model::to_json(message));
    ASSERT_TRUE(eventually([&] { return a.peer(b) && a.peer(b)->sightings.size() == 1; }));
    send_datagram(hosts, 1, "10.77.0.1", model::to_json(message));
    ASSERT_TRUE(eventually([&] { return a.peer(b)->sightings.size() == 2; }));
    EXPECT_EQ(std::vector<std::string>{"10.77.0.2"}, addresses(*a.peer(b)));
}

TEST(Discovery, APeerThatDoesNotAnswerIsNotRecorded) {
    test::LogCapture logs;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    Device a(hosts, 0, "Alpha");
    a.context->answer_timeout = 500ms;
    Device b(hosts, 1, "Beta");
    a.start_discovery();
    const auto prefix = "DEBUG " + std::string(discovery_target) + ": Could not register with announcing device ";

    // An https announcement whose fingerprint is not that of the server's certificate:
    // the handshake refuses the server.
    const auto stranger = test::make_valid_certificate();
    model::MulticastMessageV2 forged;
    static_cast<model::RegisterDtoV2&>(forged) = b.registration();
    forged.fingerprint = stranger.fingerprint;
    send_datagram(hosts, 1, "10.77.0.1", model::to_json(forged));
    ASSERT_TRUE(eventually([&] { return logs.count_prefix(prefix + "Beta (https://10.77.0.2:53318): ") == 1; }));
    const auto lines = logs.lines();
    const auto refused = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    EXPECT_NE(std::string::npos, refused->find("fingerprint mismatch")) << *refused;

    // Nobody listens on the announced port.
    auto closed = b.registration();
    closed.port = 53326;
    model::MulticastMessageV2 to_closed;
    static_cast<model::RegisterDtoV2&>(to_closed) = closed;
    send_datagram(hosts, 1, "10.77.0.1", model::to_json(to_closed));
    ASSERT_TRUE(eventually([&] { return logs.count_prefix(prefix + "Beta (https://10.77.0.2:53326): ") == 1; }));

    // A listener whose connections are never served: the answer gives up in time.
    auto silent = hosts.run(1, [&] {
        auto acceptor = std::make_unique<tcp::acceptor>(b.rt->executor());
        const tcp::endpoint endpoint(asio::ip::address_v4::any(), 53325);
        acceptor->open(endpoint.protocol());
        acceptor->bind(endpoint);
        acceptor->listen();
        return acceptor;
    });
    auto to_silent = to_closed;
    to_silent.port = 53325;
    send_datagram(hosts, 1, "10.77.0.1", model::to_json(to_silent));
    ASSERT_TRUE(eventually([&] {
        return logs.contains("DEBUG", discovery_target,
                             "Could not register with announcing device Beta (https://10.77.0.2:53325): no answer "
                             "within 500 ms");
    })) << ::testing::PrintToString(logs.lines());

    EXPECT_FALSE(a.peer(b));
    EXPECT_TRUE(a.store->all_devices().empty());
}

// A server on a test host that accepts every connection on its ports and never answers,
// holding each one until release_all(): every connection held is an answer under way.
class SilentServer {
public:
    SilentServer(const test::TestHosts& hosts, std::size_t host, const std::vector<std::uint16_t>& ports) {
        for (const auto port : ports) {
            auto acceptor = hosts.run(host, [&] {
                auto listening = util::listen_on(rt_.executor(), tcp::endpoint(asio::ip::address_v4::any(), port));
                if (!listening)
                    throw std::runtime_error(listening.error().message());
                return std::make_shared<tcp::acceptor>(std::move(*listening));
            });
            acceptors_.push_back(acceptor);
            asio::co_spawn(tidewren::runtime::task_strand(rt_.executor()), accept(acceptor, port), asio::detached);
        }
    }
    ~SilentServer() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        // The acceptors belong to the accept loops' executor: closed there.
        std::promise<void> closed;
        asio::post(rt_.executor(), [&] {
            for (auto& acceptor : acceptors_)
                acceptor->close();
            closed.set_value();
        });
        closed.get_future().wait();
        release_all();
    }

    /// Connections held on `port`.
    std::size_t held(std::uint16_t port) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == port; }));
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    /// Closes every connection held: the answers waiting on them fail.
    void release_all() {
        std::lock_guard lock(mutex_);
        held_.clear();
    }

private:
    asio::awaitable<void> accept(std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t port) {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            std::lock_guard lock(mutex_);
            if (!closing_)
                held_.emplace_back(port, std::move(socket));
        }
    }

    // First, so that it goes last: every socket below belongs to it.
    runtime::Runtime rt_;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
    mutable std::mutex mutex_;
    bool closing_ = false;
    std::vector<std::pair<std::uint16_t, tcp::socket>> held_;
};

// An announcement of an http server at `port` by a device that is not on the hosts.
std::string http_announcement(std::uint16_t port, std::string fingerprint = std::string(64, 'F')) {
    model::MulticastMessageV2 message;
    message.alias = "Flood";
    message.version = "2.2";
    message.fingerprint = std::move(fingerprint);
    message.port = port;
    message.protocol = model::ProtocolType::http;
    message.announce = true;
    return model::to_json(message);
}

// Captured lines that end with `suffix`.
std::size_t count_suffix(const test::LogCapture& logs, const std::string& suffix) {
    const auto lines = logs.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(suffix); }));
}

TEST(AnswerBounds, AFloodFromOneAddressGetsOneAnswerPerTargetAndAFewInAll) {
    test::LogCapture logs;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    Device a(hosts, 0, "Alpha", false);
    SilentServer silent(hosts, 1, {53321, 53322, 53323});
    a.start_discovery();

    // Three servers behind one address, announced thirty times each, interleaved.
    std::vector<std::string> flood;
    for (int i = 0; i < 30; ++i)
        for (const std::uint16_t port : {53321, 53322, 53323})
            flood.push_back(http_announcement(port));
    send_datagrams(hosts, 1, "10.77.0.1", flood);

    const auto target_busy = [&] { return count_suffix(logs, "): already answering it"); };
    const auto address_busy = [&] { return count_suffix(logs, "): already 2 answers to 10.77.0.2 under way"); };
    ASSERT_TRUE(eventually([&] { return target_busy() == 58 && address_busy() == 30; }))
        << target_busy() << " " << address_busy() << ::testing::PrintToString(logs.lines());
    ASSERT_TRUE(eventually([&] { return silent.held() == 2; })) << silent.held();
    EXPECT_EQ(1u, silent.held(53321));
    EXPECT_EQ(1u, silent.held(53322));
    EXPECT_EQ(0u, silent.held(53323));
    EXPECT_TRUE(logs.contains("DEBUG", discovery_target,
                              "Not answering Flood (http://10.77.0.2:53323): already 2 answers to 10.77.0.2 under way"));

    // The answers fail when their connections close; the next announcements are answered.
    silent.release_all();
    const auto failed = [&] {
        return logs.count_prefix("DEBUG " + std::string(discovery_target) +
                                 ": Could not register with announcing device Flood (http://10.77.0.2:");
    };
    ASSERT_TRUE(eventually([&] { return failed() == 2; })) << ::testing::PrintToString(logs.lines());
    send_datagrams(hosts, 1, "10.77.0.1", {http_announcement(53321), http_announcement(53322)});
    ASSERT_TRUE(eventually([&] { return silent.held() == 2; })) << silent.held();
    EXPECT_EQ(58u, target_busy());
}

TEST(AnswerBounds, AFloodFromManyAddressesGetsAtMostTheOverallLimitOfAnswers) {
    test::LogCapture logs;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    Device a(hosts, 0, "Alpha", false);
    a.context->answers = 3;
    SilentServer silent(hosts, 1, {53321});
    std::vector<std::string> sources{"10.77.0.2"};
    for (int i = 10; i < 16; ++i) {
        sources.push_back("10.77.0." + std::to_string(i));
        hosts.exec_checked(1, {"ip", "addr", "add", sources.back() + "/24", "dev", "tw0"});
    }
    a.start_discovery();

    // Each under a fingerprint of its own: only the overall limit holds them back.
    for (std::size_t i = 0; i < sources.size(); ++i)
        send_datagrams(hosts, 1, "10.77.0.1", {http_announcement(53321, std::string(63, 'F') + char('0' + i))},
                       sources[i]);

    const auto all_busy = [&] { return count_suffix(logs, "): already 3 answers under way"); };
    ASSERT_TRUE(eventually([&] { return all_busy() == sources.size() - 3; }))
        << ::testing::PrintToString(logs.lines());
    ASSERT_TRUE(eventually([&] { return silent.held() == 3; })) << silent.held();
    EXPECT_EQ(0u, count_suffix(logs, "): already answering it"));
    // The others wait for a slot.
    EXPECT_EQ(sources.size() - 3, logs.count_prefix("DEBUG " + std::string(discovery_target) + ": Answering later Flood (http://10.77.0."));

    // The held answers fail once their connections close, and those that waited are
    // answered then, at most three at a time again.
    const auto failed = [&] {
        return logs.count_prefix("DEBUG " + std::string(discovery_target) +
                                 ": Could not register with announcing device Flood (http://10.77.0.");
    };
    silent.release_all();
    ASSERT_TRUE(eventually([&] { return failed() == 3 && silent.held() == 3; }))
        << failed() << " " << silent.held() << ::testing::PrintToString(logs.lines());
    silent.release_all();
    ASSERT_TRUE(eventually([&] { return failed() == 6 && silent.held() == 1; }))
        << failed() << " " << silent.held() << ::testing::PrintToString(logs.lines());
    silent.release_all();
    ASSERT_TRUE(eventually([&] { return failed() == sources.size(); })) << ::testing::PrintToString(logs.lines());
}

TEST(AnswerBounds, AnAnswerThatFailsOrTimesOutLetsTheNextAnnouncementBeAnswered) {
    test::LogCapture logs;
    test::TestHosts hosts(2);
    hosts.link(0, 1);
    Device a(hosts, 0, "Alpha", false);
    a.context->answer_timeout = 500ms;
    Device b(hosts, 1, "Beta", false);
    // Connections to this port are never accepted, so never answered.
    auto silent = hosts.run(1, [&] {
        auto listening = util::listen_on(b.rt->executor(), tcp::endpoint(asio::ip::address_v4::any(), 53325));
        if (!listening)
            throw std::runtime_error(listening.error().message());
        return std::move(*listening);
    });
    a.start_discovery();

    struct Case {
        const char* name;
        std::uint16_t port;  // what the announcement names
        std::string outcome;  // the end of the line that says how the answer ended
    };
    const std::vector<Case> cases{
        {"refused", 53326, "connection failed: Connection refused"},
        {"unanswered", 53325, "no answer within 500 ms"},
    };
    for (const auto& c : cases) {
        auto announced = b.registration();
        announced.port = c.port;
        model::MulticastMessageV2 message;
        static_cast<model::RegisterDtoV2&>(message) = announced;
        const auto ended = [&] {
            return count_suffix(logs, "Beta (https://10.77.0.2:" + std::to_string(c.port) + "): " + c.outcome);
        };
        for (std::size_t n = 1; n <= 2; ++n) {
            send_datagram(hosts, 1, "10.77.0.1", model::to_json(message));
            ASSERT_TRUE(eventually([&] { return ended() == n; })) << c.name << " " << n << "\n"
                                                                  << ::testing::PrintToString(logs.lines());
        }
    }
    EXPECT_EQ(0u, count_suffix(logs, "): already answering it"));
}

using test::finish;

// A UDP socket on loopback standing in for a multicast socket, its label `label`.
multicast::MulticastSocket loopback_socket(runtime::Runtime& rt, const std::string& label) {
    auto socket = std::make_shared<udp::socket>(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return multicast::MulticastSocket{label, socket, socket->local_endpoint()};
}

// Makes ten receives on `socket` fail, one after another: the socket is pointed at a port
// nothing listens on, and each datagram it sends there comes back as "connection refused"
// on its next receive. `seen(n)` tells when the n-th failure was noticed.
template <class Seen>
void fail_receives(udp::socket& socket, Seen seen) {
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed_port = probe.local_endpoint().port();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(closed_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Plain system calls: the socket object belongs to the loop receiving on it.
    ASSERT_EQ(0, ::connect(socket.native_handle(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    for (std::size_t n = 1; n <= 10; ++n) {
        ASSERT_EQ(1, ::send(socket.native_handle(), "x", 1, 0));
        ASSERT_TRUE(eventually([&] { return seen(n); })) << n;
    }
}

TEST(ReceiveLoops, DropOwnMessagesPassOthersAndGiveUpAfterTenErrorsInARow) {
    test::LogCapture logs;
    runtime::Runtime rt;
    const auto own = test::make_valid_certificate();
    const auto other = test::make_valid_certificate();
    std::vector<multicast::MulticastSocket> sockets{loopback_socket(rt, "a (127.0.0.1)"),
                                                    loopback_socket(rt, "b (127.0.0.1)")};
    auto events = std::make_shared<multicast::MulticastEventChannel>(rt.executor(), multicast::multicast_event_capacity);
    runtime::CancellationToken stop;
    auto supervisor = std::async(std::launch::async, [&] {
        return finish(rt, multicast::supervise(sockets, own.fingerprint, events, stop), 30s);
    });

    // The own message is dropped, the other passed on with its source.
    asio::io_context io;
    udp::socket sender(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    model::MulticastMessageV2 message;
    message.alias = "Self";
    message.version = "2.2";
    message.fingerprint = own.fingerprint;
    sender.send_to(asio::buffer(model::to_json(message)), sockets[0].destination);
    message.alias = "Other";
    message.fingerprint = other.fingerprint;
    sender.send_to(asio::buffer(model::to_json(message)), sockets[0].destination);
    std::optional<multicast::MulticastEvent> heard;
    ASSERT_TRUE(eventually([&] {
        events->try_receive([&](boost::system::error_code, std::optional<multicast::MulticastEvent> e) { heard = e; });
        return heard.has_value();
    }));
    EXPECT_EQ("Other", heard->message.alias);
    EXPECT_EQ(sender.local_endpoint(), heard->source);

    // Ten receive errors in a row end a socket's loop; the other loop keeps going.
    const auto warnings = [&](const std::string& label) {
        return logs.count_prefix("WARN " + std::string(multicast_target) +
                                 ": Could not receive multicast message on interface " + label +
                                 ": Connection refused");
    };
    const auto giving_up = [&](const std::string& label) {
        return logs.contains("ERROR", multicast_target,
                             "Giving up on multicast interface " + label + " after 10 consecutive errors");
    };
    for (const auto& [socket, label] : {std::pair{sockets[0], "a (127.0.0.1)"}, std::pair{sockets[1], "b (127.0.0.1)"}}) {
        fail_receives(*socket.socket, [&](std::size_t n) { return warnings(label) == n; });
        ASSERT_TRUE(eventually([&] { return giving_up(label); })) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(10u, warnings(label));
        if (label == std::string("a (127.0.0.1)")) {
            EXPECT_EQ(0u, logs.count_prefix("ERROR " + std::string(multicast_target) + ": All multicast"));
        }
    }

    // When the last loop has given up, the supervisor says so once and ends the stream.
    ASSERT_TRUE(supervisor.get());
    EXPECT_EQ(1u, logs.count_prefix("ERROR " + std::string(multicast_target) +
                                    ": All multicast sockets failed, stopping multicast discovery"));
    std::optional<std::optional<multicast::MulticastEvent>> end;
    events->try_receive([&](boost::system::error_code, std::optional<multicast::MulticastEvent> e) { end = e; });
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

TEST(ReceiveLoops, StopEndsLoopsAndSupervisorWithoutComplaint) {
    test::LogCapture logs;
    runtime::Runtime rt;
    std::vector<multicast::MulticastSocket> sockets{loopback_socket(rt, "a"), loopback_socket(rt, "b")};
    auto events = std::make_shared<multicast::MulticastEventChannel>(rt.executor(), multicast::multicast_event_capacity);
    runtime::CancellationToken stop;
    auto supervisor = std::async(std::launch::async, [&] {
        return finish(rt, multicast::supervise(sockets, "FP", events, stop));
    });
    std::this_thread::sleep_for(100ms);
    stop.cancel();
    ASSERT_TRUE(supervisor.get());
    EXPECT_EQ(0u, logs.count_prefix("ERROR"));
    EXPECT_EQ(0u, logs.count_prefix("WARN"));
}

TEST(Announce, SendsTheRecordMarkedAsAnnouncementAndStopsDuringADelay) {
    test::LogCapture logs;
    runtime::Runtime rt;
    // Two sockets: one whose destination listens, one whose destination cannot be sent to.
    udp::socket listener(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto out = loopback_socket(rt, "out");
    out.destination = listener.local_endpoint();
    auto broken = loopback_socket(rt, "broken");
    broken.destination = udp::endpoint(asio::ip::make_address("::1"), 9);
    const auto record = std::make_shared<multicast::Announcement>(
        model::RegisterDtoV2{"Desk", "2.2", std::nullopt, std::nullopt, "FP", 53318, model::ProtocolType::https, false});
    runtime::CancellationToken stop;
    auto announcing = std::async(std::launch::async, [&] {
        return finish(rt, multicast::announce({broken, out}, record, stop));
    });

    std::array<char, 2048> buffer{};
    for (int i = 0; i < 2; ++i) {
        const auto length = listener.receive(asio::buffer(buffer));
        auto message = json::read_text<model::MulticastMessageV2>(std::string_view(buffer.data(), length));
        ASSERT_TRUE(message);
        EXPECT_EQ("Desk", message->alias);
        EXPECT_NE(std::string::npos, std::string_view(buffer.data(), length).find(R"("announce":true)"));
    }
    // During the two-second delay before the third: no third announcement.
    stop.cancel();
    ASSERT_TRUE(announcing.get());
    listener.non_blocking(true);
    boost::system::error_code ec;
    listener.receive(asio::buffer(buffer), 0, ec);
    EXPECT_EQ(asio::error::would_block, ec);
    // The failing socket was warned about at each announcement and did not stop the other.
    EXPECT_EQ(2u, logs.count_prefix("WARN " + std::string(multicast_target) +
                                    ": Could not send multicast message to [::1]:9: "));
    EXPECT_EQ(2u, logs.count_prefix("DEBUG " + std::string(multicast_target) + ": Announcing via UDP multicast"));
}

}  // namespace
}  // namespace tidewren::discovery
