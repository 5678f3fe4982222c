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
#include <set>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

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

    // Reads what the terminal shows until `text` appears (true) or `timeout` passes; with
    // `from`, only what it showed from that position on counts.
    bool shows(std::string_view text, std::chrono::milliseconds timeout = patience, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen_.find(text, from) == std::string::npos) {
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
    // Text without a single line gives false, so a command that printed nothing does not pass for
    // valid JSON output.
    return any;
}

// How long a transfer took, as both sides sum it up after its size: "in 1.2 s (2.5 MiB/s)",
// "in 0.04 s (78.4 MiB/s)".
const std::string took = R"(in \d+\.\d\d? s \(\d+(\.\d+)? (B|KiB|MiB|GiB)/s\))";

// Whether `text` has a match of `pattern` (ECMAScript).
bool shows(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

class Cli : public ::testing::Test {
protected:
    // Host 2 only routes, where a test asks for it.
    TestHosts hosts{3};
    fs::path root = make_temp_dir("tw-cli");

    // SetUp calls this rather than the constructor, because a virtual call made while Cli is being
    // built would not reach the override in CliByAddress.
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
        return run_line(host, prefix + "exec " + command_line(alias, arguments));
    }

    // Runs the shell command `line` on `host`.
    std::unique_ptr<Process> run_line(std::size_t host, const std::string& line) {
        std::unique_ptr<Process> process;
        hosts.run(host, [&] { process = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", line}); });
        return process;
    }

    // tidewren with `arguments` as `alias`, as a shell command line. No config file of the
    // machine's user gets in: the config directory is one where the test writes none.
    std::string command_line(const std::string& alias, const std::string& arguments) const {
        const auto home = root / alias;
        return "env XDG_RUNTIME_DIR=" + (root / "run").string() + " XDG_CONFIG_HOME=" + (root / "config").string() +
               " " + std::string(TIDEWREN_CLI) + " --alias " +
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

    // Without --yes the receiver asks, and the piped n is its answer.
    auto receiver = run(1, "Beta", "receive --once", "echo n | ");
    receiver->stdout_line();
    auto sender = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "note.txt").string());
    // Status 3 tells a refusal apart from a failure (1) and a cancelled send (4). The receiver
    // that declined still ends with 0.
    EXPECT_EQ(3, sender->wait(60s)) << sender->stderr_text();
    EXPECT_NE(std::string::npos, sender->stdout_rest().find("Beta declined."));
    EXPECT_EQ(0, receiver->wait(30s));
    EXPECT_NE(std::string::npos, receiver->stdout_rest().find("Declined."));
    // is_empty counts hidden entries too, so the .tidewren-inbox staging directory must be gone as
    // well. It throws when the path does not exist, so the receiver must have created the download
    // directory.
    EXPECT_TRUE(fs::is_empty(root / "Beta" / "downloads"));
}

// A link of 400 Mbit/s: a send of 256 MiB takes about five seconds, long enough for the
// commands that run beside it however fast the machine is.
class CliOnAMeasuredLink : public Cli {
protected:
    void link_hosts() override {
        const auto& link = hosts.link(0, 1);
        hosts.exec_checked(0, {"tc", "qdisc", "add", "dev", link.a.interface, "root", "tbf", "rate", "400mbit",
                               "burst", "1mb", "latency", "100ms"});
    }
};

TEST_F(CliOnAMeasuredLink, CtrlCCancelsASendAndJsonOutputIsOneObjectPerLine) {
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

// A receiver whose alias, download directory and policy come from its config file, and
// what `tidewren config` says of them; a malformed file stops every command.
TEST_F(Cli, TheConfigFileGivesWhatTheCommandLineLeavesOut) {
    std::ofstream(root / "out" / "note.txt") << "kept where the file says";
    const auto home = root / "Beta";
    const auto config_home = root / "Beta-config";
    const auto file = config_home / "tidewren" / "config.toml";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "# Beta's settings\nalias = \"Beta Laptop\"\ndownload_dir = \"~/inbox\"\n"
                           "receive = \"yes\"\n";
    const auto beta = "exec env HOME=" + home.string() + " XDG_CONFIG_HOME=" + config_home.string() +
                      " XDG_RUNTIME_DIR=" + (root / "run").string() + " " + TIDEWREN_CLI + " --data-dir " +
                      (home / "data").string() + " ";

    auto config = run_line(1, beta + "--no-qr config");
    EXPECT_EQ(0, config->wait(30s)) << config->stderr_text();
    const auto shown = config->stdout_rest();
    const auto inbox = (home / "inbox").string();
    for (const auto& line : {
             "^# config file " + file.string() + " \\(found\\)\n",
             "\nalias = \"Beta Laptop\" +# config file " + file.string() + "\n",
             "\ndownload_dir = \"" + inbox + "\" +# config file " + file.string() + "\n",
             "\nreceive = \"yes\" +# config file " + file.string() + "\n",
             std::string("\nqr = false +# command line\n"),
         })
        EXPECT_TRUE(shows(shown, line)) << line << " in\n" << shown;

    auto receiver = run_line(1, beta + "receive --once");
    EXPECT_EQ("Receiving into " + inbox + " (port 53318). Press Ctrl-C to stop.",
              receiver->stdout_line().value_or("<none>"));
    auto sender = run(0, "Alpha", "send --wait 20 'Beta Laptop' " + (root / "out" / "note.txt").string());
    EXPECT_EQ(0, sender->wait(60s)) << sender->stderr_text();
    EXPECT_EQ(0, receiver->wait(30s)) << receiver->stderr_text();
    EXPECT_EQ("kept where the file says", read_file(home / "inbox" / "note.txt"));

    std::ofstream(file) << "alias = \"Beta Laptop\"\nqr = tru\n";
    for (const auto* command : {"config", "status", "receive --yes"}) {
        auto refused = run_line(1, beta + command);
        EXPECT_EQ(1, refused->wait(30s)) << command;
        EXPECT_EQ(0u, refused->stderr_text().find("tidewren: " + file.string() + ":2:9: ")) << refused->stderr_text();
    }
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
TEST_F(CliOnAMeasuredLink, CommandsBesideAReceiverGoThroughItsHelper) {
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
TEST_F(CliOnAMeasuredLink, AReceiverStoppingMidTransferIsACancelByTheReceiver) {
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
    fs::create_directories(root / "out" / "empty" / "inside");
    fs::create_symlink(root / "out" / "a.txt", root / "out" / "empty" / "link.txt");
    auto receiver = run(1, "Beta", "--json receive --yes --once");
    struct Case {
        std::string paths;
        std::string said;
    };
    const auto out = (root / "out").string();
    const std::vector<Case> cases{
        {out + "/a.txt " + out + "/missing.txt", out + "/missing.txt: No such file or directory"},
        {out + "/album " + out + "/missing.txt", out + "/missing.txt: No such file or directory"},
        {out + "/empty/", out + "/empty: 1 link skipped (links inside a folder are not followed); nothing in it to send"},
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

// A folder goes with its tree: every regular file below it under its path from the
// folder's parent, links inside left out, and sent again it lands whole beside the first.
TEST_F(Cli, AFolderArrivesAsItsTreeAndSentAgainBesideIt) {
    const auto album = root / "out" / "album";
    fs::create_directories(album / "sub" / "deeper");
    fs::create_directories(album / "empty");
    std::ofstream(album / "a.txt") << "a";
    std::ofstream(album / "sub" / "a.txt") << "another a";
    write_random_file(album / "sub" / "deeper" / "c.bin", 1 << 20);
    std::ofstream(root / "out" / "note.txt") << "note";
    std::ofstream(root / "out" / "secret.txt") << "not in the album";
    fs::create_symlink(root / "out" / "secret.txt", album / "link.txt");
    fs::create_directory_symlink(root / "out", album / "sub" / "out");
    const std::vector<std::pair<fs::path, fs::path>> sent{
        {"album/a.txt", "album/a.txt"},
        {"album/sub/a.txt", "album/sub/a.txt"},
        {"album/sub/deeper/c.bin", "album/sub/deeper/c.bin"},
        {"note.txt", "note.txt"},
    };

    auto receiver = run(1, "Beta", "receive --yes");
    EXPECT_EQ(0u, receiver->stdout_line().value_or("<none>").find("Receiving into ")) << receiver->stderr_text();
    for (int round = 0; round < 2; ++round) {
        // "album/" names the folder itself; a file beside it goes under its own name.
        auto sender = run(0, "Alpha", "send --wait 20 Beta " + album.string() + "/ " + (root / "out" / "note.txt").string());
        EXPECT_EQ(0, sender->wait(60s)) << sender->stderr_text();
        EXPECT_NE(std::string::npos, sender->stdout_rest().find("Sending 4 file(s), 1.0 MiB, to Beta (")) << round;
        EXPECT_NE(std::string::npos,
                  sender->stderr_text().find("tidewren: " + album.string() +
                                             ": 2 links skipped (links inside a folder are not followed); 1 empty "
                                             "folder not sent\n"))
            << sender->stderr_text();
    }
    receiver->signal(SIGINT);
    EXPECT_EQ(0, receiver->wait(30s)) << receiver->stderr_text();
    const auto shown = receiver->stdout_rest();
    EXPECT_NE(std::string::npos, shown.find("wants to send 4 file(s), 1.0 MiB:\n  album/a.txt  (1 B)\n")) << shown;

    // The second time beside the first: the folder at its top, the loose file by its name.
    const auto downloads = root / "Beta" / "downloads";
    std::set<fs::path> expected;
    for (const auto& [from, to] : sent) {
        expected.insert(to);
        EXPECT_TRUE(read_file(root / "out" / from) == read_file(downloads / to)) << to;
    }
    for (const auto& [from, again] : std::vector<std::pair<fs::path, fs::path>>{
             {"album/a.txt", "album (2)/a.txt"},
             {"album/sub/a.txt", "album (2)/sub/a.txt"},
             {"album/sub/deeper/c.bin", "album (2)/sub/deeper/c.bin"},
             {"note.txt", "note (2).txt"}}) {
        expected.insert(again);
        EXPECT_TRUE(read_file(root / "out" / from) == read_file(downloads / again)) << again;
        EXPECT_NE(std::string::npos, shown.find("Saved " + (downloads / again).string() + "\n")) << shown;
    }
    // Nothing else: no link, no empty folder, no inbox left.
    std::set<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(downloads))
        if (!entry.is_directory() || fs::is_empty(entry.path()))
            found.insert(entry.path().lexically_relative(downloads));
    EXPECT_EQ(expected, found);
}

// Below its first line the receiver says where a browser uploads (the address of each
// interface), with a QR code of it only on a terminal and not with --no-qr, and the start
// of the certificate's fingerprint that the browser's warning can be checked against.
TEST_F(Cli, ReceiveShowsWhereBrowsersUpload) {
    auto piped = run(1, "Beta", "receive");
    EXPECT_EQ(0u, piped->stdout_line().value_or("<none>").find("Receiving into "));
    std::vector<std::string> lines;
    while (auto line = piped->stdout_line()) {
        lines.push_back(*line);
        if (line->starts_with("The browser will warn"))
            break;
    }
    piped->signal(SIGINT);
    EXPECT_EQ(0, piped->wait(30s)) << piped->stderr_text();
    const auto digest =
        run_command("openssl x509 -in " + (root / "Beta" / "data" / "identity.pem").string() +
                    " -outform DER | sha256sum | tr a-f A-F");
    ASSERT_GE(digest.output.size(), 16u);
    const auto start = digest.output.substr(0, 4) + " " + digest.output.substr(4, 4) + " " +
                       digest.output.substr(8, 4) + " " + digest.output.substr(12, 4);
    const std::vector<std::string> expected{
        "Browsers upload at:",
        "  https://10.77.0.2:53318/",
        "Fingerprint: " + start + " (the start of the certificate's SHA-256 fingerprint)",
        "The browser will warn that the certificate is self-signed: check that its SHA-256 fingerprint "
        "starts with these digits.",
    };
    EXPECT_EQ(expected, lines);

    struct Case {
        std::string arguments;
        bool qr;
    };
    for (const auto& c : {Case{"receive", true}, Case{"receive --no-qr", false}}) {
        Terminal receiver(hosts, 1, command_line("Beta", c.arguments));
        ASSERT_TRUE(receiver.shows("starts with these digits.")) << receiver.screen();
        const auto& screen = receiver.screen();
        const auto url = screen.find("https://10.77.0.2:53318/");
        const auto fingerprint = screen.find("Fingerprint: " + start);
        ASSERT_NE(std::string::npos, url) << screen;
        ASSERT_NE(std::string::npos, fingerprint) << screen;
        // The top of a finder pattern, in half blocks, after the quiet zone.
        const auto drawn = screen.substr(url, fingerprint - url);
        EXPECT_EQ(c.qr, drawn.find("\u2588\u2588 \u2584\u2584\u2584\u2584\u2584 \u2588") != std::string::npos)
            << c.arguments << "\n" << screen;
    }
}

// A receiver with a PIN shows it beside the address browsers upload to, and takes only
// the sends that give it; one that does not is told how.
TEST_F(Cli, ReceiveWithAPinTakesOnlySendsThatGiveIt) {
    std::ofstream(root / "out" / "note.txt") << "note";
    auto receiver = run(1, "Beta", "receive --yes --once --pin 'a&b 7'");
    EXPECT_EQ(0u, receiver->stdout_line().value_or("<none>").find("Receiving into "));
    std::string shown;
    while (auto line = receiver->stdout_line()) {
        shown += *line + "\n";
        if (line->starts_with("PIN: "))
            break;
    }
    EXPECT_NE(std::string::npos, shown.find("PIN: a&b 7 (browsers and devices must give it to send here)\n")) << shown;

    const auto note = (root / "out" / "note.txt").string();
    auto without = run(0, "Alpha", "send --wait 20 Beta " + note);
    EXPECT_EQ(1, without->wait(60s));
    EXPECT_EQ("tidewren: PIN protected receivers are not supported yet\n"
              "tidewren: Beta asks for a PIN: send again with --pin PIN\n",
              without->stderr_text());
    auto wrong = run(0, "Alpha", "send --wait 20 --pin 'a&b' Beta " + note);
    EXPECT_EQ(1, wrong->wait(60s));
    EXPECT_EQ("tidewren: the receiver refused the PIN\n", wrong->stderr_text());
    auto right = run(0, "Alpha", "send --wait 20 --pin 'a&b 7' Beta " + note);
    EXPECT_EQ(0, right->wait(60s)) << right->stderr_text();
    EXPECT_EQ(0, receiver->wait(30s)) << receiver->stderr_text();
    EXPECT_EQ("note", read_file(root / "Beta" / "downloads" / "note.txt"));
}

// A browser's calls to the web share of host 1, from host 0, as curl makes them: the
// answer's body and, after it, "HTTP" and the status.
class Browser {
public:
    Browser(const TestHosts& hosts, std::string query, std::string output = "-")
        : hosts_(hosts), query_(std::move(query)), output_(std::move(output)) {}

    std::unique_ptr<Process> start(const std::string& path) const {
        const auto line = "exec curl -sk --noproxy '*' --max-time 60 -o " + output_ + " -w ' HTTP%{http_code}' -X " +
                          (path.starts_with("/api/tidewren/v2/prepare-download") ? "POST" : "GET") +
                          " 'https://10.77.0.2:53318" + path + query_ + "'";
        std::unique_ptr<Process> process;
        hosts_.run(0, [&] { process = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", line}); });
        return process;
    }
    std::string fetch(const std::string& path) const {
        auto process = start(path);
        process->wait(90s);
        return process->stdout_rest();
    }

private:
    const TestHosts& hosts_;
    std::string query_;
    std::string output_;
};

// The session id of a prepare-download answer ("" when there is none).
std::string session_of(const std::string& answer) {
    const auto at = answer.find(R"("sessionId":")");
    if (at == std::string::npos)
        return "";
    const auto start = at + 13;
    return answer.substr(start, answer.find('"', start) - start);
}

// share offers its files to browsers behind the PIN it prints, asks about each browser,
// serves an allowed one the file whole and refuses one it was told to refuse, until
// Ctrl-C.
TEST_F(Cli, ShareServesTheFilesToTheBrowsersItAllows) {
    write_random_file(root / "out" / "two.bin", 3 << 20);
    std::ofstream(root / "out" / "one.txt") << "first file";
    Terminal sharer(hosts, 1, command_line("Beta", "share --pin 4242 " + (root / "out" / "one.txt").string() + " " +
                                                       (root / "out" / "two.bin").string()));
    ASSERT_TRUE(sharer.shows("Press Ctrl-C to stop sharing.")) << sharer.screen();
    for (const auto* shown : {"Sharing 2 file(s) with browsers at:", "  https://10.77.0.2:53318/", "PIN: 4242",
                              "\u2588\u2588 \u2584\u2584\u2584\u2584\u2584 \u2588"})
        EXPECT_NE(std::string::npos, sharer.screen().find(shown)) << shown << "\n" << sharer.screen();

    EXPECT_EQ(R"({"message":"PIN required"} HTTP401)", Browser(hosts, "").fetch("/api/tidewren/v2/prepare-download"));
    EXPECT_EQ(R"({"message":"Invalid PIN"} HTTP401)",
              Browser(hosts, "?pin=4243").fetch("/api/tidewren/v2/prepare-download"));
    const Browser browser(hosts, "?pin=4242");
    struct Case {
        std::string typed;
        std::string shown;
        std::string status;
    };
    for (const auto& c : {Case{"n\n", "Refused 10.77.0.1 (curl/", "HTTP403"},
                          Case{"y\n", "Allowed 10.77.0.1 (curl/", "HTTP200"}}) {
        const auto before = sharer.screen().size();
        auto asking = browser.start("/api/tidewren/v2/prepare-download");
        ASSERT_TRUE(sharer.shows("Allow 10.77.0.1 (curl/", 60s, before)) << sharer.screen();
        ASSERT_TRUE(sharer.shows("to download? [y/N] ", patience, before)) << sharer.screen();
        sharer.type(c.typed);
        EXPECT_TRUE(sharer.shows(c.shown, patience, before)) << sharer.screen();
        EXPECT_EQ(0, asking->wait(60s));
        const auto answer = asking->stdout_rest();
        EXPECT_TRUE(answer.ends_with(c.status)) << answer;
        if (c.status != "HTTP200")
            continue;
        EXPECT_NE(std::string::npos, answer.find(R"("fileName":"two.bin","size":3145728)")) << answer;
        const auto session = session_of(answer);
        const auto got = root / "got.bin";
        EXPECT_EQ(" HTTP200", Browser(hosts, "", got.string())
                                  .fetch("/api/tidewren/v2/download?sessionId=" + session + "&fileId=1"));
        EXPECT_EQ(read_file(root / "out" / "two.bin"), read_file(got));
        EXPECT_TRUE(sharer.shows("Sent two.bin to 10.77.0.1 (3.0 MiB).")) << sharer.screen();
    }

    sharer.type("\x03");
    EXPECT_TRUE(sharer.shows("Stopped sharing.")) << sharer.screen();
}

// Beside a receiver, share goes through the receiver's helper: the same port, a PIN of
// six random digits when none is given; the receiver shows nothing of it, and once share
// ends browsers upload again.
TEST_F(Cli, ShareBesideAReceiverGoesThroughItsHelper) {
    std::ofstream(root / "out" / "one.txt") << "first file";
    write_random_file(root / "out" / "big.bin", 64 << 20);
    auto receiver = run(1, "Beta", "receive --yes");
    EXPECT_EQ(0u, receiver->stdout_line().value_or("<none>").find("Receiving into "));
    auto sharer = run(1, "Beta", "--json share --yes " + (root / "out" / "one.txt").string() + " " +
                                     (root / "out" / "big.bin").string());
    const auto started = sharer->stdout_line(60s).value_or("<none>");
    std::smatch pin;
    ASSERT_TRUE(std::regex_search(started, pin, std::regex(R"re("pin":"([0-9]{6})","port":53318\})re"))) << started;
    EXPECT_EQ(0u, started.find(R"({"type":"share_started","files":[{"id":"0","fileName":"one.txt","size":10},)"
                               R"({"id":"1","fileName":"big.bin","size":67108864}])"))
        << started;
    EXPECT_NE(std::string::npos, Browser(hosts, "").fetch("/").find("id=\"file-list\"")) << "the download page";
    EXPECT_EQ(R"({"message":"PIN required"} HTTP401)", Browser(hosts, "").fetch("/api/tidewren/v2/prepare-download"));
    const auto answer = Browser(hosts, "?pin=" + pin[1].str()).fetch("/api/tidewren/v2/prepare-download");
    EXPECT_TRUE(answer.ends_with("HTTP200")) << answer;
    EXPECT_EQ("first file HTTP200",
              Browser(hosts, "").fetch("/api/tidewren/v2/download?sessionId=" + session_of(answer) + "&fileId=0"));

    // A slow download under way when the share ends is cut off, and says so.
    const auto part = root / "part.bin";
    auto slow = Browser(hosts, "", part.string() + " --limit-rate 4M")
                    .start("/api/tidewren/v2/download?sessionId=" + session_of(answer) + "&fileId=1");
    std::string events;
    while (auto line = sharer->stdout_line(60s)) {
        events += *line + "\n";
        if (line->find(R"("type":"share_progress")") != std::string::npos)
            break;
    }
    sharer->signal(SIGINT);
    EXPECT_EQ(0, sharer->wait(30s)) << sharer->stderr_text();
    events += sharer->stdout_rest();
    EXPECT_TRUE(json_lines(events)) << events;
    const auto done = events.find(R"({"type":"share_download_done","sessionId":"10.77.0.1","fileId":"0")");
    EXPECT_NE(std::string::npos, events.find(R"("bytesDone":10,"bytesTotal":10,"completed":true})", done)) << events;
    const auto cut = events.find(R"({"type":"share_download_done","sessionId":"10.77.0.1","fileId":"1")");
    ASSERT_NE(std::string::npos, cut) << events;
    EXPECT_NE(std::string::npos, events.find(R"("completed":false})", cut)) << events;
    EXPECT_NE(std::string::npos, events.find(R"({"type":"share_ended"})", cut)) << events;
    EXPECT_NE(0, slow->wait(60s));
    EXPECT_LT(fs::file_size(part), 64u << 20);
    EXPECT_NE(std::string::npos, Browser(hosts, "").fetch("/").find("id=\"upload-button\"")) << "the upload page";

    receiver->signal(SIGINT);
    EXPECT_EQ(0, receiver->wait(30s)) << receiver->stderr_text();
    const auto shown = receiver->stdout_rest();
    EXPECT_EQ(std::string::npos, shown.find("share")) << shown;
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

// A text goes as a small text file that carries the text in its offer: the receiver reads
// it before accepting, and keeps it as a .txt file.
TEST_F(Cli, ATextFromStandardInputIsShownInTheOfferAndKeptAsText) {
    auto receiver = run(1, "Beta", "receive --yes --once");
    EXPECT_EQ(0u, receiver->stdout_line().value_or("<none>").find("Receiving into "));
    const std::string text = "meet at 10\nhttps://example.org/a?b=c\n\x1b[31mno colours\n";
    std::ofstream(root / "out" / "text.in") << text;
    auto sender = run(0, "Alpha", "send --wait 20 Beta --text -", "exec < " + (root / "out" / "text.in").string() + "; ");
    EXPECT_EQ(0, sender->wait(60s)) << sender->stderr_text();
    const auto said = sender->stdout_rest();
    EXPECT_NE(std::string::npos, said.find("Sending a text (53 bytes) to Beta (")) << said;
    EXPECT_NE(std::string::npos, said.find("Sent 1 file(s) to Beta, 53 B in ")) << said;
    EXPECT_EQ(0, receiver->wait(30s)) << receiver->stderr_text();
    const auto shown = receiver->stdout_rest();
    EXPECT_NE(std::string::npos,
              shown.find("  text.txt  (53 B)\n    | meet at 10\n    | https://example.org/a?b=c\n"
                         "    | \xef\xbf\xbd[31mno colours\nAccepted.\n"))
        << shown;
    EXPECT_EQ(text, read_file(root / "Beta" / "downloads" / "text.txt"));

    // What cannot go as a text is refused before anything is offered.
    std::ofstream(root / "out" / "long.in") << std::string(65537, 'x');
    struct Case {
        std::string arguments;
        std::string prefix;
        std::string said;
    };
    const std::vector<Case> cases{
        {"--text -", "exec < " + (root / "out" / "long.in").string() + "; ",
         "the text is longer than 65536 bytes; send it as a file"},
        {"--text -", "exec < /dev/null; ", "standard input held no text"},
        {"--text ''", "", "the text is empty"},
    };
    for (const auto& c : cases) {
        auto refused = run(0, "Alpha", "send --wait 1 Beta " + c.arguments, c.prefix);
        EXPECT_EQ(1, refused->wait(30s)) << c.said;
        const auto error = refused->stderr_text();
        EXPECT_NE(std::string::npos, error.find("tidewren: " + c.said + "\ntidewren: nothing was sent\n")) << error;
    }
}

// A trusted device's offer is taken without a prompt, but only when the handshake proved it
// is that device; untrusted again, it is asked about like anyone. --trusted-only declines
// the others.
TEST_F(Cli, ReceiveTrustedTakesProvenTrustedDevicesOnly) {
    std::ofstream(root / "out" / "note.txt") << "note";
    Terminal beta(hosts, 1, command_line("Beta", "receive --trusted"));
    ASSERT_TRUE(beta.shows("Press Ctrl-C to stop.")) << beta.screen();
    // Alpha is seen by Beta once it announced itself; its helper runs for the listing.
    auto alpha_up = run(0, "Alpha", "devices --wait 3");
    EXPECT_EQ(0, alpha_up->wait(30s)) << alpha_up->stderr_text();

    auto trust = run(1, "Beta", "devices trust Alpha");
    EXPECT_EQ(0, trust->wait(60s)) << trust->stderr_text();
    EXPECT_NE(std::string::npos, trust->stdout_rest().find("Trusted Alpha (")) << trust->stderr_text();
    const auto kept = root / "Beta" / "data" / "trusted.json";
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(kept).permissions());
    auto listing = run(1, "Beta", "devices --wait 1");
    EXPECT_EQ(0, listing->wait(30s)) << listing->stderr_text();
    EXPECT_NE(std::string::npos, listing->stdout_rest().find("Alpha +")) ;

    auto trusted_send = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "note.txt").string());
    EXPECT_EQ(0, trusted_send->wait(60s)) << trusted_send->stderr_text();
    EXPECT_TRUE(beta.shows("Accepted: a trusted device.")) << beta.screen();
    EXPECT_EQ(std::string::npos, beta.screen().find("Accept? [y/N]")) << beta.screen();
    EXPECT_EQ("note", read_file(root / "Beta" / "downloads" / "note.txt"));

    // Someone else claims Alpha's fingerprint in an offer, without its certificate.
    const auto fingerprint = [&] {
        auto devices = run(1, "Beta", "--json devices --wait 1");
        devices->wait(30s);
        const auto text = devices->stdout_rest();
        const auto at = text.find(R"("fingerprint":")", text.find(R"("alias":"Alpha")"));
        return text.substr(at + 15, text.find('"', at + 15) - at - 15);
    }();
    ASSERT_EQ(64u, fingerprint.size());
    const auto offer = R"({"info":{"alias":"Alpha","version":"2.2","deviceModel":null,"deviceType":"desktop",)"
                       R"("fingerprint":")" + fingerprint +
                       R"(","port":53318,"protocol":"https","download":false},)"
                       R"("files":{"0":{"id":"0","fileName":"forged.txt","size":6,"fileType":"text/plain"}}})";
    std::ofstream(root / "out" / "offer.json") << offer;
    std::unique_ptr<Process> forged;
    hosts.run(0, [&] {
        forged = std::make_unique<Process>(
            "/bin/sh", std::vector<std::string>{
                           "-c", "exec curl -sS -k --max-time 60 --noproxy '*' -o /dev/null -w '%{http_code}' "
                                 "--data-binary @" + (root / "out" / "offer.json").string() +
                                     " https://10.77.0.2:53318/api/tidewren/v2/prepare-upload"});
    });
    const auto offered_at = beta.screen().size();
    ASSERT_TRUE(beta.shows("Alpha (10.77.0.1) wants to send 1 file(s), 6 B", 60s)) << beta.screen();
    ASSERT_TRUE(beta.shows("Accept? [y/N] ", patience, offered_at)) << beta.screen();
    beta.type("n\n");
    EXPECT_EQ(0, forged->wait(60s));
    EXPECT_EQ("403", forged->stdout_rest());

    auto untrust = run(1, "Beta", "devices untrust Alpha");
    EXPECT_EQ(0, untrust->wait(30s)) << untrust->stderr_text();
    EXPECT_NE(std::string::npos, untrust->stdout_rest().find("No longer trusting Alpha (")) ;
    std::ofstream(root / "out" / "second.txt") << "second";
    const auto before = beta.screen().size();
    auto asked = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "second.txt").string());
    ASSERT_TRUE(beta.shows("second.txt", 60s, before)) << beta.screen();
    ASSERT_TRUE(beta.shows("Accept? [y/N] ", patience, before)) << beta.screen();
    beta.type("n\n");
    EXPECT_EQ(3, asked->wait(60s)) << asked->stderr_text();
    EXPECT_FALSE(fs::exists(root / "Beta" / "downloads" / "second.txt"));
    EXPECT_FALSE(fs::exists(root / "Beta" / "downloads" / "forged.txt"));
}

