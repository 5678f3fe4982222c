// The background receiver, started as its systemd user unit starts it: the unit's own
// ExecStart line (the build's tidewren in place of the installed one), the user's
// environment and a notify socket this test holds as the service manager would.

#include "support/certificates.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/test_hosts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tidewren::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The command line the unit runs, with this build's tidewren for the installed one.
std::string unit_exec_start() {
    std::ifstream unit(TIDEWREN_UNIT);
    std::string line;
    while (std::getline(unit, line)) {
        if (!line.starts_with("ExecStart="))
            continue;
        line.erase(0, std::string_view("ExecStart=").size());
        const std::string installed = TIDEWREN_INSTALLED;
        if (line.starts_with(installed))
            line.replace(0, installed.size(), TIDEWREN_CLI);
        return line;
    }
    return "";
}

// The service manager's end of the notify protocol: a datagram socket at a path.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << path;
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Whether a datagram with the line `state` arrives within `timeout`; what arrived is kept.
    bool receives(const std::string& state, std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::istringstream lines(seen_);
            for (std::string line; std::getline(lines, line);)
                if (line == state)
                    return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char datagram[4096];
            const auto n = ::recv(fd_, datagram, sizeof datagram, 0);
            if (n > 0)
                seen_.append(datagram, static_cast<std::size_t>(n)).push_back('\n');
        }
    }
    const std::string& seen() const { return seen_; }

private:
    fs::path path_;
    int fd_ = -1;
    std::string seen_;
};

class Agent : public ::testing::Test {
protected:
    TestHosts hosts{2};
    fs::path root = make_temp_dir("tw-agent");
    fs::path beta = root / "Beta";  // the home of the user whose service runs on host 1
    std::unique_ptr<NotifySocket> manager;

