// Who holds a loopback connection's other end, as the helper asks the kernel before it
// serves a control connection: the answer's reading on made-up answers, and the lookup on
// real connections whose two ends belong to different users. Runs inside a network
// namespace of its own (see tests/netns-run), as root: the connecting side is a child
// process that gives up root for uid 65534.

#include "helper/errors.hpp"
#include "helper/socket_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::helper {
namespace {

using boost::asio::ip::tcp;
namespace ip = boost::asio::ip;

constexpr uid_t nobody = 65534;

const tcp::endpoint client(ip::make_address("127.0.0.1"), 40001);
const tcp::endpoint server(ip::make_address("127.0.0.1"), 41000);

// One netlink message of `type` with `payload`, padded as the kernel pads it.
std::vector<std::byte> message(std::uint16_t type, std::uint32_t sequence, const void* payload, std::size_t size) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    std::vector<std::byte> bytes(NLMSG_SPACE(size));
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
    return bytes;
}

inet_diag_msg description(const tcp::endpoint& local, const tcp::endpoint& remote, std::uint32_t uid,
                          std::uint32_t inode) {
    inet_diag_msg found{};
    found.idiag_family = AF_INET;
    found.idiag_state = TCP_ESTABLISHED;
    found.id.idiag_sport = htons(local.port());
    found.id.idiag_dport = htons(remote.port());
    found.id.idiag_src[0] = htonl(local.address().to_v4().to_uint());
    found.id.idiag_dst[0] = htonl(remote.address().to_v4().to_uint());
    found.idiag_uid = uid;
    found.idiag_inode = inode;
    return found;
}

std::vector<std::byte> socket_message(const inet_diag_msg& found, std::uint32_t sequence = 7) {
    return message(SOCK_DIAG_BY_FAMILY, sequence, &found, sizeof found);
}

std::vector<std::byte> error_message(int error, std::uint32_t sequence = 7) {
    nlmsgerr answer{};
    answer.error = -error;
    return message(NLMSG_ERROR, sequence, &answer, sizeof answer);
}

std::vector<std::byte> concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SocketOwnerAnswer, Table) {
    // The kernel falls back to a listener of the port when the connection is gone.
    inet_diag_msg listener = description(client, tcp::endpoint(ip::address_v4::any(), 0), 1000, 9);
    listener.idiag_state = TCP_LISTEN;
    const int done_payload = 0;
    auto cut = socket_message(description(client, server, 1000, 9));
    cut.resize(cut.size() - 8);
    const auto whole = socket_message(description(client, server, 1000, 9));
    auto header_only = whole;
    header_only.resize(NLMSG_HDRLEN);
    const auto short_payload = message(SOCK_DIAG_BY_FAMILY, 7, &done_payload, sizeof done_payload);

    struct Case {
        const char* what;
        std::vector<std::byte> answer;
        std::optional<uid_t> uid;
        std::optional<Errc> error;
        std::string text;
    };
    const std::vector<Case> cases{
        {"the socket, held by uid 1000", whole, 1000, {}, ""},
        {"the socket, held by root", socket_message(description(client, server, 0, 3)), 0, {}, ""},
        {"an acknowledgement first", concat(error_message(0), whole), 1000, {}, ""},
        {"an answer to another lookup first", concat(socket_message(description(client, server, 0, 3), 6), whole),
         1000, {}, ""},
        {"nobody holds it (closed, TIME_WAIT)", socket_message(description(client, server, 0, 0)), {},
         Errc::socket_not_held, "no process holds the TCP socket: 127.0.0.1:40001 -> 127.0.0.1:41000"},
        {"no such socket", error_message(ENOENT), {}, Errc::no_such_socket,
         "no such TCP socket: 127.0.0.1:40001 -> 127.0.0.1:41000"},
        {"end of a dump without the socket", message(NLMSG_DONE, 7, &done_payload, sizeof done_payload), {},
         Errc::no_such_socket, "no such TCP socket: 127.0.0.1:40001 -> 127.0.0.1:41000"},
        {"the kernel refuses", error_message(EPERM), {}, Errc::lookup_failed,
         "sock_diag lookup failed: answer: Operation not permitted"},
        {"the port's listener instead", socket_message(listener), {}, Errc::bad_answer,
         "unreadable sock_diag answer: it describes another socket: family 2 127.0.0.1:40001 -> 0.0.0.0:0"},
        {"the reverse end of the connection", socket_message(description(server, client, 1000, 9)), {},
         Errc::bad_answer,
         "unreadable sock_diag answer: it describes another socket: family 2 127.0.0.1:41000 -> 127.0.0.1:40001"},
        {"only an answer to another lookup", socket_message(description(client, server, 0, 3), 8), {},
         Errc::bad_answer, "unreadable sock_diag answer: no answer to the lookup"},
        {"nothing", {}, {}, Errc::bad_answer, "unreadable sock_diag answer: no answer to the lookup"},
        {"a message longer than the answer", cut, {}, Errc::bad_answer,
         "unreadable sock_diag answer: a message of 88 bytes where 80 are left"},
        {"a description without its body", header_only, {}, Errc::bad_answer,
         "unreadable sock_diag answer: a message of 88 bytes where 16 are left"},
        {"a description cut short", short_payload, {}, Errc::bad_answer,
         "unreadable sock_diag answer: a socket description cut short"},
    };
    for (const auto& c : cases) {
        const auto owner = socket_owner_from_answer(c.answer, client, server, 7);
        if (c.uid) {
            ASSERT_TRUE(owner) << c.what << ": " << owner.error();
            EXPECT_EQ(*c.uid, *owner) << c.what;
        } else {
            ASSERT_FALSE(owner) << c.what << ": uid " << *owner;
            EXPECT_EQ(make_error_code(*c.error), owner.error().code) << c.what;
            EXPECT_EQ(c.text, owner.error().message()) << c.what;
        }
    }
}