TEST_F(Cli, ReceiveTrustedOnlyDeclinesOthersAndOnlyProvenDevicesCanBeTrusted) {
    std::ofstream(root / "out" / "note.txt") << "note";
    auto beta = run(1, "Beta", "receive --trusted-only --once");
    EXPECT_EQ(0u, beta->stdout_line().value_or("<none>").find("Receiving into "));
    auto sender = run(0, "Alpha", "send --wait 20 Beta " + (root / "out" / "note.txt").string());
    EXPECT_EQ(3, sender->wait(60s)) << sender->stderr_text();
    EXPECT_EQ(0, beta->wait(30s)) << beta->stderr_text();
    EXPECT_NE(std::string::npos, beta->stdout_rest().find("Declined: not a trusted device.")) ;
    EXPECT_FALSE(fs::exists(root / "Beta" / "downloads" / "note.txt"));

    // A device that registered without a certificate proved nothing: it cannot be trusted.
    auto keeper = run(1, "Beta", "receive");
    EXPECT_EQ(0u, keeper->stdout_line().value_or("<none>").find("Receiving into "));
    const auto registered = hosts.run(0, [] {
        return run_command(
            "curl -sS -k --max-time 20 --noproxy '*' -o /dev/null -w '%{http_code}' -d "
            "'{\"alias\":\"Mallory\",\"version\":\"2.2\",\"deviceModel\":null,\"deviceType\":\"desktop\","
            "\"fingerprint\":\"" + std::string(64, 'a') + "\",\"port\":53318,\"protocol\":\"https\",\"download\":false}' "
            "https://10.77.0.2:53318/api/tidewren/v2/register");
    });
    EXPECT_EQ("200", registered.output);
    auto trust = run(1, "Beta", "devices trust Mallory");
    EXPECT_EQ(1, trust->wait(60s));
    EXPECT_NE(std::string::npos,
              trust->stderr_text().find("could not trust Mallory: the device has not proven its fingerprint with its "
                                        "certificate; only such a device can be trusted"))
        << trust->stderr_text();
    EXPECT_FALSE(fs::exists(root / "Beta" / "data" / "trusted.json"));
    keeper->signal(SIGINT);
    EXPECT_EQ(0, keeper->wait(30s)) << keeper->stderr_text();
}

