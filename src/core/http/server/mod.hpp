#pragma once
// The HTTP server through which peers and browsers reach this device: its listeners
// (IPv4 handed in, IPv6 created here), the optional TLS layer, the accept loops with
// their error policy, and start and stop.

#include "core/http/server/app_state.hpp"
#include "core/http/server/exchange.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/loop.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

namespace boost::asio::ssl {
class context;
}

namespace tidewren::http::server {

/// Listen backlog of the IPv6 listener the server creates.
inline constexpr int ipv6_listen_backlog = 1024;

/// The device identity the server presents.
struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

/// Builds the TLS server configuration: the device certificate and key, the client
/// certificate verifier (mandatory exactly when `client_certificate_mandatory`), no ALPN.
/// Fails with `tls_context_failed`, `certificate_unusable`, `private_key_unusable` or the
/// verifier's error.
util::Result<std::shared_ptr<boost::asio::ssl::context>> build_tls_config(const TlsIdentity& identity,
                                                                          bool client_certificate_mandatory);

/// Where an accept loop takes its connections from; tests feed it errors.
class AcceptSource {
public:
    virtual ~AcceptSource() = default;
    virtual boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept() = 0;
    /// The next connection, its socket on the loop of `executor`, where it is served.
    /// This one moves the socket accept() gives there.
    virtual boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_on(
        boost::asio::any_io_executor executor);
    virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
};

/// An accept source over a listening socket.
class ListenerSource final : public AcceptSource {
public:
    explicit ListenerSource(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
    boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept() override;
    /// Accepts straight onto `executor`'s loop.
    boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_on(
        boost::asio::any_io_executor executor) override;
    boost::asio::ip::tcp::endpoint local_endpoint() const override;
    /// Stops listening.
    void close();

private:
    boost::asio::ip::tcp::acceptor acceptor_;
};

/// Runs one accept loop until `stop` fires (success) or it gives up: `tls_config_failed`
/// ("failed to create tls config: {}") or `accepting_failed` ("accepting connections
/// failed {} time(s) in a row"). Every accepted connection is served by its own task, under `state.limits`, once
/// `connections` admitted it (a table of its own when none is given), on the loop of
/// `loops` that serves the fewest (the accept loop's own executor when none is given),
/// where it stays until it ends.
boost::asio::awaitable<util::Result<void>> accept_loop(
    AcceptSource& source, const std::optional<TlsIdentity>& tls, AppState state, runtime::CancellationToken stop,
    std::shared_ptr<ConnectionTable> connections = nullptr,
    std::shared_ptr<runtime::ConnectionLoops> loops = nullptr);

/// The server task's handle: wait() returns once the task has ended, its connections
/// with it; a second wait returns at once.
class ServerHandle {
public:
    ServerHandle() = default;
    explicit ServerHandle(runtime::TaskGroup tasks)
        : tasks_(std::move(tasks)), taken_(std::make_shared<std::atomic<bool>>(false)) {}

    boost::asio::awaitable<void> wait();

private:
    std::optional<runtime::TaskGroup> tasks_;
    std::shared_ptr<std::atomic<bool>> taken_;
};

/// The server's stop signal: sending on it, or dropping it, stops the server.
using StopSender = runtime::OneshotSender<std::monostate>;

/// Starts the server on `ipv4` (bound and listening) and on "::" with the same port.
/// The listeners run on `executor`; the connections are spread over `loops` (all on
/// `executor` when none are given). The server stops when `stop` is sent or dropped, or
/// when the IPv4 accept loop fails (then `ServerStopped` is offered to the receive
/// context's event channel).
ServerHandle start_server(boost::asio::any_io_executor executor, boost::asio::ip::tcp::acceptor ipv4,
                          std::optional<TlsIdentity> tls, AppState state,
                          runtime::OneshotReceiver<std::monostate> stop,
                          std::shared_ptr<runtime::ConnectionLoops> loops = nullptr);

}  // namespace tidewren::http::server
