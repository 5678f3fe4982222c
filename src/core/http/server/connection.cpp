#include "core/http/server/connection.hpp"

#include "core/http/engine/serve.hpp"
#include "core/http/server/routes.hpp"
#include "core/log/log.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/util/tls.hpp"
#include "core/util/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <vector>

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

template <class Stream>
asio::awaitable<void> serve_stream(Stream& stream, RequestClientInfo client, AppState state, CancellationToken stop,
                                   Watchdog& watchdog) {
    // Shared by the connection's requests: a request copies one pointer, not the state
    // and the client's certificate.
    auto scope = std::make_shared<const ConnectionScope>(ConnectionScope{std::move(state), std::move(client)});
    Handler handler = [scope = std::move(scope)](Request request) { return handle_request(std::move(request), scope); };
    const auto failed = co_await engine::serve_http(stream, std::move(handler), stop, watchdog, &answers_at_once);
    if (failed)
        logger()->warn("Failed to serve connection: {}", failed.message());
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, AppState state,
                            CancellationToken stop, Watchdog& watchdog) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec)
        co_return;  // already gone
    // The handshake and the first bytes after it, which tell the protocol.
    watchdog.arm(watchdog.limits().handshake, true);
    if (!tls) {
        auto client = RequestClientInfo::from_peer(peer.address(), std::nullopt);
        co_await serve_stream(socket, std::move(client), std::move(state), stop, watchdog);
        co_return;
    }
    util::TlsStream stream(std::move(socket), *tls);
    // A peer's requests come one after another on the connection.
    stream.keep_tls_buffers();
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshake_error) {
        logger()->warn("TLS handshake error: {}", handshake_error.message());
        co_return;
    }
    auto client = RequestClientInfo::from_peer(peer.address(), util::peer_certificate_der(stream.native_handle()));
    client.secure = true;
    co_await serve_stream(stream, std::move(client), std::move(state), stop, watchdog);
}

// How often a stopping connection looks whether its exchange in progress is over.
constexpr std::chrono::milliseconds stop_poll{10};

// Completes when the connection is to end for the server's stop: at once when it waits
// for a request, else once the exchange in progress is over or the grace has passed.
asio::awaitable<void> stopped(CancellationToken stop, const Watchdog& watchdog) {
    co_await stop.cancelled();
    const auto until = std::chrono::steady_clock::now() + connection_stop_grace;
    while (!watchdog.idle() && std::chrono::steady_clock::now() < until)
        co_await sleep_for(stop_poll);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, AppState state,
                                       CancellationToken stop, std::shared_ptr<Watchdog> watchdog,
                                       ConnectionTable::Entry entry) {
    // The watchdog, when the peer kept the connection waiting too long or the server needs
    // its place, closes the connection whatever it is doing; the stop token lets an
    // exchange in progress finish first.
    auto served = co_await (serve(std::move(socket), std::move(tls), std::move(state), stop, *watchdog) ||
                            stopped(stop, *watchdog) || watchdog->expired());
    if (served.index() == 2)
        logger()->debug("Closed a connection that kept the server waiting, or that made room for another");
}

}  // namespace tidewren::http::server