// --version answers wherever it stands; a command line that does not read is one line
// saying why and one pointing to --help, whether the parser or the command finds it.
TEST_F(Cli, VersionAndOneLineUsageErrors) {
    for (const auto* line : {"--version", "status --version"}) {
        auto version = run(0, "Alpha", line);
        EXPECT_EQ(0, version->wait(30s)) << line;
        EXPECT_EQ(std::string("tidewren ") + TIDEWREN_VERSION + "\n", version->stdout_rest()) << line;
        EXPECT_EQ("", version->stderr_text()) << line;
    }
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "no command given"},
        {"frob", R"(unknown command "frob")"},
        {"status --bogus", "unknown option --bogus"},
        {"devices --wait soon", R"(--wait needs a number of seconds, not "soon")"},
        {"send Beta --text", "--text needs a value"},
        {"send Beta", "send needs a peer and at least one path"},
        {"devices add", "devices add needs one HOST[:PORT]"},
        {"status --pin 1234", "--pin goes with share, receive or send"},
        {"receive --pin ''", "--pin needs a PIN that is not empty"},
        {"receive --no-pin", "--no-pin goes with share"},
        {"receive --yes --trusted", "--yes accepts every offer already: give --yes or --trusted, not both"},
        // Found by the command once its helper runs.
        {"receive somewhere", "receive takes no arguments"},
    };
    for (const auto& [arguments, message] : cases) {
        auto command = run(0, "Alpha", arguments);
        EXPECT_EQ(2, command->wait(30s)) << arguments;
        EXPECT_EQ("tidewren: " + message + "\nTry 'tidewren --help' for more.\n", command->stderr_text()) << arguments;
        EXPECT_EQ("", command->stdout_rest()) << arguments;
    }
}

