#pragma once
// Why the helper could not tell who holds the other end of a control connection. Each
// code has a fixed text; a failure's detail (the connection, the system's error) goes
// after ": " (`util::Error::message`). The texts reach the helper's log only.

#include "core/util/error.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>

namespace tidewren::helper {

enum class Errc {
    /// The kernel could not be asked, or refused to answer: "sock_diag lookup failed: {step}:
    /// {system error}".
    lookup_failed = 1,
    /// Only IPv4 TCP sockets are looked up: "not an IPv4 connection: {local} -> {remote}".
    not_ipv4,
    /// The kernel knows no TCP socket of that address and port pair (it is closed and
    /// gone): "no such TCP socket: {local} -> {remote}".
    no_such_socket,
    /// The socket exists but no process holds it any more (closed, lingering or in
    /// TIME_WAIT), so it has no owner to speak of: "no process holds the TCP socket:
    /// {local} -> {remote}".
    socket_not_held,
    /// The kernel's answer is cut short or names another socket: "unreadable sock_diag
    /// answer: {what}".
    bad_answer,
};

const boost::system::error_category& helper_category() noexcept;

boost::system::error_code make_error_code(Errc e) noexcept;

}  // namespace tidewren::helper

template <>
struct boost::system::is_error_code_enum<tidewren::helper::Errc> : std::true_type {};
