#pragma once
// Opening a TCP listener the way every listener of the helper is opened.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

namespace tidewren::util {

/// A listener on `endpoint` (address reuse on, the system's largest backlog), or the error
/// of the step that failed.
boost::system::result<boost::asio::ip::tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                                                const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tidewren::util
