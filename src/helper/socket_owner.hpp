#pragma once
// Who holds the other end of a local TCP connection: the user id the kernel keeps with a
// socket, asked through the sock_diag netlink interface for one exact pair of address and
// port. The helper serves a control connection only when that user is its own.

#include "core/util/error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/types.h>

namespace tidewren::helper {

/// How long a lookup waits for the kernel's answer.
inline constexpr std::chrono::milliseconds owner_lookup_bound{1000};

/// The user id of the TCP socket whose own end is `local` and whose peer is `remote`
/// (IPv4 only), as the kernel reports it. For a connection accepted on this machine, the
/// connecting side is named by the accepted socket's remote endpoint as `local` and its
/// local endpoint as `remote`. Fails with `lookup_failed`, `not_ipv4`, `no_such_socket`,
/// `socket_not_held` (closed by its process: no owner any more) or `bad_answer`. Waits
/// for the kernel at most `owner_lookup_bound`.
util::Result<uid_t> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& remote);

/// The lookup's request: one SOCK_DIAG_BY_FAMILY message (a single socket, no dump) with
/// an inet_diag_req_v2 for TCP over AF_INET naming exactly that pair.
std::vector<std::byte> socket_owner_request(const boost::asio::ip::tcp::endpoint& local,
                                            const boost::asio::ip::tcp::endpoint& remote, std::uint32_t sequence);

/// Reads the kernel's answer to the request of `sequence` (messages of other sequences are
/// skipped): the socket's uid when the answer describes exactly that socket and a process
/// holds it; `no_such_socket` for ENOENT, `lookup_failed` for another error, `bad_answer`
/// when it is cut short, names another socket or holds no answer at all.
util::Result<uid_t> socket_owner_from_answer(std::span<const std::byte> answer,
                                             const boost::asio::ip::tcp::endpoint& local,
                                             const boost::asio::ip::tcp::endpoint& remote, std::uint32_t sequence);

}  // namespace tidewren::helper
