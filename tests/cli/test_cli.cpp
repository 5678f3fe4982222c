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
#include <regex>
#include <sstream>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tidewren::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A command on a terminal of its own, as a person runs it: what is typed goes to it, what
// it shows is read back.
class Terminal {
public:
    Terminal(const TestHosts& hosts, std::size_t host, const std::string& line) {
        hosts.run(host, [&] {
            pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
            if (pid_ == 0) {
                ::execl("/bin/sh", "sh", "-c", ("exec " + line).c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
        });
    }
    ~Terminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void type(std::string_view keys) { [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size()); }

    // Reads what the terminal shows until `text` appears (true) or `timeout` passes.
    bool shows(std::string_view text, std::chrono::milliseconds timeout = patience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{master_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            const auto n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            screen_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& screen() const { return screen_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
};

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

// How long a transfer took, as both sides sum it up after its size: "in 1.2 s (2.5 MiB/s)".
const std::string took = R"(in \d+\.\d s \(\d+(\.\d+)? (B|KiB|MiB|GiB)/s\))";

// Whether `text` has a match of `pattern` (ECMAScript).
bool shows(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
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
        // The device sockets of this test's commands, apart from any other's.
        fs::create_directory(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(root); }

    // Runs `arguments` (shell words) with tidewren on `host` as `alias`; `prefix` goes before
    // the command in the shell line (a pipe feeding it, say).
    std::unique_ptr<Process> run(std::size_t host, const std::string& alias, const std::string& arguments,
                                 const std::string& prefix = "") {
        const auto line = prefix + "exec " + command_line(alias, arguments);
        std::unique_ptr<Process> process;
        hosts.run(host, [&] { process = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", line}); });
        return process;
    }

    // tidewren with `arguments` as `alias`, as a shell command line.
    std::string command_line(const std::string& alias, const std::string& arguments) const {
        const auto home = root / alias;
        return "env XDG_RUNTIME_DIR=" + (root / "run").string() + " " + std::string(TIDEWREN_CLI) + " --alias " +
               alias + " --data-dir " + (home / "data").string() + " --download-dir " +
               (home / "downloads").string() + " " + arguments;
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
    const auto sent = sender->stdout_rest();
    EXPECT_TRUE(shows(sent, R"(Sent 2 file\(s\) to Beta, 3\.0 MiB )" + took + R"(\.)"))
        << sent;
    EXPECT_EQ(0, receiver->wait(30s)) << receiver->stderr_text();
    const auto shown = receiver->stdout_rest();
    EXPECT_NE(std::string::npos, shown.find(") wants to send 2 file(s), 3.0 MiB:\n  one.txt  (10 B)\n")) << shown;
    EXPECT_TRUE(shows(shown, R"(Received 2 file\(s\) from Alpha, 3\.0 MiB )" + took + R"(, 0 failed\.)")) << shown;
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
    const auto sent = sender->stdout_rest();
    EXPECT_TRUE(shows(sent, R"(Sent 1 file\(s\) to Beta, 17 B )" + took)) << sent;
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

// The commands of a device beside its running receiver are that device: the same helper,
// the same port, the same identity on the network; a transfer under way into it is left
// alone, and one send runs at a time.
TEST_F(Cli, CommandsBesideAReceiverGoThroughItsHelper) {
    write_random_file(root / "out" / "big.bin", 256 << 20);
    std::ofstream(root / "out" / "note.txt") << "note";
    auto alpha = run(0, "Alpha", "receive --yes");
    auto beta = run(1, "Beta", "receive --yes");
    EXPECT_EQ(0u, alpha->stdout_line().value_or("<none>").find("Receiving into ")) << alpha->stderr_text();
    EXPECT_EQ(0u, beta->stdout_line().value_or("<none>").find("Receiving into ")) << beta->stderr_text();

    // Alpha's send goes through Alpha's receiver.
    auto sender = run(0, "Alpha", "--json send --wait 20 Beta " + (root / "out" / "big.bin").string());
    bool progressing = false;
    while (auto line = sender->stdout_line(60s)) {
        if (line->find(R"("type":"send_progress")") != std::string::npos) {
            progressing = true;
            break;
        }
    }
    ASSERT_TRUE(progressing) << sender->stderr_text();

    // During the transfer into Beta: Beta's status is its receiver's, and takes nothing away.
    auto status = run(1, "Beta", "status");
    EXPECT_EQ(0, status->wait(30s)) << status->stderr_text();
    const auto shown = status->stdout_rest();
    EXPECT_NE(std::string::npos, shown.find("Port:       53318\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("Helper:     the receiver's (tidewren receive, pid ")) << shown;
    // A second send of Alpha's while the first runs is refused, naming the first.
    auto second = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "note.txt").string());
    EXPECT_EQ(1, second->wait(60s));
    EXPECT_NE(std::string::npos,
              second->stderr_text().find("another transfer is in progress: 1 file(s) to Beta (tidewren, pid "))
        << second->stderr_text();

    EXPECT_EQ(0, sender->wait(120s)) << sender->stderr_text();
    EXPECT_NE(std::string::npos, sender->stdout_rest().find(R"("status":"sent")"));
    EXPECT_EQ(read_file(root / "out" / "big.bin"), read_file(root / "Beta" / "downloads" / "big.bin"));

    // Beta knows Alpha at one port, its receiver's: no second helper announced itself.
    auto devices = run(1, "Beta", "--json devices --wait 1");
    EXPECT_EQ(0, devices->wait(30s)) << devices->stderr_text();
    const auto listed = devices->stdout_rest();
    EXPECT_NE(std::string::npos, listed.find(R"("alias":"Alpha")")) << listed;
    EXPECT_EQ(std::string::npos, listed.find(R"("port":53319)")) << listed;

    beta->signal(SIGINT);
    EXPECT_EQ(0, beta->wait(30s)) << beta->stderr_text();
    const auto received = beta->stdout_rest();
    EXPECT_TRUE(shows(received, R"(Received 1 file\(s\) from Alpha, 256\.0 MiB )" + took + R"(, 0 failed\.)"))
        << received;
    // The bar of a file being received is drawn on a terminal only.
    EXPECT_EQ(std::string::npos, received.find("big.bin [")) << received;
    alpha->signal(SIGINT);
    EXPECT_EQ(0, alpha->wait(30s)) << alpha->stderr_text();
}

// The receiving user stops in the middle of a transfer: the sender says the receiver
// cancelled, rather than showing a broken connection.
TEST_F(Cli, AReceiverStoppingMidTransferIsACancelByTheReceiver) {
    write_random_file(root / "out" / "big.bin", 256 << 20);
    auto receiver = run(1, "Beta", "receive --yes");
    EXPECT_EQ(0u, receiver->stdout_line().value_or("<none>").find("Receiving into "));
    auto sender = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "big.bin").string());
    std::string shown;
    bool progressing = false;
    while (auto line = sender->stdout_line(60s)) {
        shown += *line + "\n";
        if (line->starts_with("[")) {
            progressing = true;
            break;
        }
    }
    ASSERT_TRUE(progressing) << shown << sender->stderr_text();
    EXPECT_NE(std::string::npos, shown.find("Waiting for Beta to accept…\n")) << shown;
    receiver->signal(SIGINT);
    EXPECT_EQ(4, sender->wait(60s)) << sender->stderr_text();
    EXPECT_NE(std::string::npos, sender->stdout_rest().find("Beta cancelled the transfer after 0 file(s).\n"));
    receiver->wait(30s);
    EXPECT_FALSE(fs::exists(root / "Beta" / "downloads" / "big.bin"));
}

// Every path is checked before anything is offered: the receiver never sees an offer.
TEST_F(Cli, SendChecksEveryPathBeforeTheOffer) {
    std::ofstream(root / "out" / "a.txt") << "a";
    std::ofstream(root / "out" / "note.txt") << "note";
    fs::create_directory(root / "out" / "album");
    std::ofstream(root / "out" / "album" / "photo.jpg") << "photo";
    auto receiver = run(1, "Beta", "--json receive --yes --once");
    struct Case {
        std::string paths;
        std::string said;
    };
    const auto out = (root / "out").string();
    const std::vector<Case> cases{
        {out + "/a.txt " + out + "/missing.txt", out + "/missing.txt: No such file or directory"},
        {out + "/album", out + "/album is a folder; sending folders is not supported yet"},
    };
    for (const auto& c : cases) {
        auto sender = run(0, "Alpha", "send --wait 20 Beta " + c.paths);
        EXPECT_EQ(1, sender->wait(60s)) << c.paths;
        const auto said = sender->stderr_text();
        EXPECT_NE(std::string::npos, said.find("tidewren: " + c.said)) << said;
        EXPECT_NE(std::string::npos, said.find("tidewren: nothing was sent")) << said;
        EXPECT_EQ(std::string::npos, sender->stdout_rest().find("Sending")) << c.paths;
    }
    // The first offer Beta sees is the one that could be sent.
    auto sender = run(0, "Alpha", "send --wait 20 Beta " + out + "/note.txt");
    EXPECT_EQ(0, sender->wait(60s)) << sender->stderr_text();
    EXPECT_EQ(0, receiver->wait(30s));
    const auto received = receiver->stdout_rest();
    const auto offer = received.find(R"("type":"receive_request")");
    ASSERT_NE(std::string::npos, offer) << received;
    EXPECT_NE(std::string::npos, received.find(R"("fileName":"note.txt")", offer)) << received;
    EXPECT_EQ(std::string::npos, received.find(R"("type":"receive_request")", offer + 1)) << received;
    EXPECT_FALSE(fs::exists(root / "Beta" / "downloads" / "album"));
}

// An answer typed before an offer is on screen answers nothing: the offer waits for the
// one typed after it.
TEST_F(Cli, AnAnswerTypedAheadDoesNotAcceptTheNextOffer) {
    std::ofstream(root / "out" / "note.txt") << "note";
    Terminal receiver(hosts, 1, command_line("Beta", "receive --once"));
    ASSERT_TRUE(receiver.shows("Press Ctrl-C to stop.")) << receiver.screen();
    receiver.type("y\n");
    auto sender = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "note.txt").string());
    ASSERT_TRUE(receiver.shows("Accept? [y/N] ", 60s)) << receiver.screen();
    EXPECT_FALSE(receiver.shows("Accepted.", 1s)) << receiver.screen();
    receiver.type("n\n");
    EXPECT_TRUE(receiver.shows("Declined.")) << receiver.screen();
    EXPECT_EQ(3, sender->wait(60s)) << sender->stderr_text();
    EXPECT_FALSE(fs::exists(root / "Beta" / "downloads" / "note.txt"));
}

class CliOnASlowLink : public Cli {
protected:
    // What Alpha sends takes about two seconds for a few MiB.
    void link_hosts() override {
        const auto& link = hosts.link(0, 1);
        hosts.exec_checked(0, {"tc", "qdisc", "add", "dev", link.a.interface, "root", "tbf", "rate", "24mbit",
                               "burst", "64kbit", "latency", "500ms"});
    }
};

// On a terminal the receiver shows each file's bar while it comes, full once it is saved,
// and both sides sum the transfer up.
TEST_F(CliOnASlowLink, TheReceiverShowsABarPerFileAndBothSidesASummary) {
    std::ofstream(root / "out" / "a.txt") << "first";
    write_random_file(root / "out" / "big.bin", 6 << 20);
    Terminal receiver(hosts, 1, command_line("Beta", "receive --yes --once"));
    ASSERT_TRUE(receiver.shows("Press Ctrl-C to stop.")) << receiver.screen();
    auto sender = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "a.txt").string() + " " +
                                      (root / "out" / "big.bin").string());
    ASSERT_TRUE(receiver.shows(" failed.", 120s)) << receiver.screen();
    const auto& screen = receiver.screen();
    // Under way: the file's name, its bar, bytes of its size, speed, time left, which file.
    const std::string bar = R"(\r\x1b\[Kbig\.bin \[#* *\] +)";
    EXPECT_TRUE(shows(screen, bar + R"(\d{1,2}%  \d+\.\d MiB / 6\.0 MiB  \d+(\.\d+)? [KM]iB/s  ETA \S+  file 2/2)"))
        << screen;
    EXPECT_TRUE(shows(screen, bar + R"(100%  6\.0 MiB / 6\.0 MiB  [^\r\n]*file 2/2\r\nSaved )")) << screen;
    EXPECT_NE(std::string::npos, screen.find("file 2/2\r\nSaved " + (root / "Beta" / "downloads" / "big.bin").string()))
        << screen;
    EXPECT_EQ(std::string::npos, screen.find("a.txt [")) << screen;
    EXPECT_TRUE(shows(screen, R"(Received 2 file\(s\) from Alpha, 6\.0 MiB )" + took + R"(, 0 failed\.)"))
        << screen;

    EXPECT_EQ(0, sender->wait(60s)) << sender->stderr_text();
    const auto sent = sender->stdout_rest();
    EXPECT_TRUE(shows(sent, R"(Sent 2 file\(s\) to Beta, 6\.0 MiB )" + took + R"(\.\n)"))
        << sent;
}

}  // namespace
}  // namespace tidewren::test
