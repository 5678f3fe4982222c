#pragma once
// Who is on the other end of a request: the peer's address (with its IPv6 scope) and
// the certificate it presented in the TLS handshake.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::http::server {

/// A peer's IP address with its IPv6 scope; recognises the same peer across requests.
struct ClientAddress {
    boost::asio::ip::address ip;
    /// Present only for an IPv6 peer whose scope identifier is not 0.
    std::optional<std::uint32_t> scope;

    /// The address text: "{ip}", or "{ip}%{scope}" for a scoped address.
    std::string text() const;

    friend bool operator==(const ClientAddress&, const ClientAddress&) = default;
};

/// Built once per connection; every request gets a copy.
struct RequestClientInfo {
    ClientAddress address;
    /// DER of the first certificate the peer presented; absent over plain HTTP or when
    /// the peer presented none.
    std::optional<std::vector<unsigned char>> certificate;
    /// The connection is TLS: the scheme of this server's own origin is "https".
    bool secure = false;

    /// From the peer's socket address: the scope is kept for IPv6 when it is not 0.
    static RequestClientInfo from_peer(const boost::asio::ip::address& ip,
                                       std::optional<std::vector<unsigned char>> certificate);

    friend bool operator==(const RequestClientInfo&, const RequestClientInfo&) = default;
};

}  // namespace tidewren::http::server
