/*
 * Finds the user id behind one end of a local IPv4 TCP connection by asking the kernel over
 * netlink. `tcp_socket_owner` opens a socket for the lookup, sends the bytes built by
 * `socket_owner_request` and hands the first datagram from the kernel to
 * `socket_owner_from_answer`, which checks it and takes out the uid. The same endpoint pair and
 * sequence number go into both, so an answer to another lookup or about another socket is not
 * accepted. Building and parsing touch no descriptor and can be run on plain bytes.
 */
#include "helper/socket_owner.hpp"

#include "core/util/unique_fd.hpp"
#include "helper/errors.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tidewren::helper {

namespace {

using boost::asio::ip::tcp;

std::string pair_text(const tcp::endpoint& local, const tcp::endpoint& remote) {
    return fmt::format("{}:{} -> {}:{}", local.address().to_string(), local.port(), remote.address().to_string(),
                       remote.port());
}

// `error` is a positive errno value; the kernel's negative ones are negated before they come here.
util::Error system_failure(std::string_view step, int error) {
    return util::Error(Errc::lookup_failed, fmt::format("{}: {}", step, std::strerror(error)));
}

std::uint32_t network_order(const tcp::endpoint& endpoint) {
    return htonl(endpoint.address().to_v4().to_uint());
}

// The message the kernel answers with: the socket it found.
bool describes(const inet_diag_msg& found, const tcp::endpoint& local, const tcp::endpoint& remote) {
    return found.idiag_family == AF_INET && found.id.idiag_sport == htons(local.port()) &&
           found.id.idiag_dport == htons(remote.port()) && found.id.idiag_src[0] == network_order(local) &&
           found.id.idiag_dst[0] == network_order(remote);
}

std::string described(const inet_diag_msg& found) {
    in_addr src{found.id.idiag_src[0]};
    in_addr dst{found.id.idiag_dst[0]};
    char src_text[INET_ADDRSTRLEN] = {};
    char dst_text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &src, src_text, sizeof src_text);
    ::inet_ntop(AF_INET, &dst, dst_text, sizeof dst_text);
    return fmt::format("family {} {}:{} -> {}:{}", found.idiag_family, src_text, ntohs(found.id.idiag_sport),
                       dst_text, ntohs(found.id.idiag_dport));
}

}  // namespace

std::vector<std::byte> socket_owner_request(const tcp::endpoint& local, const tcp::endpoint& remote,
                                            std::uint32_t sequence) {
    // The header takes 16 bytes, so the request follows it without padding, where netlink expects
    // the payload. The zero initialization leaves the fields not set below, such as the interface,
    // at 0.
    struct Message {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state: the kernel looks the one socket up by its pair, whatever its state.
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local.port());
    message.request.id.idiag_dport = htons(remote.port());
    message.request.id.idiag_src[0] = network_order(local);
    message.request.id.idiag_dst[0] = network_order(remote);
    // This value in both halves turns the kernel's cookie check off. Left at zero, they would be
    // compared with the socket's real cookie and the lookup would fail.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::vector<std::byte> bytes(sizeof message);
    std::memcpy(bytes.data(), &message, sizeof message);
    return bytes;
}

