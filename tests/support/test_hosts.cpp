/*
 * Builds and removes network namespaces by running the ip command, and runs code inside them on
 * threads that switch namespace. The constructor creates the hosts, link() joins two of them with
 * a veth pair, and route() combines two links through a third host. Hosts are addressed by their
 * index in names_, and the number of links made so far supplies the next interface name and
 * subnet. Setup steps go through spawn_checked(), which turns a failing command into an exception,
 * whereas cleanup uses spawn() and ignores the exit status.
 */
#include "support/test_hosts.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tidewren::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* netns_dir = "/run/netns";
constexpr const char* name_prefix = "twh-";
// Link-local addresses appear when both ends are up; this only turns a hang into a failure.
constexpr auto link_ready_deadline = 10s;

// Shared by all TestHosts objects in the process, so that their names differ: process 812 makes
// twh-812-0, twh-812-1 and so on, whichever object asks.
std::atomic<unsigned> next_serial{0};

std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty())
            text += ' ';
        text += arg;
    }
    return text;
}

// Runs argv (searched on PATH, no shell) and collects its standard output and error.
ExecResult spawn(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    // Standard input comes from /dev/null, so a command cannot consume the test's own input.
    // Output and error share one pipe, which keeps them in the order written.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawnp() returns its error number instead of setting errno.
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::runtime_error(describe(argv) + ": " + std::strerror(spawned));
    }

    ExecResult result;
    char chunk[4096];
    // The pipe is emptied before waitpid(): a child with more output than the pipe holds would
    // otherwise block on writing and never exit. An interrupted read is retried; end of stream or
    // another error stops the loop.
    for (;;) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n > 0)
            result.output.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Any end other than a normal exit, such as a signal, becomes -1 and so counts as failure in
    // spawn_checked().
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string spawn_checked(const std::vector<std::string>& argv) {
    auto result = spawn(argv);
    if (result.status != 0)
        throw std::runtime_error(describe(argv) + " failed (" + std::to_string(result.status) + "): " + result.output);
    return result.output;
}

// Removes the hosts of earlier runs that ended without cleaning up. Names of live
// processes are left alone: they may belong to a test running beside this one.
void remove_stale_hosts() {
    std::error_code ec;
    // With an error code given, a directory that does not exist yields an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(netns_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(name_prefix, 0) != 0)
            continue;
        const auto digits = name.substr(std::strlen(name_prefix));
        // strtol() stops at the dash, so "812-0" gives 812; a name without leading digits gives 0
        // and is skipped below.
        const pid_t pid = static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
        // Signal 0 only tests whether the process exists. A refusal for lack of permission also
        // means that it does, so only ESRCH marks the host as stale.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
            spawn({"ip", "netns", "del", name});
    }
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Forces the buffered text out, so that an error from the kernel shows in the check below
    // rather than going unnoticed in the destructor.
    out.flush();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool link_local_ready(const std::string& host, const std::string& interface) {
    const auto shown = spawn({"ip", "-n", host, "-6", "-o", "addr", "show", "dev", interface, "scope", "link"});
    // An address still marked tentative is not yet usable, so it does not count as ready.
    return shown.status == 0 && shown.output.find("fe80") != std::string::npos &&
           shown.output.find("tentative") == std::string::npos;
}

}  // namespace

