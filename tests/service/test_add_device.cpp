// Reaching a helper by its address where multicast does not carry: two real helpers on
// test hosts routed through a third, one adding the other by IPv4 address and by a host
// name its own /etc/hosts knows; a link-local IPv6 address with its zone; addresses where
// no helper answers; remembered devices across restarts.

#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/helper.hpp"
#include "support/process.hpp"
#include "support/test_hosts.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tidewren::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path sources = fs::path(__FILE__).parent_path().parent_path();

// The index of `interface` on `host`, as text.
std::string interface_index(const TestHosts& hosts, std::size_t host, const std::string& interface) {
    const auto shown = hosts.exec_checked(host, {"ip", "-o", "link", "show", "dev", interface});
    return shown.substr(0, shown.find(':'));
}

std::string add_line(const std::string& host, std::optional<int> port = std::nullopt) {
    auto line = R"({"cmd":"add_device","host":")" + host + R"(")";
    if (port)
        line += R"(,"port":)" + std::to_string(*port);
    return line + "}";
}

// The fingerprints `helper` lists.
std::vector<std::string> listed(Helper& helper) {
    helper.command(R"({"cmd":"list_devices"})");
    std::vector<std::string> out;
    if (auto devices = helper.next("devices", 10s))
        for (const auto& device : devices->at("devices").as_array())
            out.push_back(device.find("fingerprint")->as_string());
    return out;
}

// Alpha on host 0 and Beta on host 1, on two links routed through host 2: multicast does
// not cross the router, so neither discovers the other. Alpha runs with an /etc/hosts of
// its own that names Beta "beta.test" (and an /etc/resolv.conf that leads nowhere).
class ByAddress : public ::testing::Test {
protected:
    TestHosts hosts{3};
    fs::path root = make_temp_dir("tw-add");
    std::optional<Helper> a;
    std::optional<Helper> b;
    // Beta's IPv4 address as Alpha reaches it.
    std::string beta_ipv4 = "10.77.1.2";

    virtual void link_hosts() {
        // 10.77.0.1 Alpha, 10.77.0.3 and 10.77.1.3 the router, 10.77.1.2 Beta.
        hosts.route(0, 2, 1);
    }

    void SetUp() override {
        link_hosts();
        std::ofstream(root / "hosts") << "127.0.0.1 localhost\n" << beta_ipv4 << " beta.test\n";
        // Nothing answers there in the host: other names fail at once.
        std::ofstream(root / "resolv.conf") << "nameserver 127.0.0.1\n";
        start_alpha();
        b.emplace(TIDEWREN_HELPER, hosts, 1, "Beta", root / "b");
        ASSERT_TRUE(a->started() && b->started());
    }
    void TearDown() override {
        a.reset();
        b.reset();
        fs::remove_all(root);
    }

    // (Again) with the same data directory.
    void start_alpha() {
        a.reset();
        const std::vector<std::string> own_hosts{
            "/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount --bind " + (root / "hosts").string() + " /etc/hosts && { mount --bind " +
                (root / "resolv.conf").string() + " /etc/resolv.conf 2>/dev/null; exec \"$0\" \"$@\"; }"};
        a.emplace(TIDEWREN_HELPER, hosts, 0, "Alpha", root / "a", own_hosts);
    }
};

TEST_F(ByAddress, AddedByAddressOrHostNameBothLearnEachOtherAndFilesGo) {
    // Both announced themselves at start; nobody heard it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(listed(*a).empty());
    EXPECT_TRUE(listed(*b).empty());

    std::string beta;
    for (const auto& [host, port] : std::vector<std::pair<std::string, std::optional<int>>>{
             {beta_ipv4, std::nullopt}, {"beta.test", 53318}}) {
        a->command(add_line(host, port));
        auto added = a->next("device_added", 30s);
        ASSERT_TRUE(added) << host << " " << (a->seen().empty() ? "" : a->seen().back().line);
        EXPECT_EQ(host, added->text("host"));
        EXPECT_EQ(53318u, added->number("port"));
        const auto& device = added->at("device");
        EXPECT_EQ("Beta", device.find("alias")->as_string());
        EXPECT_EQ("https", device.find("protocol")->as_string());
        if (host == beta_ipv4) {
            EXPECT_EQ(beta_ipv4, device.find("host")->as_string()) << added->line;
        }
        beta = device.find("fingerprint")->as_string();
    }

    // The register went both ways: Beta lists Alpha without ever hearing of it otherwise.
    ASSERT_TRUE(b->wait_for_peer("Alpha"));

    std::ofstream(root / "note.txt") << "by address";
    a->command(send_line(beta, {root / "note.txt"}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request) << a->next("send_end", 1s).value_or(Event{}).line;
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    auto sent = a->next("send_end");
    ASSERT_TRUE(sent);
    EXPECT_EQ("sent", sent->text("status")) << sent->line;
    ASSERT_TRUE(b->next("receive_end"));
    EXPECT_EQ("by address", read_file(b->downloads() / "note.txt"));

    // Remembered once, under the address last given for it.
    a->command(R"({"cmd":"list_remembered"})");
    auto remembered = a->next("remembered");
    ASSERT_TRUE(remembered);
    EXPECT_EQ(R"({"type":"remembered","devices":[{"fingerprint":")" + beta +
                  R"(","alias":"Beta","host":"beta.test","port":53318}]})",
              remembered->line);
}

