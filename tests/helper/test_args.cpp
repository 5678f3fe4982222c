/*
 * Checks the two steps that lead from the command line to a control connection:
 * parse_control_option turns the arguments into a port, a descriptor or nothing, and
 * connected_stream_socket tells whether a descriptor can carry the connection. The parser tests
 * walk tables of ArgsCase and print a failing row through joined. The parser accepts every
 * descriptor number that fits an int, even one that is not open, so only the second step looks at
 * what the number refers to. That step is tested on real sockets, a pipe and a file, which Fds
 * closes at the end of the test.
 */
#include "helper/args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tidewren::helper {
namespace {

// A command line and the option it must yield. An empty option stands for an absent option and for
// an unusable value alike. The views point at string literals, so they stay valid as long as the
// table does.
struct ArgsCase {
    std::vector<std::string_view> args;
    std::optional<ControlOption> option;
};

// Puts a space after each argument, so an empty one still shows in a failure message:
// "--control-port" followed by "" ends in two spaces.
std::string joined(const std::vector<std::string_view>& args) {
    std::string text;
    for (auto a : args)
        text += std::string(a) + " ";
    return text;
}

// The value must be a whole decimal number from 0 to 65535. One plus sign and leading zeros are
// accepted; a leading space, a second sign or trailing text is not. The row of twenty nines does
// not fit 64 bits either, so an overflow must be rejected rather than wrapped or clamped.
TEST(ParseControlOption, PortTable) {
    const std::vector<ArgsCase> cases{
        {{"helper", "--control-port", "8080"}, ControlPort{8080}},
        {{"helper", "--control-port", "+8080"}, ControlPort{8080}},
        {{"helper", "--control-port", "0"}, ControlPort{0}},
        {{"helper", "--control-port", "65535"}, ControlPort{65535}},
        {{"helper", "--control-port", "0008080"}, ControlPort{8080}},
        {{"helper", "--control-port", "8080", "--control-port", "9090"}, ControlPort{8080}},  // first one decides
        {{"helper", "extra", "--control-port", "7", "more"}, ControlPort{7}},                   // others ignored
        {{"helper", "--control-port", "65536"}, std::nullopt},
        {{"helper", "--control-port", "99999999999999999999"}, std::nullopt},
        {{"helper", "--control-port", "-1"}, std::nullopt},
        {{"helper", "--control-port", "8080x"}, std::nullopt},
        {{"helper", "--control-port", ""}, std::nullopt},
        {{"helper", "--control-port", "+"}, std::nullopt},
        {{"helper", "--control-port", " 8080"}, std::nullopt},
        {{"helper", "--control-port", "++8080"}, std::nullopt},
        {{"helper", "--control-port=8080"}, std::nullopt},
        {{"helper", "--control-port"}, std::nullopt},
        {{"helper"}, std::nullopt},
        {{"helper", "--control-port", "bad", "--control-port", "8080"}, std::nullopt},  // scan stops at the first
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.option, parse_control_option(c.args)) << joined(c.args);
}

// Same number syntax as for the port, with 2147483647 as the upper limit. In the last row
// "--control-fd" is taken as the value of "--control-port", so the 3 behind it is never
// considered.
TEST(ParseControlOption, DescriptorTableAndTheFirstOfTheTwoOptionsDecides) {
    const std::vector<ArgsCase> cases{
        {{"helper", "--control-fd", "3"}, ControlFd{3}},
        {{"helper", "--control-fd", "+3"}, ControlFd{3}},
        {{"helper", "--control-fd", "0"}, ControlFd{0}},
        {{"helper", "--control-fd", "2147483647"}, ControlFd{2147483647}},
        {{"helper", "--control-fd", "65536"}, ControlFd{65536}},  // a descriptor is no port
        {{"helper", "--control-fd", "2147483648"}, std::nullopt},
        {{"helper", "--control-fd", "4294967299"}, std::nullopt},  // would wrap to 3 in 32 bits
        {{"helper", "--control-fd", "-1"}, std::nullopt},
        {{"helper", "--control-fd", "3x"}, std::nullopt},
        {{"helper", "--control-fd", ""}, std::nullopt},
        {{"helper", "--control-fd=3"}, std::nullopt},
        {{"helper", "--control-fd"}, std::nullopt},
        {{"helper", "--control-fd", "3", "--control-fd", "4"}, ControlFd{3}},
        {{"helper", "--control-fd", "3", "--control-port", "8080"}, ControlFd{3}},
        {{"helper", "--control-port", "8080", "--control-fd", "3"}, ControlPort{8080}},
        {{"helper", "x", "--control-fd", "5", "y"}, ControlFd{5}},
        // The first option decides even when its value is unusable.
        {{"helper", "--control-fd", "bad", "--control-port", "8080"}, std::nullopt},
        {{"helper", "--control-port", "bad", "--control-fd", "3"}, std::nullopt},
        {{"helper", "--control-port", "--control-fd", "3"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.option, parse_control_option(c.args)) << joined(c.args);
}

// Owns the descriptors a case made.
struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            ::close(fd);
    }
    // Returns the descriptor it was given, so a socket can be registered in the expression that
    // opens it.
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
};

TEST(ConnectedStreamSocket, OnlyAConnectedStreamSocketServes) {
    Fds fds;
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    const int stream_end = fds.add(pair[0]);
    fds.add(pair[1]);
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
    const int datagram_end = fds.add(pair[0]);
    fds.add(pair[1]);
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
    const int packet_end = fds.add(pair[0]);
    fds.add(pair[1]);
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe(pipe_ends));
    const int pipe_end = fds.add(pipe_ends[0]);
    fds.add(pipe_ends[1]);
    const int unconnected = fds.add(::socket(AF_UNIX, SOCK_STREAM, 0));
    // A listener on an abstract name the kernel picks (autobind).
    const int listener = fds.add(::socket(AF_UNIX, SOCK_STREAM, 0));
    // The length passed to bind covers the family alone, which is how Linux is asked for autobind.
    // With sizeof address the name would be a fixed run of zero bytes, and a second bind to it
    // would fail.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)));
    ASSERT_EQ(0, ::listen(listener, 1));
    const int file = fds.add(::open("/dev/null", O_RDONLY));
    // Its peer gone, a stream socket is still connected: the helper reads the end of stream.
    int gone[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, gone));
    // Only this end goes to Fds; the other is closed by hand on the next line and must not be
    // closed a second time.
    const int peer_gone = fds.add(gone[0]);
    ::close(gone[1]);
    // Gives a number that was valid a moment ago and now refers to nothing. No descriptor may be
    // opened between here and the checks below, because the kernel would hand out the same number
    // again.
    const int closed = ::dup(file);
    ::close(closed);

    struct Case {
        const char* what;
        int fd;
        bool serves;
    };
    const std::vector<Case> cases{
        {"socketpair stream end", stream_end, true},
        {"stream end whose peer closed", peer_gone, true},
        {"datagram socket", datagram_end, false},
        {"sequenced-packet socket", packet_end, false},
        {"pipe", pipe_end, false},
        {"stream socket never connected", unconnected, false},
        {"listener", listener, false},
        {"regular file", file, false},
        {"closed descriptor", closed, false},
        {"negative", -1, false},
    };
    for (const auto& c : cases) {
        const auto kind = connected_stream_socket(c.fd);
        EXPECT_EQ(c.serves, kind.has_value()) << c.what;
        // Guards the reads of kind, so a row that wrongly yields nothing is reported without
        // touching an empty optional. Both serving rows are AF_UNIX pairs made with protocol 0.
        if (kind) {
            EXPECT_EQ(AF_UNIX, kind->family) << c.what;
            EXPECT_EQ(0, kind->protocol) << c.what;
        }
    }
}

}  // namespace
}  // namespace tidewren::helper
