// The accept loop's error policy, as decisions and as a running loop fed by a scripted
// accept source.

#include "core/http/server/accept_policy.hpp"
#include "core/http/server/mod.hpp"
#include "core/runtime/runtime.hpp"
#include "support/finish.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::http::server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// The errno value goes in under the system category, the one Asio uses for failed socket calls, so
// the policy sees a scripted error just as it would see a real one.
error_code os_error(int value) {
    return error_code(value, boost::system::system_category());
}

// The closing std::get throws std::bad_variant_access if the decision is none of the three kinds,
// so a new kind fails the tests instead of being misnamed.
std::string describe(const AcceptPolicy::Decision& d) {
    if (std::holds_alternative<AcceptPolicy::RetryNow>(d))
        return "retry";
    if (const auto* b = std::get_if<AcceptPolicy::BackOff>(&d))
        return "wait " + std::to_string(b->wait.count());
    return "give up " + std::to_string(std::get<AcceptPolicy::GiveUp>(d).failures);
}

// Runs `errors` through a policy ("ok" is a successful accept) and returns the decision
// after each error, space-separated.
std::string run(const std::vector<std::string>& steps) {
    AcceptPolicy policy;
    std::string out;
    for (const auto& step : steps) {
        // A success yields no decision and adds nothing to the output: four steps with one "ok"
        // among them give three entries.
        if (step == "ok") {
            policy.on_success();
            continue;
        }
        // A name not listed here becomes EBADF. The step "ebadf" gets there this way, and so would
        // a misspelt one.
        const int value = step == "reset" ? ECONNRESET
                          : step == "aborted" ? ECONNABORTED
                          : step == "intr" ? EINTR
                          : step == "emfile" ? EMFILE
                          : step == "enfile" ? ENFILE
                          : step == "nomem" ? ENOMEM
                          : step == "nobufs" ? ENOBUFS
                                             : EBADF;
        // last() searches for this same separator, so the two have to change together.
        if (!out.empty())
            out += ", ";
        out += describe(policy.on_error(os_error(value)));
    }
    return out;
}

std::vector<std::string> repeat(const std::string& step, int n) {
    return std::vector<std::string>(static_cast<std::size_t>(n), step);
}

// `a` is taken by value, so appending leaves the caller's list alone and sums can be chained.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// For "retry, give up 2" the last separator is at 5, so the text from 7 on, "give up 2", is
// returned. A single decision has no separator and comes back whole.
std::string last(const std::string& decisions) {
    const auto comma = decisions.rfind(", ");
    return comma == std::string::npos ? decisions : decisions.substr(comma + 2);
}

TEST(AcceptPolicy, TransientErrorsCountUpTo100) {
    // The limit is tested on both sides: the 99th failure in a row is still retried, the 100th
    // ends it. Different transient errors share one count, so 50 and 50 also reach 100.
    EXPECT_EQ("retry", last(run(repeat("reset", 99))));
    EXPECT_EQ("give up 100", last(run(repeat("reset", 100))));
    EXPECT_EQ("give up 100", last(run(repeat("aborted", 50) + repeat("intr", 50))));
    // A successful accept in between starts the count over.
    EXPECT_EQ("retry", last(run(repeat("reset", 60) + std::vector<std::string>{"ok"} + repeat("reset", 99))));
}

TEST(AcceptPolicy, ExhaustionBacksOffWithoutCounting) {
    // The wait doubles from 50 to 800; the next doubling would give 1600 and is capped at 1000.
    EXPECT_EQ("wait 50, wait 100, wait 200, wait 400, wait 800, wait 1000, wait 1000",
              run(repeat("emfile", 7)));
    // The exhaustion errors share one wait, which a success sets back to 50.
    EXPECT_EQ("wait 50, wait 100, wait 50", run({"enfile", "nomem", "ok", "nobufs"}));
    // Waits do not count towards the limit of 100.
    EXPECT_EQ("retry", last(run(repeat("reset", 98) + repeat("emfile", 5) + std::vector<std::string>{"reset"})));
}

TEST(AcceptPolicy, OtherErrorsGiveUpAtOnce) {
    // An error outside both groups ends the loop whatever the count is, but it is still counted:
    // after one reset it is failure 2.
    EXPECT_EQ("give up 1", run({"ebadf"}));
    EXPECT_EQ("retry, give up 2", run({"reset", "ebadf"}));
}

// Hands out the scripted errors, then waits forever.
class ScriptedSource final : public AcceptSource {
public:
    explicit ScriptedSource(std::deque<error_code> errors) : errors_(std::move(errors)) {}