TestHosts::TestHosts(std::size_t count) {
    remove_stale_hosts();
    // A constructor that throws gets no destructor call, so the hosts made up to that point are
    // removed here before the exception goes on.
    try {
        for (std::size_t i = 0; i < count; ++i) {
            const auto name = name_prefix + std::to_string(::getpid()) + "-" + std::to_string(next_serial++);
            spawn_checked({"ip", "netns", "add", name});
            // Recorded only once the namespace exists, and before run(), which looks the name up
            // by index.
            names_.push_back(name);
            // Without duplicate address detection, link-local addresses are usable at once
            // (tentative ones make IPv6 multicast fail for about two seconds). It must be off
            // before any link exists.
            run(i, [] {
                // These files show the network namespace of the thread that opens them, so the
                // writes change this host alone. "default" supplies the setting for interfaces
                // created later.
                write_file("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
                write_file("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
            });
            spawn_checked({"ip", "-n", name, "link", "set", "lo", "up"});
        }
    } catch (...) {
        remove_all();
        throw;
    }
}

TestHosts::~TestHosts() {
    remove_all();
}

// Deleting a namespace also destroys the veth ends in it, so links need no cleanup of their own.
void TestHosts::remove_all() noexcept {
    for (const auto& name : names_) {
        try {
            spawn({"ip", "netns", "del", name});
        } catch (...) {
            // Nothing more can be done; the next run removes it as stale.
        }
    }
    names_.clear();
}

const Link& TestHosts::link(std::size_t a, std::size_t b) {
    const std::size_t n = links_.size();
    const std::string interface = "tw" + std::to_string(n);
    const auto address = [&](std::size_t host) {
        return "10.77." + std::to_string(n) + "." + std::to_string(host + 1);
    };
    // Both ends are made from inside the hosts, so nothing ever appears in the namespace
    // the test runs in.
    spawn_checked({"ip", "-n", name(a), "link", "add", interface, "type", "veth", "peer", "name", interface, "netns",
                   name(b)});
    for (const auto host : {a, b}) {
        spawn_checked({"ip", "-n", name(host), "addr", "add", address(host) + "/24", "dev", interface});
        spawn_checked({"ip", "-n", name(host), "link", "set", interface, "up"});
    }
    // One deadline serves both ends together.
    const auto deadline = std::chrono::steady_clock::now() + link_ready_deadline;
    for (const auto host : {a, b}) {
        while (!link_local_ready(name(host), interface)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("no link-local address on " + interface + " in " + name(host));
            std::this_thread::sleep_for(10ms);
        }
    }
    // Appending to a deque leaves references to earlier links valid, which route() needs as it
    // holds the first link while making the second.
    links_.push_back(Link{LinkEnd{a, interface, address(a)}, LinkEnd{b, interface, address(b)}});
    return links_.back();
}

ExecResult TestHosts::exec(std::size_t host, const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name(host)};
    full.insert(full.end(), argv.begin(), argv.end());
    return spawn(full);
}

void TestHosts::route(std::size_t a, std::size_t router, std::size_t b) {
    const auto& first = link(a, router);
    const auto& second = link(router, b);
    const auto subnet = [](const std::string& ipv4) { return ipv4.substr(0, ipv4.rfind('.')) + ".0/24"; };
    exec_checked(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    exec_checked(a, {"ip", "route", "add", subnet(second.b.ipv4), "via", first.b.ipv4});
    exec_checked(b, {"ip", "route", "add", subnet(first.a.ipv4), "via", second.a.ipv4});
}

std::string TestHosts::link_local(std::size_t host, const std::string& interface) const {
    const auto shown = exec_checked(host, {"ip", "-6", "-o", "addr", "show", "dev", interface, "scope", "link"});
    // Skips the six characters of "inet6 "; the address then runs up to the slash, so "inet6
    // fe80::1/64" gives "fe80::1".
    const auto start = shown.find("inet6 ") + 6;
    return shown.substr(start, shown.find('/', start) - start);
}

std::string TestHosts::exec_checked(std::size_t host, const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name(host)};
    full.insert(full.end(), argv.begin(), argv.end());
    return spawn_checked(full);
}

void TestHosts::run_in(std::size_t host, const std::function<void()>& fn) const {
    const std::string path = std::string(netns_dir) + "/" + name(host);
    std::exception_ptr failure;
    // setns() moves only the calling thread, so each call gets a thread of its own.
    std::thread worker([&] {
        try {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                throw std::runtime_error("open " + path + ": " + std::strerror(errno));
            const int entered = ::setns(fd, CLONE_NEWNET);
            // Saved at once because close() may overwrite errno before the message is built.
            const int setns_errno = errno;
            ::close(fd);
            if (entered != 0)
                throw std::runtime_error("setns " + path + ": " + std::strerror(setns_errno));
            fn();
        } catch (...) {
            // An exception leaving a thread's function would terminate the program, so it is
            // carried over to the caller.
            failure = std::current_exception();
        }
    });
    // Joining before return keeps path, failure and fn, all captured by reference, alive while the
    // worker uses them.
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace tidewren::test
