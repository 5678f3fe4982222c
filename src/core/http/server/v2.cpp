#include "core/http/server/v2.hpp"

#include "core/http/server/common/collect_to_json.hpp"
#include "core/identity/certificate.hpp"
#include "core/log/log.hpp"

#include <string>
#include <utility>

namespace tidewren::http::server::v2 {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::http::server::v2");
    return instance;
}

// Fingerprints are upper-case hex; a peer may claim its own in lower case.
std::string ascii_upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// What the client certificate says about the fingerprint a peer claims.
enum class ClaimCheck {
    /// No certificate (plain HTTP, or none presented): the claim is the peer's word.
    unproven,
    /// The certificate has the claimed fingerprint.
    proven,
    /// The certificate is another one: the peer is answered as usual but not passed on.
    contradicted,
};

ClaimCheck check_claim(const model::RegisterDtoV2& claim, const RequestClientInfo& client) {
    if (!client.certificate)
        return ClaimCheck::unproven;
    if (identity::compute_fingerprint(*client.certificate) == ascii_upper(claim.fingerprint))
        return ClaimCheck::proven;
    return ClaimCheck::contradicted;
}

// Offered without waiting, so that a slow service never delays a register answer.
void offer_register_event(const ReceiveContext& receive, const RequestClientInfo& client,
                          model::RegisterDtoV2 claim, bool proven) {
    const auto& events = receive.events;
    ServerEvent event = Register{client.address, std::move(claim), proven};
    if (events && events->try_send(boost::system::error_code(), std::move(event)))
        return;
    const bool open = events && events->is_open();
    logger()->debug("Dropped a register event: {}", open ? "channel full" : "channel closed");
}

}  // namespace

model::RegisterResponseDtoV2 own_info(const AppState& state) {
    return info_record(state.device_info->get(), state.web_share->is_download());
}

std::string own_info_json(const AppState& state) {
    return state.device_info->info_json(state.web_share->is_download());
}

boost::asio::awaitable<HandlerResult> info(Request&, const AppState& state, const RequestClientInfo&) {
    co_return Response::bytes(200, "application/json", own_info_json(state));
}

boost::asio::awaitable<HandlerResult> register_device(Request& request, const AppState& state,
                                                      const RequestClientInfo& client) {
    auto claim = co_await common::collect_json<model::RegisterDtoV2>(*request.body);
    if (!claim)
        co_return claim.error();

    const auto check = check_claim(*claim, client);
    if (check != ClaimCheck::contradicted)
        offer_register_event(*state.receive, client, std::move(*claim), check == ClaimCheck::proven);
    else
        logger()->warn("Ignoring register from {}: claimed fingerprint does not match the client certificate",
                       client.address.text());

    co_return Response::bytes(200, "application/json", own_info_json(state));
}

}  // namespace tidewren::http::server::v2
