// The command-line front end on two test hosts: a receiver and a sender, each running its
// own helper, as people would run them on two machines.

#include "core/json/parser.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/test_hosts.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tidewren::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every line of `text` is one JSON object.
bool json_lines(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        auto parsed = json::parse(line);
        if (!parsed || !parsed->is_object())
            return false;
        any = true;
    }
    return any;
}

class Cli : public ::testing::Test {
protected:
    // Host 2 only routes, where a test asks for it.
    TestHosts hosts{3};
    fs::path root = make_temp_dir("tw-cli");

    virtual void link_hosts() { hosts.link(0, 1); }

    void SetUp() override {
        link_hosts();
        fs::create_directories(root / "out");
    }
    void TearDown() override { fs::remove_all(root); }

    // Runs `arguments` (shell words) with tidewren on `host` as `alias`; `prefix` goes before
    // the command in the shell line (a pipe feeding it, say).
    std::unique_ptr<Process> run(std::size_t host, const std::string& alias, const std::string& arguments,
                                 const std::string& prefix = "") {
        const auto home = root / alias;
        const auto line = prefix + "exec " + std::string(TIDEWREN_CLI) + " --alias " + alias + " --data-dir " +
                          (home / "data").string() + " --download-dir " + (home / "downloads").string() + " " +
                          arguments;
        std::unique_ptr<Process> process;
        hosts.run(host, [&] { process = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", line}); });
        return process;
    }
};

TEST_F(Cli, ReceiveOnceAndSendMoveFilesIntact) {
    std::ofstream(root / "out" / "one.txt") << "first file";
    write_random_file(root / "out" / "two.bin", 3 << 20);
    auto receiver = run(1, "Beta", "receive --yes --once");
    EXPECT_EQ(0u, receiver->stdout_line().value_or("<none>").find("Receiving into "));
    auto sender = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "one.txt").string() + " " +
                                      (root / "out" / "two.bin").string());
    EXPECT_EQ(0, sender->wait(60s)) << sender->stderr_text();
    EXPECT_NE(std::string::npos, sender->stdout_rest().find("Sent 2 file(s) to Beta.")) ;
    EXPECT_EQ(0, receiver->wait(30s)) << receiver->stderr_text();
    const auto shown = receiver->stdout_rest();
    EXPECT_NE(std::string::npos, shown.find(") wants to send 2 file(s), 3.0 MiB:\n  one.txt  (10 B)\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("Received 2 file(s) from Alpha, 0 failed.")) << shown;
    for (const auto* name : {"one.txt", "two.bin"}) {
        EXPECT_NE(std::string::npos, shown.find("Saved " + (root / "Beta" / "downloads" / name).string())) << shown;
        EXPECT_EQ(read_file(root / "out" / name), read_file(root / "Beta" / "downloads" / name)) << name;
    }
}

TEST_F(Cli, AnUnknownPeerAndADecliningReceiver) {
    std::ofstream(root / "out" / "note.txt") << "note";
    auto lost = run(0, "Alpha", "send --wait 2 Nobody " + (root / "out" / "note.txt").string());
    EXPECT_EQ(1, lost->wait(30s));
    EXPECT_NE(std::string::npos, lost->stderr_text().find("tidewren: no device \"Nobody\" appeared within 2 s"));

    auto receiver = run(1, "Beta", "receive --once", "echo n | ");
    receiver->stdout_line();
    auto sender = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "note.txt").string());
    EXPECT_EQ(3, sender->wait(60s)) << sender->stderr_text();
    EXPECT_NE(std::string::npos, sender->stdout_rest().find("Beta declined."));
    EXPECT_EQ(0, receiver->wait(30s));
    EXPECT_NE(std::string::npos, receiver->stdout_rest().find("Declined."));
    EXPECT_TRUE(fs::is_empty(root / "Beta" / "downloads"));
}

