#pragma once
// Test hosts: network namespaces joined by veth pairs, so that tests can bind the
// discovery port, join the groups and send multicast between "machines" while the
// machine's own network never sees any of it.
//
//   TestHosts hosts(2);                          // two hosts, each with only lo up
//   const auto& link = hosts.link(0, 1);         // "tw0" in both: 10.77.0.1/24 on host 0,
//                                                // 10.77.0.2/24 on host 1, and IPv6
//                                                // link-local addresses usable at once
//   hosts.exec(0, {"ip", "addr", "add", "10.77.9.1/24", "dev", "tw0"});
//   auto sockets = hosts.run(0, [&] { return multicast::bind_multicast_sockets(...); });
//
// Links are numbered in the order they are made: link n names its interface "tw<n>" on
// both hosts and puts host i at 10.77.n.(i+1)/24. IPv6 duplicate address detection is off
// in every host, so link-local addresses and IPv6 multicast work as soon as link() returns.
//
// run() calls the function on a fresh thread that has entered the host's namespace and
// waits for it (an exception it throws is rethrown). Sockets it creates belong to that
// host for good: they may be driven afterwards from any thread, for example by a
// runtime's workers. gtest assertions work inside it (ASSERT_* ends only the function).
//
// Needs root; works as well from inside a namespace of its own (a NETNS test). Namespace
// names carry the process id ("twh-<pid>-<n>"); the destructor removes them, and creating
// hosts removes those left behind by processes that no longer exist. Failures to set hosts
// up throw std::runtime_error with the command's output.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tidewren::test {

/// One end of a link.
struct LinkEnd {
    std::size_t host = 0;
    /// The interface name in that host ("tw<n>").
    std::string interface;
    /// Its IPv4 address, without prefix length.
    std::string ipv4;
};

/// A veth pair between two hosts.
struct Link {
    LinkEnd a;
    LinkEnd b;
};

/// How a command run in a host ended, with its standard output and error together.
struct ExecResult {
    int status = -1;
    std::string output;
};

class TestHosts {
public:
    /// Creates `count` hosts, each with only `lo` up.
    explicit TestHosts(std::size_t count);
    /// Removes every host, and with them their links.
    ~TestHosts();
    TestHosts(const TestHosts&) = delete;
    TestHosts& operator=(const TestHosts&) = delete;

    std::size_t size() const { return names_.size(); }
    /// The namespace name of `host`, for `ip netns exec` and `ip -n`.
    const std::string& name(std::size_t host) const { return names_.at(host); }

    /// Joins two hosts with a new veth pair (see the numbering above), up and addressed.
    const Link& link(std::size_t a, std::size_t b);
    /// Joins `a` and `b` through `router` on two new links, IPv4 forwarded between them:
    /// the two reach each other by address, and no multicast gets across.
    void route(std::size_t a, std::size_t router, std::size_t b);
    /// The link-local IPv6 address of `interface` on `host`, without prefix length.
    std::string link_local(std::size_t host, const std::string& interface) const;

    /// Runs a command (argv, no shell) inside `host`.
    ExecResult exec(std::size_t host, const std::vector<std::string>& argv) const;
    /// Like exec(), but a failing command throws.
    std::string exec_checked(std::size_t host, const std::vector<std::string>& argv) const;

    /// Runs `fn` on a thread inside `host` and returns its result.
    template <class F>
    std::invoke_result_t<F&> run(std::size_t host, F&& fn) const {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            run_in(host, [&] { fn(); });
        } else {
            std::optional<R> result;
            run_in(host, [&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }

private:
    void run_in(std::size_t host, const std::function<void()>& fn) const;
    void remove_all() noexcept;

    std::vector<std::string> names_;
    std::deque<Link> links_;
};

}  // namespace tidewren::test
