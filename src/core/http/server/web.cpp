#include "core/http/server/web.hpp"

#include "core/http/server/common/pin.hpp"
#include "core/http/server/query.hpp"
#include "core/http/server/v2.hpp"
#include "core/http/server/web/pages.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <spdlog/fmt/fmt.h>

#include <array>
#include <memory>
#include <utility>

namespace tidewren::http::server::web {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::http::server::web");
    return instance;
}

// The sources a built-in page's policy allows beyond its own inline script and style:
// its requests go to this server only, and nothing else is loaded.
constexpr std::string_view page_policy_rest =
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// An override page may load what it likes; no page is ever shown inside another's frame.
constexpr std::string_view override_page_policy = "frame-ancestors 'none'";

// "'sha256-...'" of `text`, as a policy names an inline script or style it allows.
std::string source_hash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(written));
    return "'sha256-" + encoded + "'";
}

// The hashes of every `<tag>` element's content in `page`, or 'none' without one; an
// element with attributes (a script's src) is not inline content and counts for nothing.
std::string inline_sources(std::string_view page, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    std::string sources;
    for (auto at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
        at += open.size();
        const auto end = page.find(close, at);
        if (end == std::string_view::npos)
            break;
        sources += (sources.empty() ? "" : " ") + source_hash(page.substr(at, end - at));
        at = end + close.size();
    }
    return sources.empty() ? "'none'" : sources;
}

// Computed once per built-in page, from the page as it was compiled in.
const std::string& built_in_policy(std::string_view page) {
    static const std::string refusal = content_security_policy(pages::refusal);
    static const std::string download = content_security_policy(pages::download);
    static const std::string upload = content_security_policy(pages::upload);
    if (page.data() == pages::refusal.data())
        return refusal;
    if (page.data() == pages::download.data())
        return download;
    return upload;
}

Response html(unsigned status, const std::optional<std::string>& override_page, std::string_view built_in) {
    auto response = Response::bytes(status, std::string(html_content_type),
                                    override_page ? *override_page : std::string(built_in));
    response.headers.add("x-frame-options", "DENY");
    response.headers.add("content-security-policy",
                         override_page ? std::string(override_page_policy) : built_in_policy(built_in));
    return response;
}

// Both download endpoints start here: only the Download mode has an offer.
ServerError not_initialized() {
    return ServerError::custom(403, "Web download not initialized.");
}

