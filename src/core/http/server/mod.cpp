#include "core/http/server/mod.hpp"

#include "core/http/server/accept_policy.hpp"
#include "core/http/server/common/client_cert_verifier.hpp"
#include "core/http/server/connection.hpp"
#include "core/http/server/errors.hpp"
#include "core/log/log.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <unistd.h>

#include <fmt/format.h>

namespace tidewren::http::server {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace runtime;  // the race operator

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::http::server");
    return instance;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The IPv6 listener on "::" and the IPv4 listener's port: IPv6 only (IPv4 has its own),
// address reuse, non-blocking, close-on-exec (Asio's default).
boost::system::result<tcp::acceptor> open_ipv6_listener(asio::any_io_executor executor, unsigned short port) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
    error_code ec;
    acceptor.open(tcp::v6(), ec);
    if (!ec)
        acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.non_blocking(true, ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(ipv6_listen_backlog, ec);
    if (ec)
        return ec;
    return acceptor;
}

// Connections end within their grace of the stop (HTTP/2 ones after their GOAWAY); the
// server waits a little longer before it cancels what is left.
constexpr auto connections_end_bound = 2 * connection_stop_grace;

// A connection's task: it keeps its place on its loop until it ends.
asio::awaitable<void> serve_on_loop(ConnectionLoops::Lease lease, tcp::socket socket,
                                    std::shared_ptr<asio::ssl::context> tls, AppState state, CancellationToken stop,
                                    std::shared_ptr<Watchdog> watchdog, ConnectionTable::Entry entry) {
    co_await serve_connection(std::move(socket), std::move(tls), std::move(state), std::move(stop),
                              std::move(watchdog), std::move(entry));
}

// A wait that never ends by itself; only the race it is part of ends it.
asio::awaitable<void> wait_forever() {
    CancellationToken never;
    co_await never.cancelled();
}

asio::awaitable<void> run_ipv4(AcceptSource& source, const std::optional<TlsIdentity>& tls, AppState state,
                               CancellationToken stop, std::shared_ptr<ConnectionTable> connections,
                               std::shared_ptr<ConnectionLoops> loops) {
    auto events = state.receive ? state.receive->events : nullptr;
    auto ended = co_await accept_loop(source, tls, std::move(state), stop, std::move(connections), std::move(loops));
    if (ended)
        co_return;
    logger()->error("Server listener failed on {}: {}", endpoint_text(source.local_endpoint()), ended.error().message());
    if (events) {
        // Offered without waiting: a full or closed channel drops it.
        events->try_send(error_code{}, ServerEvent{ServerStopped{ended.error().message()}});
    }
}

asio::awaitable<void> run_ipv6(AcceptSource* source, const std::optional<TlsIdentity>& tls, AppState state,
                               CancellationToken stop, std::shared_ptr<ConnectionTable> connections,
                               std::shared_ptr<ConnectionLoops> loops) {
    if (source != nullptr) {
        auto ended = co_await accept_loop(*source, tls, std::move(state), stop, std::move(connections), std::move(loops));
        if (!ended)
            logger()->error("IPv6 server listener failed on {}: {}", endpoint_text(source->local_endpoint()),
                            ended.error().message());
    }
    // The server goes on with IPv4 alone.
    co_await wait_forever();
}

asio::awaitable<void> server_task(std::unique_ptr<ListenerSource> ipv4, std::unique_ptr<ListenerSource> ipv6,
                                  std::optional<TlsIdentity> tls, AppState state, OneshotReceiver<std::monostate> stop,
                                  std::shared_ptr<ConnectionLoops> loops) {
    CancellationToken connections;
    // Both listeners' connections count against one cap and share one memory budget.
    auto table = std::make_shared<ConnectionTable>(state.limits.max_connections,
                                                   std::make_shared<MemoryBudget>(state.limits.memory_budget));
    const auto local = ipv4->local_endpoint();
    co_await (stop.ready() || run_ipv4(*ipv4, tls, state, connections, table, loops) ||
              run_ipv6(ipv6.get(), tls, state, connections, table, loops));
    // The port is free again by the time a waiter hears that the server stopped.
    ipv4->close();
    if (ipv6)
        ipv6->close();
    // Each connection ends once its exchange in progress is answered (connection.hpp);
    // what is still running after that is cancelled.
    connections.cancel();
    co_await (table->tasks().join() || sleep_for(connections_end_bound));
    co_await table->tasks().stop();
    if (state.receive)
        co_await state.receive->tasks.stop();
    logger()->info("Server stopped on: {}", endpoint_text(local));
}

}  // namespace