// The two on one link: a link-local IPv6 address works with its zone.
class OnOneLink : public ByAddress {
protected:
    void link_hosts() override {
        hosts.link(0, 1);
        beta_ipv4 = "10.77.0.2";
    }
};

TEST_F(OnOneLink, ALinkLocalAddressIsAddedWithItsZoneByNameAndListedByIndex) {
    const auto ipv6 = hosts.link_local(1, "tw0");
    a->command(add_line("[" + ipv6 + "%tw0]"));
    auto added = a->next("device_added", 30s);
    ASSERT_TRUE(added) << (a->seen().empty() ? "" : a->seen().back().line);
    EXPECT_EQ(ipv6 + "%" + interface_index(hosts, 0, "tw0"), added->at("device").find("host")->as_string())
        << added->line;
    EXPECT_EQ("Beta", added->at("device").find("alias")->as_string());
}

TEST_F(ByAddress, AddressesWhereNoHelperAnswersFailWithTheReason) {
    // A plain TCP server and an HTTPS server whose register answer names another
    // fingerprint than its certificate's, both on Beta's host.
    const auto script = (sources / "service" / "register_server.py").string();
    const auto fixtures = sources / "fixtures" / "identity";
    std::unique_ptr<Process> plain;
    std::unique_ptr<Process> impostor;
    hosts.run(1, [&] {
        plain = std::make_unique<Process>(
            "/usr/bin/python3", std::vector<std::string>{script, "--address", beta_ipv4, "--port", "53401", "--mode", "plain"});
        impostor = std::make_unique<Process>(
            "/usr/bin/python3",
            std::vector<std::string>{script, "--address", beta_ipv4, "--port", "53402", "--mode", "https", "--cert",
                                     (fixtures / "good-cert.pem").string(), "--key",
                                     (fixtures / "good-key.pem").string(), "--fingerprint", std::string(64, 'A')});
    });
    ASSERT_EQ("listening", plain->stdout_line().value_or("<none>"));
    ASSERT_EQ("listening", impostor->stdout_line().value_or("<none>"));

    struct Case {
        std::string host;
        std::optional<int> port;
        std::string error_start;
    };
    const std::vector<Case> cases{
        {beta_ipv4, 53400, "connection failed: "},
        {beta_ipv4, 53401, "TLS handshake failed: "},
        {beta_ipv4, 53402, "fingerprint mismatch: the device's certificate has "},
        {"10.77.0.1", std::nullopt, "that is this device"},
        {"nobody.test", std::nullopt, "name resolution failed: "},
        {"fe80::1%nosuch0", std::nullopt, "no network interface \"nosuch0\""},
        {beta_ipv4, 0, "port 0 is no port a device listens on"},
        {"", std::nullopt, "host is empty"},
    };
    for (const auto& c : cases) {
        a->command(add_line(c.host, c.port));
        auto failed = a->next("device_add_failed", 30s);
        ASSERT_TRUE(failed) << c.host;
        EXPECT_EQ(c.host, failed->text("host"));
        EXPECT_EQ(c.port.value_or(53318), static_cast<int>(failed->number("port")));
        EXPECT_EQ(0u, failed->text("error").find(c.error_start)) << failed->line;
    }
    EXPECT_TRUE(listed(*a).empty());
    a->command(R"({"cmd":"list_remembered"})");
    EXPECT_EQ(R"({"type":"remembered","devices":[]})", a->next("remembered").value_or(Event{}).line);
}

TEST_F(ByAddress, RememberedDevicesComeBackAfterARestartUntilForgotten) {
    a->command(add_line(beta_ipv4));
    auto added = a->next("device_added", 30s);
    ASSERT_TRUE(added);
    const auto beta = added->at("device").find("fingerprint")->as_string();
    const auto file = root / "a" / "data" / "devices.json";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(file).permissions());

    // Added again at start, without a word to the front end.
    start_alpha();
    std::vector<std::string> found;
    for (int i = 0; i < 50 && found.empty(); ++i) {
        found = listed(*a);
        if (found.empty())
            std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(std::vector<std::string>{beta}, found);
    for (const auto& event : a->seen())
        EXPECT_EQ(std::string::npos, event.type().find("device_add")) << event.line;

    a->command(R"({"cmd":"forget_device","fingerprint":")" + beta + R"("})");
    EXPECT_EQ(R"({"type":"device_forgotten","fingerprint":")" + beta + R"(","remembered":true})",
              a->next("device_forgotten").value_or(Event{}).line);
    a->command(R"({"cmd":"forget_device","fingerprint":")" + beta + R"("})");
    EXPECT_EQ(R"({"type":"device_forgotten","fingerprint":")" + beta + R"(","remembered":false})",
              a->next("device_forgotten").value_or(Event{}).line);

    start_alpha();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(listed(*a).empty());
    a->command(R"({"cmd":"list_remembered"})");
    EXPECT_EQ(R"({"type":"remembered","devices":[]})", a->next("remembered").value_or(Event{}).line);
}

}  // namespace
}  // namespace tidewren::test
