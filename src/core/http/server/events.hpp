#pragma once
// What the server tells the service: the server-event channel (capacity 16) carries
// these; the service's event loop is its only reader. The web share's Download mode has
// a channel of its own (WebShareRequest).

#include "core/http/server/client_info.hpp"
#include "core/model/transfer.hpp"
#include "core/model/wire.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/util/error.hpp"
#include "core/util/unique_fd.hpp"


#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace tidewren::http::server {

/// Capacity of the server-event channel.
inline constexpr std::size_t server_event_capacity = 16;

/// A peer registered through the v2 register endpoint.
struct Register {
    ClientAddress address;
    model::RegisterDtoV2 info;
    /// The peer presented a client certificate of the fingerprint it claims; without one
    /// the claim is the peer's word only.
    bool proven = false;
};

/// The IPv4 accept loop failed; the server stopped. Carries the error's full text.
struct ServerStopped {
    std::string error;
};

/// The controller's answer to a transfer request: the accepted file ids, or nothing
/// (declined).
using AcceptedFiles = std::optional<std::set<std::string>>;

/// A prepare-upload request created its pending session and waits for the controller.
struct TransferRequest {
    runtime::OneshotSender<AcceptedFiles> responder;
    /// Fingerprint of the peer's client certificate, when it presented one.
    std::optional<std::string> fingerprint;
    std::string session_id;
    ClientAddress address;
    std::map<std::string, model::FileDto> files;
    model::RegisterDtoV2 info;
};

/// A file's final result: success, or why it failed.
using FileResult = util::Result<void>;

/// Destination form 1: a file the service created, which the server writes itself through
/// the descriptor given (it never opens anything by name), then reports the result. After
/// a success it waits for the service to have put the file in its final place, durably,
/// before it answers the peer.
struct TargetPath {
    /// Open for writing, empty; shared with the service, which holds it until the file is
    /// placed or discarded.
    std::shared_ptr<const util::UniqueFd> file;
    /// Where the file was created: for what is logged, never opened.
    std::filesystem::path path;
    /// The server's result: the content written whole (and its checksum right), or why not.
    runtime::OneshotSender<FileResult> result;
    /// The service's answer to a success: the file is in its final place and on disk, or
    /// the system's error that kept it from there (told the peer, so it names no path).
    /// Dropped unanswered: the file is not saved.
    runtime::OneshotReceiver<FileResult> placed;
    /// When the service follows the upload: the bytes of the content handed to the writer
    /// so far, added to as each piece is, read by the service whenever it likes.
    std::shared_ptr<std::atomic<std::uint64_t>> received{};
    /// When given, the placement of the file written whole (the service's own move into
    /// its final place, made durable): the writer runs it in its last pool job, right
    /// after the flush, when by then the content has ended whole at its size and its
    /// checksum (when one is checked) is right, so that the file costs no pool job and no
    /// hand-off of its own to be placed. It answers what `placed` would: the file in its
    /// place and on disk, or the system's error that kept it from there. The server then
    /// answers the peer at once, without waiting for `placed`; the service finds out from
    /// what the call left behind, once `result` reports the success. A writer that could
    /// not run it there leaves the placement to the service.
    std::function<FileResult()> place{};
};

/// Destination form 2: the service takes the body chunks and reports its own result.
struct ChunkSink {
    model::ContentSink sink;
    runtime::OneshotReceiver<FileResult> result;
};

/// The service's answer to a `FileRequest`.
using FileDestination = std::variant<TargetPath, ChunkSink>;

/// An upload of an accepted file starts: where does it go?
struct FileRequest {
    runtime::OneshotSender<FileDestination> responder;
    std::string session_id;
    std::string file_id;
    model::FileDto file;
    /// Which upload of the file this is (1 for the first). A checksum mismatch of an
    /// attempt below `max_checksum_attempts` (incoming.hpp) is not the file's end: it is
    /// pending again, and the sender may upload it once more.
    std::uint8_t attempt = 1;
};

/// An active session ended: every file final (cancelled false), or the sender cancelled.
struct SessionEnded {
    std::string session_id;
    bool cancelled = false;
};

/// A prepare-upload request ended without activating its session.
struct RequestClosed {
    std::string session_id;
};

/// A cancel named a session id that matched none of the caller's sessions.
struct PeerCancelled {
    std::string session_id;
    ClientAddress address;
};

using ServerEvent =
    std::variant<Register, TransferRequest, FileRequest, SessionEnded, RequestClosed, PeerCancelled, ServerStopped>;

using ServerEventChannel = runtime::Channel<ServerEvent>;

/// A browser asks to download the web share's offer: may it? (true allows.)
struct DownloadRequest {
    std::string session_id;
    ClientAddress address;
    /// The browser's User-Agent, when it sent one made of visible ASCII and tabs only.
    std::optional<std::string> user_agent;
    runtime::OneshotSender<bool> responder;
};

/// An allowed browser fetches one offered file: where does its content come from?
/// (Nothing, or a dropped responder, fails the download.)
struct FileContentRequest {
    std::string session_id;
    std::string file_id;
    model::FileDto file;
    runtime::OneshotSender<std::optional<model::FileContentSource>> responder;
};

/// Messages on the web share channel, from the server to whoever built the Download mode.
using WebShareRequest = std::variant<DownloadRequest, FileContentRequest>;

using WebShareChannel = runtime::Channel<WebShareRequest>;

}  // namespace tidewren::http::server