util::Result<std::shared_ptr<asio::ssl::context>> build_tls_config(const TlsIdentity& identity,
                                                                   bool client_certificate_mandatory) {
    std::shared_ptr<asio::ssl::context> context;
    try {
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    } catch (const boost::system::system_error& e) {
        return util::Error(Errc::tls_context_failed, e.what());
    }
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    error_code ec;
    context->use_certificate_chain(asio::buffer(identity.certificate_pem), ec);
    if (ec)
        return util::Error(Errc::certificate_unusable, ec.message());
    context->use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem, ec);
    if (ec)
        return util::Error(Errc::private_key_unusable, ec.message());
    // Every connection makes a full handshake: a resumed session (by id or by ticket)
    // would skip the client-certificate check. The id context stays set, so a peer that
    // offers a session gets a full handshake rather than a failed one.
    SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context->native_handle(), 0);
    static constexpr unsigned char session_context[] = "tidewren";
    SSL_CTX_set_session_id_context(context->native_handle(), session_context, sizeof session_context - 1);
    if (auto installed = common::install_client_cert_verifier(context->native_handle(), identity.certificate_pem,
                                                              client_certificate_mandatory);
        !installed)
        return installed.error();
    return context;
}

asio::awaitable<std::tuple<error_code, tcp::socket>> AcceptSource::accept_on(asio::any_io_executor executor) {
    auto [ec, socket] = co_await accept();
    if (ec || socket.get_executor() == executor)
        co_return std::make_tuple(ec, std::move(socket));
    // The descriptor leaves the listener's loop for the connection's.
    tcp::socket moved(executor);
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (!ec) {
        const auto descriptor = socket.release(ec);
        if (!ec) {
            moved.assign(protocol, descriptor, ec);
            if (ec)
                ::close(descriptor);
        }
    }
    co_return std::make_tuple(ec, std::move(moved));
}

