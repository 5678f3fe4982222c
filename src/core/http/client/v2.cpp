#include "core/http/client/v2.hpp"

#include "core/json/record.hpp"
#include "core/runtime/race.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tidewren::http::client::v2 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view json_content_type = "application/json";

constexpr std::uint16_t status_ok = 200;
constexpr std::uint16_t status_no_content = 204;
constexpr std::uint16_t first_error_status = 400;

using Query = std::vector<std::pair<std::string, std::string>>;

ClientResult<std::string> url_of(const CallTarget& target, std::string path, Query query = {}) {
    RequestTarget request;
    request.protocol = target.protocol;
    request.host = target.host;
    request.port = target.port;
    request.api_version = std::string(api_version);
    request.path = std::move(path);
    request.query = std::move(query);
    return build_url(request);
}

bool is_https(const CallTarget& target) {
    return target.protocol == model::ProtocolType::https;
}

// The error for an answer whose status the call does not accept, with the peer's reason.
asio::awaitable<ClientError> refusal(HttpResponse& response) {
    // A body that cannot be read leaves `text` empty and the status is still reported, so a broken
    // connection does not hide the refusal itself. The response is held by reference and must stay
    // alive in the awaiting coroutine.
    auto body = co_await response.read_body();
    const auto content_type = response.header("content-type");
    std::optional<std::string_view> type;
    // `type` and `text` are only views, so the locals behind them have to live until
    // status_code_error has returned.
    if (content_type)
        type = *content_type;
    std::optional<std::string_view> text;
    if (body)
        text = *body;
    co_return status_code_error(response.status(), type, text);
}

// The success body read as `Record`.
template <class Record>
asio::awaitable<ClientResult<Record>> read_record(HttpResponse& response) {
    // The two failures stay apart for the caller: a body that did not arrive is Transport, one
    // that arrived but does not parse as the record is Json.
    auto body = co_await response.read_body();
    if (!body)
        co_return ClientError::Transport{"reading the response failed", body.error(), {}};
    auto record = json::read_text<Record>(*body);
    if (!record)
        co_return ClientError::Json{std::move(record).error()};
    co_return std::move(*record);
}

// The view borrows from `text`, so the optional must outlive it; the callers pass a parameter held
// in their own coroutine frame.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

// The reading of an answer after its head, ended by `cancel` as the wait for the head is:
// a peer that sends a head and then stops must not hold the call past a cancel.
template <class T>
asio::awaitable<ClientResult<T>> unless_cancelled(asio::awaitable<ClientResult<T>> rest,
                                                  runtime::CancellationToken cancel) {
    using namespace runtime;  // the race operator
    // `rest` has not started yet: an Asio awaitable runs only once awaited, so the race covers all
    // of it. Index 0 is the finished answer, index 1 the cancel.
    auto first = co_await (std::move(rest) || cancel.cancelled());
    if (first.index() == 1)
        co_return ClientError::Cancelled{};
    co_return std::move(std::get<0>(first));
}

// What a prepare-upload answer whose head has arrived says.
asio::awaitable<ClientResult<std::optional<model::PrepareUploadResponseDtoV2>>> read_prepare_answer(
    HttpResponse response, bool https, std::optional<std::string> peer_key) {
    if (https) {
        // Without a known key this only checks that the certificate is sound.
        if (auto key = check_peer_key(response.tls(), view_of(peer_key)); !key)
            co_return std::move(key).error();
    }
    // The certificate check above comes first so that neither a session nor a refusal is taken
    // from a peer with the wrong key.
    switch (prepare_upload_answer(response.status())) {
    // An empty optional inside a successful result: wanting nothing is an answer, not an error.
    case Answer::nothing_wanted: co_return std::optional<model::PrepareUploadResponseDtoV2>();
    case Answer::refused: co_return co_await refusal(response);
    case Answer::accepted: break;
    }
    auto session = co_await read_record<model::PrepareUploadResponseDtoV2>(response);
    if (!session)
        co_return std::move(session).error();
    co_return std::optional<model::PrepareUploadResponseDtoV2>(std::move(*session));
}

// Reads an accepted upload's answer to its end, so that the connection can carry the next
// upload; what it says does not matter.
asio::awaitable<ClientResult<void>> drain(HttpResponse response) {
    co_await response.read_body();
    co_return ClientResult<void>();
}

// A refused upload's answer, read for what it says.
asio::awaitable<ClientResult<void>> refused_upload(HttpResponse response) {
    co_return co_await refusal(response);
}

}  // namespace

Answer register_answer(std::uint16_t status) {
    return status == status_ok ? Answer::accepted : Answer::refused;
}

Answer upload_answer(std::uint16_t status) {
    return status == status_ok ? Answer::accepted : Answer::refused;
}

// 204 has to be tested first: being below 400 it would otherwise count as accepted, and the caller
// would try to parse a session from an answer without a body. So 200 and 302 are accepted, 404 is
// refused.
Answer prepare_upload_answer(std::uint16_t status) {
    if (status == status_no_content)
        return Answer::nothing_wanted;
    return status >= first_error_status ? Answer::refused : Answer::accepted;
}