    asio::awaitable<std::tuple<error_code, asio::ip::tcp::socket>> accept() override {
        auto executor = co_await asio::this_coro::executor;
        if (!errors_.empty()) {
            auto ec = errors_.front();
            errors_.pop_front();
            // The socket is never opened; it only fills the tuple next to the error.
            co_return std::make_tuple(ec, asio::ip::tcp::socket(executor));
        }
        asio::steady_timer forever(executor, std::chrono::hours(24));
        // With use_awaitable a failed wait throws, so a cancelled one leaves the coroutine here.
        // The line below runs only if the 24 hours pass.
        co_await forever.async_wait(asio::use_awaitable);
        co_return std::make_tuple(error_code(asio::error::operation_aborted), asio::ip::tcp::socket(executor));
    }
    asio::ip::tcp::endpoint local_endpoint() const override { return {asio::ip::address_v4::loopback(), 53318}; }

private:
    std::deque<error_code> errors_;
};

AppState plain_state() {
    AppState state;
    state.device_info = std::make_shared<SharedDeviceInfo>(DeviceInfo{});
    return state;
}

TEST(AcceptLoop, EndsAfter100ResetsInARowWithTheCount) {
    test::LogCapture logs;
    std::string outcome;
    runtime::Runtime rt;
    // The closure is a temporary, but it lives until the end of this full expression. The
    // coroutine therefore can use its captured references for as long as block_on runs.
    rt.block_on([&]() -> asio::awaitable<int> {
        // Parentheses are needed to select the count-and-value constructor: 100 copies of the same
        // error, exactly as many as the policy's limit.
        ScriptedSource source(std::deque<error_code>(100, os_error(ECONNRESET)));
        runtime::CancellationToken stop;
        auto ended = co_await accept_loop(source, std::nullopt, plain_state(), stop);
        outcome = ended ? "stopped" : ended.error().message();
        co_return 0;
    }());
    EXPECT_EQ("accepting connections failed 100 time(s) in a row", outcome);
    // The first 99 failures are logged and retried. The 100th is returned as the loop's error and
    // gets no such line.
    EXPECT_EQ(99u, logs.count_prefix("WARN tidewren::http::server: Could not accept a connection: "));
    EXPECT_TRUE(logs.contains("INFO", "tidewren::http::server", "Started server on 127.0.0.1:53318 (TLS: false)"));
}

TEST(AcceptLoop, StopEndsItWithoutErrorEvenWhileBackingOff) {
    runtime::Runtime rt;
    std::string outcome;
    rt.block_on([&]() -> asio::awaitable<int> {
        // EMFILE as the first result makes the loop back off from the start, without adding to the
        // failure count.
        ScriptedSource source(std::deque<error_code>(3, os_error(EMFILE)));
        runtime::CancellationToken stop;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer soon(executor, 20ms);
        // The handler cancels a copy of the token, and the loop stops because copies share one
        // state. It ignores its error code, so it would cancel even if the timer were aborted.
        soon.async_wait([stop](error_code) { stop.cancel(); });
        auto ended = co_await accept_loop(source, std::nullopt, plain_state(), stop);
        outcome = ended ? "stopped" : ended.error().message();
        co_return 0;
    }());
    EXPECT_EQ("stopped", outcome);
}

// A source that accepts on its listener's loop alone: the accept loop moves each socket
// to the loop its connection is to live on.
class ListenerLoopSource final : public AcceptSource {
public:
    explicit ListenerLoopSource(asio::ip::tcp::acceptor acceptor) : inner_(std::move(acceptor)) {}
    asio::awaitable<std::tuple<error_code, asio::ip::tcp::socket>> accept() override { return inner_.accept(); }
    asio::ip::tcp::endpoint local_endpoint() const override { return inner_.local_endpoint(); }

private:
    ListenerSource inner_;
};

// Sends a whole info request on a new connection and returns the answer's first line.
std::string info_status(std::uint16_t port) {
    const int fd = test::connect_loopback(port);
    if (fd < 0)
        return "<no connection>";
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = "GET /api/tidewren/v2/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
        answer.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

TEST(AcceptLoop, ASocketAcceptedOnTheListenersLoopIsServedOnTheLoopChosenForIt) {
    runtime::Runtime rt;
    constexpr std::uint16_t port = 53319;
    asio::ip::tcp::acceptor acceptor(rt.executor());
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    ListenerLoopSource source(std::move(acceptor));
    runtime::CancellationToken stop;
    runtime::TaskGroup server("test server");
    auto state = plain_state();
    // The info route answers on a server that receives.
    state.receive = std::make_shared<ReceiveContext>();
    auto accepting = [&, state]() -> asio::awaitable<void> {
        co_await accept_loop(source, std::nullopt, state, stop, nullptr, rt.connection_loops());
    };
    server.spawn(rt.executor(), "accept loop", accepting());
    // One connection after the other: the second is accepted while the first holds the
    // listener's loop, so it goes to the other loop, its socket handed over.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ("HTTP/1.1 200 OK", info_status(port)) << "connection " << i;
    stop.cancel();
    EXPECT_TRUE(test::finish(rt, server.join(), 5s));
}

}  // namespace
}  // namespace tidewren::http::server
