#pragma once
// The client's connections and the pool of idle ones it keeps per peer origin, which the
// next call to that origin reuses.

#include "core/http/client/mod.hpp"
#include "core/http/client/server_cert_verifier.hpp"
#include "core/util/tls_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::http::client::detail {

/// Idle connections kept per peer address; more are closed when they come back.
inline constexpr std::size_t idle_connections_per_origin = 4;

/// One connection to a peer: a TCP socket, TLS over it for https, and the read buffer
/// that carries bytes from one answer's head to its body. Used by one request at a time.
struct Connection {
    explicit Connection(boost::asio::any_io_executor executor) : plain(std::move(executor)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : plain; }

    // Before TLS: the socket itself; with TLS it moves into `tls`.
    boost::asio::ip::tcp::socket plain;
    std::optional<util::TlsStream> tls;
    boost::beast::flat_buffer buffer;
    std::optional<TlsDetails> details;
    // Filled by the verifier when it refuses the server certificate.
    std::string refusal;
};

struct ClientState {
    ClientState(boost::asio::any_io_executor executor, std::optional<std::string> expected_fingerprint)
        : executor(std::move(executor)),
          verifier(std::move(expected_fingerprint)),
          tls(boost::asio::ssl::context::tls_client) {}

    boost::asio::any_io_executor executor;
    // Declared before the TLS configuration, which points to it.
    FingerprintVerifier verifier;
    boost::asio::ssl::context tls;

    std::mutex mutex;
    std::map<std::string, std::vector<std::unique_ptr<Connection>>, std::less<>> idle;

    std::unique_ptr<Connection> take_idle(std::string_view origin);
    void put_idle(const std::string& origin, std::unique_ptr<Connection> connection);
};

}  // namespace tidewren::http::client::detail