// The shells complete the aliases of the devices a receiver of this device knows, asked
// through the device's socket only: with no receiver there is no answer and no helper.
TEST_F(Cli, CompletionAsksARunningReceiverForTheAliases) {
    auto alone = run(0, "Alpha", "complete-peers");
    EXPECT_EQ(1, alone->wait(30s));
    EXPECT_EQ("", alone->stdout_rest());
    EXPECT_EQ("", alone->stderr_text());
    EXPECT_FALSE(fs::exists(root / "Alpha" / "data")) << "a helper was started";

    auto alpha = run(0, "Alpha", "receive --yes");
    auto beta = run(1, "Beta", "receive --yes");
    EXPECT_EQ(0u, alpha->stdout_line().value_or("<none>").find("Receiving into ")) << alpha->stderr_text();
    EXPECT_EQ(0u, beta->stdout_line().value_or("<none>").find("Receiving into ")) << beta->stderr_text();
    std::string listed;
    for (int tries = 0; tries < 40 && listed != "Beta\n"; ++tries) {
        auto peers = run(0, "Alpha", "complete-peers");
        EXPECT_EQ(0, peers->wait(30s)) << peers->stderr_text();
        listed = peers->stdout_rest();
        if (listed != "Beta\n")
            std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ("Beta\n", listed);

    // The bash completion as the shell calls it: the words of the line, the one completed.
    const auto complete = [&](const std::string& words) {
        const auto line = "env XDG_RUNTIME_DIR=" + (root / "run").string() + " bash -c '. " +
                          TIDEWREN_BASH_COMPLETION + "; COMP_WORDS=(" + TIDEWREN_CLI + " --data-dir " +
                          (root / "Alpha" / "data").string() + " " + words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tidewren; printf \"%s\\n\" \"${COMPREPLY[@]}\"'";
        std::unique_ptr<Process> shell;
        hosts.run(0, [&] { shell = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", line}); });
        EXPECT_EQ(0, shell->wait(30s)) << words << ": " << shell->stderr_text();
        return shell->stdout_rest();
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"(send "")", "Beta\n"},
        {"--json send B", "Beta\n"},
        {R"(devices trust "")", "Beta\n"},
        {R"(devices add "")", "\n"},
        {R"(devices "")", "add\nforget\ntrust\nuntrust\n"},
        {"s", "send\nshare\nstatus\n"},
        {"receive --t", "--trusted\n--trusted-only\n"},
    };
    for (const auto& [words, replies] : cases)
        EXPECT_EQ(replies, complete(words)) << words;

    beta->signal(SIGINT);
    EXPECT_EQ(0, beta->wait(30s)) << beta->stderr_text();
    alpha->signal(SIGINT);
    EXPECT_EQ(0, alpha->wait(30s)) << alpha->stderr_text();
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
