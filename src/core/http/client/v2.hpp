#pragma once
// The protocol-v2 calls this device makes to a peer: register, prepare-upload, upload and
// cancel. Each is one POST under /api/tidewren/v2 through a `PeerClient`; these functions
// fix what each call sends, what it accepts as success and what it returns. The order in
// which a transfer uses them belongs to the caller.
//
// Aggregates passed to these coroutines (a `CallTarget`, a request record) must be named
// before the co_await: GCC 12 destroys a brace-initialised temporary inside a co_await
// expression twice (docs/development.md).

#include "core/http/client/mod.hpp"
#include "core/model/transfer.hpp"
#include "core/model/wire.hpp"
#include "core/runtime/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidewren::http::client::v2 {

/// The API version of these calls.
inline constexpr std::string_view api_version = "v2";

/// How long an upload may go without handing a chunk of the file to the connection before
/// it fails: a receiver that stops reading for good must not hold the transfer. Generous,
/// so that a slow link or a slow disk on the receiving side is not taken for a dead peer.
inline constexpr std::chrono::seconds upload_stall_limit{60};

/// How long an upload whose file has gone out whole still waits for the peer's answer
/// after a cancel (at most its stall limit): the peer may be storing the file, and a 200
/// on its way must count. A peer that says nothing holds a cancel no longer than this.
inline constexpr std::chrono::seconds upload_answer_grace{5};

/// The peer a call goes to.
struct CallTarget {
    model::ProtocolType protocol = model::ProtocolType::https;
    /// IPv4 address, IPv6 address with an optional "%zone", or a host name.
    std::string host;
    std::uint16_t port = 0;
};

/// What the status of a call's answer means, before its body is read.
enum class Answer {
    /// The call did what it asked; the body holds what it yields.
    accepted,
    /// prepare-upload only: the peer wants none of the files (no session, no body).
    nothing_wanted,
    /// The call was refused: the body holds the peer's reason.
    refused,
};

/// register and upload: exactly 200 is accepted, anything else refused.
Answer register_answer(std::uint16_t status);
Answer upload_answer(std::uint16_t status);
/// prepare-upload: 204 wants nothing, 400 and above is refused, anything else is accepted.
Answer prepare_upload_answer(std::uint16_t status);

/// What register yields.
struct RegisterResult {
    /// The peer's self-description.
    model::RegisterResponseDtoV2 info;
    /// https only: the public-key text of the peer's certificate, to pass to later calls.
    std::optional<std::string> peer_key;
    /// https only: the fingerprint of the certificate the peer presented.
    std::optional<std::string> fingerprint;
};

/// POST /register with `info` as JSON. Accepts exactly 200. On https the peer's
/// certificate is checked and its key and fingerprint returned (a failure is `Other`).
/// `cancel` firing before the answer's head arrives ends the call at once with `Cancelled`.
/// `send_limit` bounds connecting, the TLS handshake and writing the request (see
/// `HttpRequest::stall_limit`).
boost::asio::awaitable<ClientResult<RegisterResult>> register_device(
    PeerClient client, CallTarget target, model::RegisterDtoV2 info,
    std::optional<runtime::CancellationToken> cancel = std::nullopt,
    std::optional<std::chrono::milliseconds> send_limit = std::nullopt);

/// POST /prepare-upload with `request` as JSON, "?pin=" only with a PIN. 204: nothing was
/// accepted (nullopt); any other status below 400: the session; 400 and above:
/// `StatusCode`. On https, before the status counts, the peer's certificate is checked
/// (against `peer_key` when given; a failure is `Other`). `cancel` firing before the
/// answer has been read whole ends the call at once with `Cancelled`. Nothing else bounds
/// the wait: the peer's user may take their time.
boost::asio::awaitable<ClientResult<std::optional<model::PrepareUploadResponseDtoV2>>> prepare_upload(
    PeerClient client, CallTarget target, model::PrepareUploadRequestDtoV2 request, std::optional<std::string> pin,
    std::optional<std::string> peer_key, runtime::CancellationToken cancel);

/// POST /upload?sessionId=&fileId=&token= with the file's content streamed as it is read
/// (`model::into_stream` of its source), each chunk shown to `on_chunk` as it is handed
/// to the connection. Accepts exactly 200. Peer-key check and cancellation as for
/// prepare_upload. Until the content has been sent whole, `stall_limit` without a chunk
/// handed to the connection fails the call (`Transport`, timed out).
boost::asio::awaitable<ClientResult<void>> upload(PeerClient client, CallTarget target, std::string session_id,
                                                  std::string file_id, std::string token,
                                                  model::ContentStream content, std::optional<std::string> peer_key,
                                                  runtime::CancellationToken cancel, ChunkObserver on_chunk = {},
                                                  std::chrono::milliseconds stall_limit = upload_stall_limit);

/// POST /cancel?sessionId= without a body. Any answer is success; only failing to reach
/// the peer is an error (`Transport`).
boost::asio::awaitable<ClientResult<void>> cancel(PeerClient client, CallTarget target, std::string session_id);

}  // namespace tidewren::http::client::v2
