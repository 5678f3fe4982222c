/*
 * Takes one acceptor through open, option, bind and listen, skipping the remaining steps after the
 * first error; a failed acceptor is closed by its destructor.
 */
#include "core/util/listener.hpp"

namespace tidewren::util {

boost::system::result<boost::asio::ip::tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                                                const boost::asio::ip::tcp::endpoint& endpoint) {
    using tcp = boost::asio::ip::tcp;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Has to precede bind, which is when the option counts.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec)
        return ec;
    return acceptor;
}

}  // namespace tidewren::util
