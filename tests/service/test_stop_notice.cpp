// Where a stopping receiver tells the sender of a session under way: what it takes from
// the sender's offer and from the connection the offer came on.

#include "service/stop_notice.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tidewren::service {
namespace {

namespace server = http::server;
namespace ip = boost::asio::ip;

server::TransferRequest request_from(const std::string& address, std::optional<std::uint32_t> scope,
                                     std::optional<std::string> certificate_fingerprint, std::uint16_t port,
                                     model::ProtocolType protocol) {
    server::TransferRequest request;
    request.session_id = "s";
    request.address = server::ClientAddress{ip::make_address(address), scope};
    request.fingerprint = std::move(certificate_fingerprint);
    request.info = model::RegisterDtoV2{"Phone", "2.2", {}, {}, "CLAIMED", port, protocol, false};
    return request;
}

TEST(SenderEndpoint, FromTheOfferAndItsConnection) {
    struct Case {
        const char* what;
        server::TransferRequest request;
        std::optional<std::string> target;  // "protocol host port fingerprint"
    };
    std::vector<Case> cases;
    cases.push_back({"https, the certificate's fingerprint over the claimed one",
                     request_from("10.0.0.2", std::nullopt, "PROVEN", 53319, model::ProtocolType::https),
                     "https 10.0.0.2 53319 PROVEN"});
    cases.push_back({"no client certificate: the claimed fingerprint",
                     request_from("10.0.0.2", std::nullopt, std::nullopt, 53318, model::ProtocolType::https),
                     "https 10.0.0.2 53318 CLAIMED"});
    cases.push_back({"plain http, as the offer says",
                     request_from("10.0.0.2", std::nullopt, std::nullopt, 53318, model::ProtocolType::http),
                     "http 10.0.0.2 53318 CLAIMED"});
    cases.push_back({"a link-local sender keeps its scope",
                     request_from("fe80::1", 3, "PROVEN", 53318, model::ProtocolType::https),
                     "https fe80::1%3 53318 PROVEN"});
    cases.push_back({"port 0 (a browser): no server to tell",
                     request_from("10.0.0.2", std::nullopt, std::nullopt, 0, model::ProtocolType::http), std::nullopt});
    for (const auto& c : cases) {
        const auto endpoint = sender_endpoint(c.request);
        std::optional<std::string> text;
        if (endpoint)
            text = std::string(endpoint->target.protocol == model::ProtocolType::https ? "https" : "http") + " " +
                   endpoint->target.host + " " + std::to_string(endpoint->target.port) + " " + endpoint->fingerprint;
        EXPECT_EQ(c.target, text) << c.what;
    }
}

}  // namespace
}  // namespace tidewren::service