asio::awaitable<ClientResult<RegisterResult>> register_device(PeerClient client, CallTarget target,
                                                              model::RegisterDtoV2 info,
                                                              std::optional<runtime::CancellationToken> cancel,
                                                              std::optional<std::chrono::milliseconds> send_limit) {
    auto url = url_of(target, "/register");
    if (!url)
        co_return std::move(url).error();
    HttpRequest request;
    request.url = std::move(*url);
    request.content_type = std::string(json_content_type);
    request.body = model::to_json(info);
    request.stall_limit = send_limit;
    request.answer_limit = register_answer_limit;
    auto response = co_await client.send(std::move(request), std::move(cancel));
    if (!response)
        co_return std::move(response).error();

    RegisterResult result;
    if (is_https(target)) {
        auto key = check_peer_key(response->tls(), std::nullopt);
        if (!key)
            co_return std::move(key).error();
        auto fingerprint = peer_fingerprint(response->tls());
        if (!fingerprint)
            co_return std::move(fingerprint).error();
        result.peer_key = std::move(*key);
        result.fingerprint = std::move(*fingerprint);
    }
    if (register_answer(response->status()) != Answer::accepted)
        co_return co_await refusal(*response);
    auto answer = co_await read_record<model::RegisterResponseDtoV2>(*response);
    if (!answer)
        co_return std::move(answer).error();
    result.info = std::move(*answer);
    co_return result;
}

asio::awaitable<ClientResult<std::optional<model::PrepareUploadResponseDtoV2>>> prepare_upload(
    PeerClient client, CallTarget target, model::PrepareUploadRequestDtoV2 request, std::optional<std::string> pin,
    std::optional<std::string> peer_key, runtime::CancellationToken cancel) {
    Query query;
    // Without a PIN the query stays empty and build_url writes no "?". A PIN that is set but empty
    // is still sent, as "pin=".
    if (pin)
        query.emplace_back("pin", std::move(*pin));
    auto url = url_of(target, "/prepare-upload", std::move(query));
    if (!url)
        co_return std::move(url).error();
    HttpRequest http;
    http.url = std::move(*url);
    http.content_type = std::string(json_content_type);
    http.body = model::to_json(request);
    // The token is copied here, not moved, because the reading of the answer below is raced
    // against it as well.
    auto response = co_await client.send(std::move(http), cancel);
    if (!response)
        co_return std::move(response).error();
    // This only creates the coroutine. The response and the key are moved into its frame, which
    // keeps them alive until unless_cancelled awaits it.
    auto answer = read_prepare_answer(std::move(*response), is_https(target), std::move(peer_key));
    co_return co_await unless_cancelled(std::move(answer), std::move(cancel));
}

asio::awaitable<ClientResult<void>> upload(PeerClient client, CallTarget target, std::string session_id,
                                           std::string file_id, std::string token, model::ContentStream content,
                                           std::optional<std::string> peer_key, runtime::CancellationToken cancel,
                                           ChunkObserver on_chunk, std::chrono::milliseconds stall_limit) {
    Query query;
    query.emplace_back("sessionId", std::move(session_id));
    query.emplace_back("fileId", std::move(file_id));
    query.emplace_back("token", std::move(token));
    auto url = url_of(target, "/upload", std::move(query));
    if (!url)
        co_return std::move(url).error();
    HttpRequest http;
    http.url = std::move(*url);
    http.body = std::move(content);
    http.on_chunk = std::move(on_chunk);
    http.stall_limit = stall_limit;
    // The peer answers once the file is stored: a cancel while that answer is on its way
    // must not turn a stored file into one the sender counts as not sent.
    http.answer_grace = std::min<std::chrono::milliseconds>(stall_limit, upload_answer_grace);
    auto response = co_await client.send(std::move(http), cancel);
    if (!response)
        co_return std::move(response).error();
    if (is_https(target)) {
        if (auto key = check_peer_key(response->tls(), view_of(peer_key)); !key)
            co_return std::move(key).error();
    }
    if (upload_answer(response->status()) != Answer::accepted)
        co_return co_await unless_cancelled(refused_upload(std::move(*response)), std::move(cancel));
    // Accepted by its head: the file is the peer's, whatever becomes of the rest.
    co_await unless_cancelled(drain(std::move(*response)), std::move(cancel));
    co_return ClientResult<void>();
}

asio::awaitable<ClientResult<void>> cancel(PeerClient client, CallTarget target, std::string session_id) {
    Query query;
    query.emplace_back("sessionId", std::move(session_id));
    auto url = url_of(target, "/cancel", std::move(query));
    if (!url)
        co_return std::move(url).error();
    HttpRequest http;
    http.url = std::move(*url);
    // No token is passed, so this call does not end when the transfer's own token fires.
    auto response = co_await client.send(std::move(http));
    if (!response)
        co_return std::move(response).error();
    // Whatever the status, and without waiting for a body: a peer that forgot the
    // session has nothing left to cancel.
    co_return ClientResult<void>();
}

}  // namespace tidewren::http::client::v2