TEST_F(Cli, CtrlCCancelsASendAndJsonOutputIsOneObjectPerLine) {
    write_random_file(root / "out" / "big.bin", 256 << 20);
    auto receiver = run(1, "Beta", "--json receive --yes --once");
    auto sender = run(0, "Alpha", "--json send --wait 20 Beta " + (root / "out" / "big.bin").string());
    std::string first;
    for (int i = 0; i < 1000; ++i) {
        auto line = sender->stdout_line(60s);
        ASSERT_TRUE(line) << sender->stderr_text();
        first += *line + "\n";
        if (line->find(R"("type":"send_progress")") != std::string::npos)
            break;
    }
    sender->signal(SIGINT);
    EXPECT_EQ(4, sender->wait(60s)) << sender->stderr_text();
    const auto sent = first + sender->stdout_rest();
    EXPECT_TRUE(json_lines(sent)) << sent;
    EXPECT_NE(std::string::npos, sent.find(R"("type":"send_end")")) << sent;
    EXPECT_NE(std::string::npos, sent.find(R"("status":"cancelled")")) << sent;

    EXPECT_EQ(1, receiver->wait(60s));
    const auto received = receiver->stdout_rest();
    EXPECT_TRUE(json_lines(received)) << received;
    EXPECT_NE(std::string::npos, received.find(R"("reason":"cancelled")")) << received;
    EXPECT_FALSE(fs::exists(root / "Beta" / "downloads" / "big.bin"));
}

// The helper of a command is driven over a socketpair it inherits: on its host nothing
// listens but its server for peers, no control port another local user could take over.
TEST_F(Cli, TheHelperOfACommandListensForPeersOnly) {
    auto receiver = run(1, "Beta", "receive");
    EXPECT_EQ(0u, receiver->stdout_line().value_or("<none>").find("Receiving into "));
    const auto listeners = hosts.run(1, [] { return run_command("ss -Htln | awk '{print $4}' | LC_ALL=C sort"); });
    EXPECT_EQ("0.0.0.0:53318\n[::]:53318\n", listeners.output);
    receiver->signal(SIGINT);
    EXPECT_EQ(0, receiver->wait(30s)) << receiver->stderr_text();
}

// Alpha on host 0 and Beta on host 1 on two links routed through host 2: multicast does
// not get across, so Alpha names Beta by its address.
class CliByAddress : public Cli {
protected:
    void link_hosts() override {
        // 10.77.0.1 Alpha, 10.77.0.3 and 10.77.1.3 the router, 10.77.1.2 Beta.
        hosts.route(0, 2, 1);
    }
};

TEST_F(CliByAddress, SendToAnAddressRemembersItUntilForgotten) {
    std::ofstream(root / "out" / "note.txt") << "across the router";
    auto receiver = run(1, "Beta", "receive --yes");
    EXPECT_EQ(0u, receiver->stdout_line().value_or("<none>").find("Receiving into "));

    // By name, nobody is there to be found.
    auto lost = run(0, "Alpha", "send --wait 2 Beta " + (root / "out" / "note.txt").string());
    EXPECT_EQ(1, lost->wait(30s));
    EXPECT_NE(std::string::npos, lost->stderr_text().find("no device \"Beta\" appeared within 2 s")) << lost->stderr_text();

    auto sender = run(0, "Alpha", "send 10.77.1.2:53318 " + (root / "out" / "note.txt").string());
    EXPECT_EQ(0, sender->wait(60s)) << sender->stderr_text();
    EXPECT_NE(std::string::npos, sender->stdout_rest().find("Sent 1 file(s) to Beta."));
    EXPECT_EQ("across the router", read_file(root / "Beta" / "downloads" / "note.txt"));

    // A new helper adds Beta again at its start: listed, and marked as remembered.
    auto devices = run(0, "Alpha", "devices --wait 3");
    EXPECT_EQ(0, devices->wait(30s)) << devices->stderr_text();
    const auto table = devices->stdout_rest();
    EXPECT_NE(std::string::npos, table.find("Beta *")) << table;
    EXPECT_NE(std::string::npos, table.find("10.77.1.2:53318")) << table;

    auto forget = run(0, "Alpha", "devices forget 10.77.1.2");
    EXPECT_EQ(0, forget->wait(30s)) << forget->stderr_text();
    EXPECT_NE(std::string::npos, forget->stdout_rest().find("Forgot Beta (")) << forget->stderr_text();
    auto after = run(0, "Alpha", "devices --wait 2");
    EXPECT_EQ(0, after->wait(30s)) << after->stderr_text();
    EXPECT_EQ("No devices found.\n", after->stdout_rest());

    // Where nothing answers, the reason.
    auto refused = run(0, "Alpha", "devices add 10.77.1.2:53400");
    EXPECT_EQ(1, refused->wait(30s));
    EXPECT_NE(std::string::npos, refused->stderr_text().find("could not add 10.77.1.2:53400: connection failed: "))
        << refused->stderr_text();

    receiver->signal(SIGINT);
    EXPECT_EQ(0, receiver->wait(30s)) << receiver->stderr_text();
}

}  // namespace
}  // namespace tidewren::test