// A listener on 127.0.0.1 and a child process that connects to it as uid 65534, holds the
// connection until told to close it, closes it and exits.
class ConnectionFromNobody : public ::testing::Test {
protected:
    int listener = -1;
    int accepted = -1;
    int release[2] = {-1, -1};
    pid_t child = -1;

    void SetUp() override {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ASSERT_EQ(0, ::listen(listener, 4));
        socklen_t length = sizeof address;
        ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
        ASSERT_EQ(0, ::pipe(release));
        child = ::fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            ::close(release[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ::_exit(4);
            char byte;
            [[maybe_unused]] auto n = ::read(release[0], &byte, 1);  // until the test closes its end
            ::close(fd);
            ::_exit(0);
        }
        ::close(release[0]);
        release[0] = -1;
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_LE(0, accepted);
    }

    void TearDown() override {
        finish_child();
        for (int fd : {listener, accepted, release[1]})
            if (fd >= 0)
                ::close(fd);
    }

    // Lets the child close its end and exit.
    void finish_child() {
        if (release[1] >= 0)
            ::close(release[1]);
        release[1] = -1;
        if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            child = -1;
        }
    }

    static tcp::endpoint endpoint_of(int fd, bool peer) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        EXPECT_EQ(0, rc);
        return {ip::address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
    }
};

TEST_F(ConnectionFromNobody, EachEndIsItsOwnersAndAClosedEndIsNobodys) {
    const auto here = endpoint_of(accepted, false);
    const auto there = endpoint_of(accepted, true);
    // The connecting side: its own end is the accepted socket's remote one.
    const auto connecting = tcp_socket_owner(there, here);
    ASSERT_TRUE(connecting) << connecting.error();
    EXPECT_EQ(nobody, *connecting);
    // The same four numbers the other way round name the accepted socket, this process's.
    const auto ours = tcp_socket_owner(here, there);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(::geteuid(), *ours);

    // Closed by its process, the connecting end lingers in the kernel without an owner: the
    // uid the kernel still shows there is root's, and must not count.
    finish_child();
    const auto closed = tcp_socket_owner(there, here);
    ASSERT_FALSE(closed) << "uid " << *closed;
    EXPECT_EQ(make_error_code(Errc::socket_not_held), closed.error().code) << closed.error();
}

TEST(TcpSocketOwner, NoSuchSocketAndNoIpv4) {
    const auto none = tcp_socket_owner(client, server);
    ASSERT_FALSE(none) << "uid " << *none;
    EXPECT_EQ("no such TCP socket: 127.0.0.1:40001 -> 127.0.0.1:41000", none.error().message());

    const tcp::endpoint v6(ip::make_address("::1"), 41000);
    const auto not_v4 = tcp_socket_owner(v6, server);
    ASSERT_FALSE(not_v4);
    EXPECT_EQ("not an IPv4 connection: ::1:41000 -> 127.0.0.1:41000", not_v4.error().message());
}

}  // namespace
}  // namespace tidewren::helper