    void SetUp() override {
        hosts.link(0, 1);
        fs::create_directories(root / "out");
        fs::create_directories(beta);
        fs::create_directory(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        // A notify-send that writes down the arguments it was given, one file per call.
        fs::create_directories(root / "bin");
        fs::create_directories(root / "notified");
        std::ofstream(root / "bin" / "notify-send")
            << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << (root / "notified").string() << "/$$\n";
        fs::permissions(root / "bin" / "notify-send", fs::perms::owner_all);
        manager = std::make_unique<NotifySocket>(root / "notify");
    }
    void TearDown() override {
        manager.reset();
        fs::remove_all(root);
    }

    std::unique_ptr<Process> run(std::size_t host, const std::string& line) {
        std::unique_ptr<Process> process;
        hosts.run(host, [&] { process = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", line}); });
        return process;
    }

    // The user's environment on host 1, as their service manager and their shells have it.
    std::string user_env() const {
        return "env -i HOME=" + beta.string() + " XDG_RUNTIME_DIR=" + (root / "run").string() + " PATH=" +
               (root / "bin").string() + ":/usr/bin:/bin DISPLAY=:0 ";
    }

    // Starts the unit's ExecStart on host 1 and waits for its READY=1.
    std::unique_ptr<Process> start_service(const std::string& offer_wait_seconds) {
        const auto exec_start = unit_exec_start();
        EXPECT_NE(std::string::npos, exec_start.find(TIDEWREN_CLI)) << exec_start;
        auto service = run(1, "exec " + user_env() + "NOTIFY_SOCKET=" + (root / "notify").string() +
                                  " TIDEWREN_OFFER_WAIT_SECONDS=" + offer_wait_seconds + " " + exec_start);
        EXPECT_TRUE(manager->receives("READY=1")) << manager->seen();
        return service;
    }

    // tidewren of the user on host 1.
    std::unique_ptr<Process> user(const std::string& arguments) {
        return run(1, "exec " + user_env() + TIDEWREN_CLI + " " + arguments);
    }

    // tidewren on host 0 as `alias` (shell-quoted by the caller), sending to the service's host.
    std::unique_ptr<Process> peer(const std::string& alias, const std::string& dir, const std::string& arguments) {
        return run(0, "exec env XDG_RUNTIME_DIR=" + (root / "run").string() + " " + TIDEWREN_CLI + " --alias " + alias +
                          " --data-dir " + (root / dir / "data").string() + " --download-dir " +
                          (root / dir / "downloads").string() + " " + arguments);
    }

    // The arguments of every notify-send call so far, each call's joined by '|'.
    std::vector<std::string> notifications() const {
        std::vector<std::string> calls;
        for (const auto& entry : fs::directory_iterator(root / "notified")) {
            auto args = read_file(entry.path());
            std::replace(args.begin(), args.end(), '\0', '|');
            calls.push_back(args);
        }
        return calls;
    }
    bool notified(const std::string& text) const {
        const auto calls = notifications();
        return std::any_of(calls.begin(), calls.end(), [&](const auto& call) { return call.find(text) != std::string::npos; });
    }
};

// A trusted device's file arrives without anyone asked; an offer from another device waits
// until a receive attaches, which is shown it and accepts it; SIGTERM stops the service.
TEST_F(Agent, TheUnitReceivesFromTrustedDevicesAndLetsAnAttachedReceiveAnswerTheOthers) {
    std::ofstream(root / "out" / "note.txt") << "from a trusted device";
    std::ofstream(root / "out" / "asked.txt") << "asked about";
    auto service = start_service("120");

    // Alpha announces itself, and the user trusts it through the service's helper.
    auto alpha_up = peer("Alpha", "Alpha", "devices --wait 3");
    EXPECT_EQ(0, alpha_up->wait(30s)) << alpha_up->stderr_text();
    auto trust = user("devices trust Alpha");
    EXPECT_EQ(0, trust->wait(60s)) << trust->stderr_text();

    auto trusted = peer("Alpha", "Alpha", "send --wait 20 10.77.0.2 " + (root / "out" / "note.txt").string());
    EXPECT_EQ(0, trusted->wait(60s)) << trusted->stderr_text();
    EXPECT_EQ("from a trusted device", read_file(beta / "Downloads" / "note.txt"));
    EXPECT_TRUE(eventually([&] { return notified("File received|" + (beta / "Downloads" / "note.txt").string()); }));

    // Someone else, whose name is no shell's business, waits for an answer.
    const std::string carol = "Carol $(touch x); <b>";
    auto asked = peer("'" + carol + "'", "Carol", "send --wait 20 10.77.0.2 " + (root / "out" / "asked.txt").string());
    ASSERT_TRUE(eventually([&] { return notified("Offer waiting"); }, 60s)) << asked->stderr_text();
    EXPECT_TRUE(notified("--app-name=tidewren|--|Offer waiting|Carol $(touch x); &lt;b&gt; wants to send 1 file(s), 11 B"))
        << ::testing::PrintToString(notifications());
    EXPECT_FALSE(fs::exists(beta / "Downloads" / "asked.txt"));

    auto receive = user("receive --yes --once");
    EXPECT_EQ(0, asked->wait(60s)) << asked->stderr_text();
    EXPECT_EQ(0, receive->wait(60s)) << receive->stderr_text();
    const auto shown = receive->stdout_rest();
    EXPECT_TRUE(std::regex_search(
        shown, std::regex(R"(Carol \$\(touch x\); <b> \([0-9a-f.:]+\) wants to send 1 file\(s\), 11 B:\n  asked\.txt)")))
        << shown;
    EXPECT_NE(std::string::npos, shown.find("Saved " + (beta / "Downloads" / "asked.txt").string())) << shown;
    EXPECT_NE(std::string::npos, shown.find("Received 1 file(s) from Carol")) << shown;
    EXPECT_EQ("asked about", read_file(beta / "Downloads" / "asked.txt"));

    service->signal(SIGTERM);
    EXPECT_EQ(0, service->wait(30s));
    EXPECT_TRUE(manager->receives("STOPPING=1", 1s)) << manager->seen();
    const auto log = service->stderr_text();
    // The sender's address is the one its connection came from, IPv4 or link-local IPv6.
    for (const auto* line :
         {R"(\nAlpha \([0-9a-f.:]+, trusted\) offers 1 file\(s\), 21 B: accepted, a trusted device\.\n)",
          R"(\nCarol \$\(touch x\); <b> \([0-9a-f.:]+\) offers 1 file\(s\), 11 B: waiting for tidewren receive to )"
          R"(answer \(declined in 120 s\), none attached\.\n)",
          R"(\nAccepted the offer of Carol \$\(touch x\); <b>: answered by tidewren receive \(pid \d+\)\.\n)",
          R"(\nStopping\.\n)"})
        EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
    EXPECT_NE(std::string::npos, log.find("Saved " + (beta / "Downloads" / "note.txt").string() + " from Alpha.\n"))
        << log;
}

// One receive attaches at a time; once it left, an offer nobody answers is declined when
// its time is up.
TEST_F(Agent, OneReceiveAttachesAtATimeAndAnOfferNobodyAnswersIsDeclinedInTime) {
    std::ofstream(root / "out" / "asked.txt") << "asked about";
    auto service = start_service("2");
    auto first = user("receive --yes");
    // It says whose offers it answers: the files go where the service receives them.
    EXPECT_EQ(0u, first->stdout_line(30s).value_or("<none>").find("Receiving through tidewren up (pid "))
        << first->stderr_text();
    auto status = user("status");
    EXPECT_EQ(0, status->wait(30s)) << status->stderr_text();
    const auto shown = status->stdout_rest();
    EXPECT_NE(std::string::npos, shown.find("Helper:     the receiver's (tidewren up, pid ")) << shown;
    auto second = user("receive");
    EXPECT_EQ(1, second->wait(30s));
    const auto refused = second->stderr_text();
    EXPECT_TRUE(std::regex_match(refused,
                                 std::regex(R"(tidewren: another tidewren receive answers this device's offers \(pid \d+\)\n)")))
        << refused;
    first->signal(SIGINT);
    EXPECT_EQ(0, first->wait(30s)) << first->stderr_text();

    auto asked = peer("Carol", "Carol", "send --wait 20 10.77.0.2 " + (root / "out" / "asked.txt").string());
    EXPECT_EQ(3, asked->wait(60s)) << asked->stderr_text();
    EXPECT_NE(std::string::npos, asked->stdout_rest().find("declined.")) ;
    EXPECT_FALSE(fs::exists(beta / "Downloads" / "asked.txt"));
    service->signal(SIGTERM);
    EXPECT_EQ(0, service->wait(30s));
    const auto log = service->stderr_text();
    EXPECT_NE(std::string::npos, log.find("Declined the offer of Carol: nobody answered within 2 s.\n")) << log;
}

}  // namespace
}  // namespace tidewren::test