util::Result<uid_t> socket_owner_from_answer(std::span<const std::byte> answer, const tcp::endpoint& local,
                                             const tcp::endpoint& remote, std::uint32_t sequence) {
    std::size_t offset = 0;
    // Adding on the left matters: alignment can move `offset` past the end, and a subtraction
    // would wrap. A last message of 70 bytes moves it from 0 to 72, and the loop ends.
    while (offset + sizeof(nlmsghdr) <= answer.size()) {
        nlmsghdr header;
        std::memcpy(&header, answer.data() + offset, sizeof header);
        // The lower limit keeps the payload length below from wrapping and makes every pass
        // advance; the upper one keeps the payload inside the answer.
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > answer.size() - offset)
            return util::Error(Errc::bad_answer, fmt::format("a message of {} bytes where {} are left",
                                                              header.nlmsg_len, answer.size() - offset));
        const auto payload = answer.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        // Advanced before the message is judged, so that each `continue` below goes on with the
        // next message instead of reading this one again.
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (header.nlmsg_seq != sequence)
            continue;  // not the answer to this lookup
        switch (header.nlmsg_type) {
        case NLMSG_ERROR: {
            nlmsgerr error;
            if (payload.size() < sizeof error)
                return util::Error(Errc::bad_answer, "an error message cut short");
            std::memcpy(&error, payload.data(), sizeof error);
            if (error.error == 0)
                continue;  // an acknowledgement, not the answer
            if (error.error == -ENOENT)
                return util::Error(Errc::no_such_socket, pair_text(local, remote));
            // Netlink carries errno values negated: -EPERM arrives as -1 and is turned back into 1
            // for the text.
            return system_failure("answer", -error.error);
        }
        case NLMSG_DONE: return util::Error(Errc::no_such_socket, pair_text(local, remote));
        case SOCK_DIAG_BY_FAMILY: {
            inet_diag_msg found;
            // A longer payload is fine, since attributes may follow the fixed part; only that part
            // is copied.
            if (payload.size() < sizeof found)
                return util::Error(Errc::bad_answer, "a socket description cut short");
            std::memcpy(&found, payload.data(), sizeof found);
            // The kernel may fall back to a listener of the port; only the socket of
            // exactly this pair counts.
            if (!describes(found, local, remote))
                return util::Error(Errc::bad_answer, "it describes another socket: " + described(found));
            // A socket its process closed (or one in TIME_WAIT) has no inode: nobody
            // holds it, and the uid it still shows is no one's word.
            if (found.idiag_inode == 0)
                return util::Error(Errc::socket_not_held, pair_text(local, remote));
            return static_cast<uid_t>(found.idiag_uid);
        }
        default: continue;
        }
    }
    // Also the result for an empty datagram, or for one holding only skipped messages.
    return util::Error(Errc::bad_answer, "no answer to the lookup");
}

util::Result<uid_t> tcp_socket_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    // Must come before the request is built, which converts both addresses to IPv4. An IPv4-mapped
    // IPv6 address is refused too.
    if (!local.address().is_v4() || !remote.address().is_v4())
        return util::Error(Errc::not_ipv4, pair_text(local, remote));
    util::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return system_failure("socket", errno);
    const auto bound_us = std::chrono::duration_cast<std::chrono::microseconds>(owner_lookup_bound).count();
    // Split into whole seconds and the rest, as `timeval` needs: 1000 ms gives 1 s and 0 us, 1500
    // ms would give 1 s and 500000 us.
    const timeval bound{static_cast<time_t>(bound_us / 1'000'000), static_cast<suseconds_t>(bound_us % 1'000'000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);

    // Shared by all threads, hence atomic; the first lookup gets 1.
    static std::atomic<std::uint32_t> sequences{0};
    const auto sequence = ++sequences;
    const auto request = socket_owner_request(local, remote, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const auto sent = ::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                                   sizeof kernel);
        if (sent >= 0)
            break;
        if (errno != EINTR)
            return system_failure("send", errno);
    }

    // The socket's receive timeout starts afresh with each `recvfrom`, so this deadline is what
    // ends a loop kept going by signals or ignored senders.
    const auto deadline = std::chrono::steady_clock::now() + owner_lookup_bound;
    std::array<std::byte, 8192> buffer;
    while (std::chrono::steady_clock::now() < deadline) {
        sockaddr_nl from{};
        socklen_t from_length = sizeof from;
        const auto n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                  &from_length);
        if (n < 0 && errno == EINTR)
            continue;
        // A receive timeout also ends here, as EAGAIN.
        if (n < 0)
            return system_failure("receive", errno);
        // Only the kernel (port 0) answers; any other sender is ignored.
        if (from.nl_pid != 0)
            continue;
        return socket_owner_from_answer(std::span(buffer.data(), static_cast<std::size_t>(n)), local, remote,
                                        sequence);
    }
    return system_failure("receive", ETIMEDOUT);
}

}  // namespace tidewren::helper