asio::awaitable<std::tuple<error_code, tcp::socket>> ListenerSource::accept() {
    co_return co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::tuple<error_code, tcp::socket>> ListenerSource::accept_on(asio::any_io_executor executor) {
    // The new socket is registered with `executor`'s loop at once: its reads and writes
    // never touch the listener's loop.
    co_return co_await acceptor_.async_accept(executor, asio::as_tuple(asio::use_awaitable));
}

void ListenerSource::close() {
    error_code ignored;
    acceptor_.close(ignored);
}

tcp::endpoint ListenerSource::local_endpoint() const {
    error_code ec;
    return acceptor_.local_endpoint(ec);
}

asio::awaitable<util::Result<void>> accept_loop(AcceptSource& source, const std::optional<TlsIdentity>& tls,
                                                AppState state, CancellationToken stop,
                                                std::shared_ptr<ConnectionTable> connections,
                                                std::shared_ptr<ConnectionLoops> loops) {
    if (!connections)
        connections = std::make_shared<ConnectionTable>(state.limits.max_connections,
                                                        std::make_shared<MemoryBudget>(state.limits.memory_budget));
    std::shared_ptr<asio::ssl::context> tls_config;
    if (tls) {
        const bool mandatory = state.web_share->is_disabled();
        auto built = build_tls_config(*tls, mandatory);
        if (!built) {
            logger()->error("failed to create tls config: {}", built.error().message());
            co_return util::Error(Errc::tls_config_failed, built.error().message());
        }
        tls_config = std::move(*built);
    }
    logger()->info("Started server on {} (TLS: {})", endpoint_text(source.local_endpoint()), tls ? "true" : "false");

    if (!loops) {
        // Without loops of its own, the server's connections live where it runs (serial:
        // its races run only there).
        const auto here = co_await asio::this_coro::executor;
        std::vector<asio::any_io_executor> only;
        only.push_back(here);
        loops = std::make_shared<ConnectionLoops>(std::move(only));
    }
    AcceptPolicy policy;
    for (;;) {
        // The loop the next connection will live on, chosen before its accept so that its
        // socket is made there.
        const auto executor = loops->next();
        auto next = co_await (source.accept_on(executor) || stop.cancelled());
        if (next.index() == 1)
            co_return util::Result<void>();
        auto [ec, socket] = std::get<0>(std::move(next));
        if (!ec) {
            policy.on_success();
            // The connection's socket, TLS, engine, handlers and watchdog all live on its
            // loop, one thread: nothing of it needs a strand or a lock.
            auto lease = loops->enter(executor);
            auto watchdog = std::make_shared<Watchdog>(executor, state.limits);
            auto entry = connections->admit(watchdog);
            if (!entry) {
                // Every connection is busy serving: the newcomer waits for none of them.
                logger()->debug("Refused a connection: {} connections are busy", state.limits.max_connections);
                continue;
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            connections->tasks().spawn(executor, "connection",
                                       serve_on_loop(std::move(lease), std::move(socket), tls_config, state, stop,
                                                     std::move(watchdog), std::move(entry)));
            continue;
        }
        // The loop cancelled by the server's stop: an accept aborted is no failure.
        if (ec == asio::error::operation_aborted)
            co_return util::Result<void>();
        const auto decision = policy.on_error(ec);
        if (const auto* back_off = std::get_if<AcceptPolicy::BackOff>(&decision)) {
            logger()->warn("Could not accept a connection: {}", ec.message());
            auto waited = co_await (sleep_for(back_off->wait) || stop.cancelled());
            if (waited.index() == 1)
                co_return util::Result<void>();
        } else if (std::holds_alternative<AcceptPolicy::RetryNow>(decision)) {
            logger()->warn("Could not accept a connection: {}", ec.message());
        } else {
            const auto failures = std::get<AcceptPolicy::GiveUp>(decision).failures;
            co_return util::Error(Errc::accepting_failed, std::to_string(failures));
        }
    }
}

asio::awaitable<void> ServerHandle::wait() {
    if (!taken_ || taken_->exchange(true))
        co_return;
    co_await tasks_->join();
}

ServerHandle start_server(asio::any_io_executor executor, tcp::acceptor ipv4, std::optional<TlsIdentity> tls,
                          AppState state, OneshotReceiver<std::monostate> stop,
                          std::shared_ptr<ConnectionLoops> loops) {
    error_code ec;
    const auto port = ipv4.local_endpoint(ec).port();
    std::unique_ptr<ListenerSource> ipv6;
    if (auto listener = open_ipv6_listener(executor, port))
        ipv6 = std::make_unique<ListenerSource>(std::move(*listener));
    else
        logger()->warn("Failed to start server on {}: {}",
                       endpoint_text(tcp::endpoint(asio::ip::address_v6::any(), port)), listener.error().message());

    runtime::TaskGroup tasks("server");
    tasks.spawn(executor, "server",
                server_task(std::make_unique<ListenerSource>(std::move(ipv4)), std::move(ipv6), std::move(tls),
                            std::move(state), std::move(stop), std::move(loops)));
    return ServerHandle(std::move(tasks));
}

}  // namespace tidewren::http::server
