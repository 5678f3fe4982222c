// The device list fed by peers that register with this device's real HTTPS server: the
// service records each registration in the device store, whose bound keeps the list
// small however many fingerprints register.

#include "service/devices.hpp"
#include "service/receive.hpp"

#include "core/http/server/mod.hpp"
#include "core/runtime/strand.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/listener.hpp"
#include "support/certificates.hpp"
#include "support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tidewren::service {
namespace {

namespace asio = boost::asio;
namespace server = http::server;
using namespace std::chrono_literals;

constexpr std::uint16_t port = 53318;

// The service's event loop behind a real server on 127.0.0.1, with a device store of
// `capacity` peers.
class RegisteredPeers : public ::testing::Test {
protected:
    static constexpr std::size_t capacity = 8;

    runtime::Runtime rt;
    test::TestCertificate certificate = test::make_valid_certificate();
    std::shared_ptr<ServiceState> state = std::make_shared<ServiceState>();
    std::shared_ptr<server::ServerEventChannel> events =
        std::make_shared<server::ServerEventChannel>(rt.executor(), server::server_event_capacity);
    std::optional<server::StopSender> stop;
    server::ServerHandle handle;

    void SetUp() override {
        state->executor = rt.executor();
        state->file_pool = &rt.file_pool();
        state->outbox = std::make_shared<control::EventOutbox>();
        state->identity.fingerprint = certificate.fingerprint;
        state->store = std::make_shared<discovery::DeviceStore>(capacity);
        asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), event_loop(state, events), asio::detached);

        server::AppState app;
        app.device_info = std::make_shared<server::SharedDeviceInfo>(
            server::DeviceInfo{"Desk", "2.2", certificate.fingerprint, "Linux", model::DeviceType::desktop});
        // As the service runs it: the web share takes uploads, so a client certificate is
        // asked for but not required.
        auto web_share = std::make_shared<server::WebShareConfig>();
        web_share->mode = server::WebShareUpload{};
        app.web_share = web_share;
        app.receive = std::make_shared<server::ReceiveContext>();
        app.receive->events = events;
        auto listener =
            util::listen_on(rt.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ASSERT_TRUE(listener) << listener.error().message();
        auto [tx, rx] = runtime::oneshot<std::monostate>();
        stop = std::move(tx);
        handle = server::start_server(rt.executor(), std::move(*listener),
                                      server::TlsIdentity{certificate.certificate_pem, certificate.private_key_pem},
                                      std::move(app), std::move(rx));
    }

    void TearDown() override {
        stop.reset();
        std::promise<void> ended;
        asio::co_spawn(
            rt.executor(),
            [this, &ended]() -> asio::awaitable<void> {
                co_await handle.wait();
                ended.set_value();
            },
            asio::detached);
        ended.get_future().wait_for(5s);
        events->close();
    }

    std::vector<std::string> listed() {
        std::vector<std::string> fingerprints;
        for (const auto& device : device_list(*state))
            fingerprints.push_back(device.fingerprint);
        return fingerprints;
    }
};

std::string fingerprint_of(int peer) {
    return fmt::format("{:064X}", peer);
}

TEST_F(RegisteredPeers, RegistersUnderEverNewFingerprintsLeaveTheLatestWithinTheBound) {
    constexpr int peers = 30;
    for (int i = 0; i < peers; ++i) {
        // A register without a client certificate, so nothing proves the fingerprint.
        const auto body = fmt::format(
            R"({{"alias":"Peer {}","version":"2.2","deviceModel":null,"deviceType":"headless","fingerprint":"{}",)"
            R"("port":{},"protocol":"https","download":false}})",
            i, fingerprint_of(i), 53319 + i % 8);
        const auto answer = test::run_command(
            fmt::format("curl -sS -k --max-time 30 --noproxy '*' -o /dev/null -w '%{{http_code}}' -d '{}' "
                        "https://127.0.0.1:{}/api/tidewren/v2/register",
                        body, port));
        ASSERT_EQ(0, answer.status) << i;
        ASSERT_EQ("200", answer.output) << i;
        // The service records registrations in the order the server passes them on.
        for (int wait = 0; wait < 500 && state->store->get_device(fingerprint_of(i)) == std::nullopt; ++wait)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(state->store->get_device(fingerprint_of(i))) << i;
    }

    std::vector<std::string> latest;
    for (int i = peers - static_cast<int>(capacity); i < peers; ++i)
        latest.push_back(fingerprint_of(i));
    EXPECT_EQ(latest, listed());
    EXPECT_EQ(capacity, state->store->all_devices().size());
    const auto kept = state->store->get_device(fingerprint_of(peers - 1));
    ASSERT_TRUE(kept);
    EXPECT_EQ("127.0.0.1", kept->record.address);
    EXPECT_EQ("Peer 29", kept->record.alias);
}

// Peers that register with megabytes in every text they describe themselves with: each
// device stays small, and so does the "devices" line the front end reads.
TEST_F(RegisteredPeers, RegistersWithHugeTextsLeaveEachDeviceAndTheListSmall) {
    const std::string huge(800 * 1024, 'x');
    for (std::size_t i = 0; i < capacity; ++i) {
        const auto body = fmt::format(
            R"({{"alias":"{}","version":"{}","deviceModel":"{}","deviceType":"{}","fingerprint":"{}{}",)"
            R"("port":53319,"protocol":"https"}})",
            huge, huge, huge, huge, fingerprint_of(static_cast<int>(i)), huge);
        const auto file = std::filesystem::path(::testing::TempDir()) / "huge-register.json";
        {
            std::ofstream out(file, std::ios::binary);
            out << body;
        }
        const auto answer = test::run_command(
            fmt::format("curl -sS -k --max-time 30 --noproxy '*' -o /dev/null -w '%{{http_code}}' --data-binary @{} "
                        "https://127.0.0.1:{}/api/tidewren/v2/register",
                        file.string(), port));
        ASSERT_EQ("200", answer.output) << i;
    }
    for (int wait = 0; wait < 500 && state->store->all_devices().size() < capacity; ++wait)
        std::this_thread::sleep_for(10ms);
    const auto devices = device_list(*state);
    ASSERT_EQ(capacity, devices.size());
    for (const auto& device : devices) {
        EXPECT_EQ(model::alias_max_bytes, device.alias.size());
        EXPECT_EQ(model::device_model_max_bytes, device.device_model.value_or("").size());
        EXPECT_EQ(model::fingerprint_max_bytes, device.fingerprint.size());
    }
    for (const auto& entry : state->store->all_devices())
        EXPECT_EQ(model::version_max_bytes, entry.record.version.size());
    // The whole list, as the front end receives it: a KiB or so per device.
    const auto line = control::to_json(control::ControlEvent{control::event::Devices{devices}});
    EXPECT_LT(line.size(), capacity * 2 * 1024) << line.size();
}

}  // namespace
}  // namespace tidewren::service