// Sends a request to whoever built the Download mode, waiting for room; false when the
// channel is gone (or was never given).
asio::awaitable<bool> send_request(const std::shared_ptr<WebShareChannel>& channel, WebShareRequest request) {
    if (!channel)
        co_return false;
    auto [ec] = co_await channel->async_send(error_code{}, std::move(request), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Armed while a browser's new session is pending: should the request end any way but
// by the user's allow (the browser went away while the user decided, the service
// dropped the question or was never reachable), the pending entry is removed, from a
// task of its own since this fires while the request is being dropped. An entry that
// was accepted meanwhile stays.
class PendingDownloadGuard {
public:
    PendingDownloadGuard(asio::any_io_executor executor, std::shared_ptr<DownloadOffer> offer, std::string session_id)
        : executor_(std::move(executor)), offer_(std::move(offer)), session_id_(std::move(session_id)) {}
    PendingDownloadGuard(const PendingDownloadGuard&) = delete;
    PendingDownloadGuard& operator=(const PendingDownloadGuard&) = delete;
    ~PendingDownloadGuard() {
        if (!offer_)
            return;
        auto offer = std::move(offer_);
        offer->tasks.spawn(executor_, "forget session", forget(offer, std::move(session_id_)));
    }
    void disarm() { offer_.reset(); }

private:
    static asio::awaitable<void> forget(std::shared_ptr<DownloadOffer> offer, std::string session_id) {
        offer->sessions.remove_unless_accepted(session_id);
        co_return;
    }

    asio::any_io_executor executor_;
    std::shared_ptr<DownloadOffer> offer_;
    std::string session_id_;
};

// Asks the device's user whether the caller may download, holding a pending session
// meanwhile. Nothing when the caller may; else the answer to give.
asio::awaitable<std::optional<ServerError>> ask_for_session(std::shared_ptr<DownloadOffer> offer,
                                                            const std::string& session_id,
                                                            const RequestClientInfo& client,
                                                            std::optional<std::string> user_agent) {
    offer->sessions.begin(session_id, client.address);
    auto executor = co_await asio::this_coro::executor;
    PendingDownloadGuard guard(executor, offer, session_id);

    auto [responder, answer] = runtime::oneshot<bool>();
    WebShareRequest question{DownloadRequest{session_id, client.address, std::move(user_agent), std::move(responder)}};
    if (!co_await send_request(offer->requests, std::move(question)))
        co_return ServerError::status(500);

    const auto allowed = co_await answer.receive();
    if (!allowed)
        co_return ServerError::status(500);  // the question was dropped unanswered
    if (!*allowed) {
        offer->sessions.remove_unless_accepted(session_id);
        guard.disarm();
        co_return ServerError::custom(403, "File transfer rejected.");
    }
    offer->sessions.accept(session_id, client.address);
    guard.disarm();
    logger()->info("Download session created: {}", session_id);
    co_return std::nullopt;
}

}  // namespace

std::string content_security_policy(std::string_view page) {
    return "default-src 'none'; script-src " + inline_sources(page, "script") + "; style-src " +
           inline_sources(page, "style") + "; " + std::string(page_policy_rest);
}

std::string i18n_json(const WebTexts& texts) {
    const std::array<std::pair<std::string_view, const std::string*>, 11> entries{{
        {"waiting", &texts.waiting},
        {"enterPin", &texts.enter_pin},
        {"invalidPin", &texts.invalid_pin},
        {"tooManyAttempts", &texts.too_many_attempts},
        {"rejected", &texts.rejected},
        {"uploadRejected", &texts.upload_rejected},
        {"busy", &texts.busy},
        {"files", &texts.files},
        {"fileName", &texts.file_name},
        {"size", &texts.size},
        {"dropHint", &texts.drop_hint},
    }};
    json::Writer w;
    w.begin_object();
    for (const auto& [key, value] : entries)
        w.key(key).string(*value);
    w.end_object();
    return w.take();
}

std::optional<std::string> usable_user_agent(std::optional<std::string_view> header) {
    if (!header)
        return std::nullopt;
    for (const unsigned char c : *header)
        if (c != '\t' && (c < 32 || c > 126))
            return std::nullopt;
    return std::string(*header);
}

std::optional<std::string> content_disposition(std::string_view file_name) {
    std::string name;
    name.reserve(file_name.size());
    for (const char c : file_name) {
        if (c == '/') {
            name += '-';
            continue;
        }
        // A quote or backslash left bare would end the quoted name early and let the
        // rest of the name pass for parameters of its own.
        if (c == '"' || c == '\\')
            name += '\\';
        name += c;
    }
    auto value = fmt::format("attachment; filename=\"{}\"", name);
    for (const unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127)
            return std::nullopt;
    return value;
}

asio::awaitable<HandlerResult> page(Request&, const AppState& state, const RequestClientInfo&) {
    const auto config = state.web_share.current();
    if (config->is_disabled())
        co_return html(403, config->refusal_page, pages::refusal);
    if (config->is_download())
        co_return html(200, config->download_page, pages::download);
    co_return html(200, config->upload_page, pages::upload);
}

asio::awaitable<HandlerResult> texts(Request&, const AppState& state, const RequestClientInfo&) {
    co_return Response::bytes(200, "application/json", i18n_json(state.web_share->texts));
}

asio::awaitable<HandlerResult> prepare_download(Request& request, const AppState& state,
                                                const RequestClientInfo& client) {
    auto offer = state.web_share->download_offer();
    if (!offer)
        co_return not_initialized();
    const auto query = parse_query(request.query);

    // A browser that was allowed before comes back with its session id: no PIN, no
    // question. Any other session id is ignored.
    std::string session_id;
    if (const auto given = query.find("sessionId");
        given != query.end() && offer->sessions.is_accepted(given->second, client.address)) {
        session_id = given->second;
    } else {
        if (auto refused = common::check_pin(offer->pin, *offer->attempts, query, client.address.ip))
            co_return std::move(*refused);
        // One session per browser: its id is the browser's own address.
        session_id = client.address.text();
        auto user_agent = usable_user_agent(request.headers.get("user-agent"));
        if (auto refused = co_await ask_for_session(offer, session_id, client, std::move(user_agent)))
            co_return std::move(*refused);
    }

    model::PrepareDownloadResponseDto response;
    response.info = v2::own_info(state);
    response.session_id = std::move(session_id);
    response.files = offer->files;
    co_return Response::bytes(200, "application/json", model::to_json(response));
}

asio::awaitable<HandlerResult> download(Request& request, const AppState& state, const RequestClientInfo& client) {
    auto offer = state.web_share->download_offer();
    if (!offer)
        co_return not_initialized();
    const auto query = parse_query(request.query);

    const auto session_id = query.find("sessionId");
    if (session_id == query.end())
        co_return ServerError::bad_request("Missing sessionId.");
    if (!offer->sessions.is_accepted(session_id->second, client.address))
        co_return ServerError::custom(403, "Invalid sessionId.");
    const auto file_id = query.find("fileId");
    if (file_id == query.end())
        co_return ServerError::bad_request("Missing fileId.");
    const auto offered = offer->files.find(file_id->second);
    if (offered == offer->files.end())
        co_return ServerError::custom(403, "Invalid fileId.");
    const model::FileDto& file = offered->second;

    // Checked before the content is asked for: a name that cannot be sent opens no file.
    auto disposition = content_disposition(file.file_name);
    if (!disposition) {
        logger()->warn("File name of {} is not usable in a header", file_id->second);
        co_return ServerError::status(500);
    }

    auto [responder, answer] = runtime::oneshot<std::optional<model::FileContentSource>>();
    WebShareRequest content_request{FileContentRequest{session_id->second, file_id->second, file, std::move(responder)}};
    if (!co_await send_request(offer->requests, std::move(content_request)))
        co_return ServerError::status(500);
    auto source = co_await answer.receive();
    if (!source || !*source)
        co_return ServerError::status(500);

    model::ContentStream content;
    if (auto* stream = std::get_if<model::ContentStream>(&**source)) {
        content = std::move(*stream);
    } else {
        if (offer->file_pool == nullptr)
            co_return ServerError::internal("no file pool to read the offered file from");
        auto executor = co_await asio::this_coro::executor;
        content = model::into_stream(std::move(**source), offer->tasks, executor, *offer->file_pool);
    }

    Response response;
    response.status = 200;
    response.headers.add("Content-Type", "application/octet-stream");
    response.headers.add("Content-Disposition", std::move(*disposition));
    response.content_length = file.size;
    response.body = std::move(content);
    co_return response;
}

}  // namespace tidewren::http::server::web
