/*
 * Splits a peer's socket address into a bare IP and an optional scope, and joins them again as
 * text.
 */
#include "core/http/server/client_info.hpp"

#include "core/util/interface.hpp"

#include <fmt/format.h>

namespace tidewren::http::server {

std::string ClientAddress::text() const {
    // The scope is kept apart, so the address prints without one.
    auto text = util::address_text(ip);
    // fe80::1 with scope 3 gives "fe80::1%3".
    if (scope)
        text += fmt::format("%{}", *scope);
    return text;
}

RequestClientInfo RequestClientInfo::from_peer(const boost::asio::ip::address& ip,
                                               std::optional<std::vector<unsigned char>> certificate) {
    RequestClientInfo info;
    info.address.ip = ip;
    if (ip.is_v6()) {
        auto v6 = ip.to_v6();
        if (v6.scope_id() != 0)
            info.address.scope = static_cast<std::uint32_t>(v6.scope_id());
        // The scope now lives only in `address.scope`; `v6` is a copy, so the cleared address must
        // be assigned back.
        v6.scope_id(0);
        info.address.ip = v6;
    }
    info.certificate = std::move(certificate);
    return info;
}

}  // namespace tidewren::http::server
