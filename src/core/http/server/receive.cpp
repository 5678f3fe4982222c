#include "core/http/server/receive.hpp"

#include "core/http/server/common/collect_to_json.hpp"
#include "core/http/server/common/pin.hpp"
#include "core/http/server/common/save.hpp"
#include "core/http/server/query.hpp"
#include "core/identity/certificate.hpp"
#include "core/log/log.hpp"
#include "core/runtime/race.hpp"
#include "core/util/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace tidewren::http::server::v2 {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace runtime;  // the race operator

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::http::server::v2");
    return instance;
}

// Sends an event to the service, waiting for room; false when the service is gone.
asio::awaitable<bool> send_event(ServerEventChannel& events, ServerEvent event) {
    // as_tuple delivers a failed send as an error code instead of an exception, so callers can
    // ignore the result or branch on it.
    auto [ec] = co_await events.async_send(error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Records an upload's outcome and, when that ended the session, tells the service.
asio::awaitable<void> finish_file(std::shared_ptr<ReceiveContext> receive, std::string session_id, std::string file_id,
                                  FileOutcome outcome) {
    // True only when this file's outcome ended the session; otherwise other files are still open
    // and the service hears nothing yet.
    if (!receive->slot->finish_file(session_id, file_id, outcome))
        co_return;
    logger()->info("Upload session finished: {}", session_id);
    // The flag is false for a session that ran to its end, and true where it was cancelled or sat
    // idle too long.
    ServerEvent ended{SessionEnded{session_id, false}};
    co_await send_event(*receive->events, std::move(ended));
}

// Tells the service that the last file's outcome ended the session.
asio::awaitable<void> tell_ended(std::shared_ptr<ReceiveContext> receive, std::string session_id) {
    ServerEvent ended{SessionEnded{std::move(session_id), false}};
    co_await send_event(*receive->events, std::move(ended));
}

// Runs beside an active session and ends it, as a sender's cancel would, once it has gone
// the idle limit without a running upload. A session that ended any other way lets it
// return at its next check.
asio::awaitable<void> watch_idle(std::shared_ptr<ReceiveContext> receive, std::string session_id) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto check =
            receive->slot->check_idle(session_id, std::chrono::steady_clock::now(), receive->session_idle_limit);
        switch (check.state) {
        case IdleCheck::State::gone: co_return;
        case IdleCheck::State::expired: {
            logger()->info("Upload session ended, idle too long: {}", session_id);
            ServerEvent ended{SessionEnded{session_id, true}};
            co_await send_event(*receive->events, std::move(ended));
            co_return;
        }
        case IdleCheck::State::waiting: break;
        }
        timer.expires_at(check.deadline);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
    }
}

// Armed while a prepare-upload request holds a pending session: should the request end
// any other way than by activating it (declined, cancelled, failed, the peer gone), the
// slot is cleared and the service told, from a task of its own.
class PendingGuard {
public:
    // The executor is taken up front because the destructor is no coroutine and could not ask for
    // it.
    PendingGuard(asio::any_io_executor executor, std::shared_ptr<ReceiveContext> receive, std::string session_id)
        : executor_(std::move(executor)), receive_(std::move(receive)), session_id_(std::move(session_id)) {}
    // A copy would run the cleanup a second time.
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
    ~PendingGuard() {
        if (!receive_)
            return;
        // A destructor cannot wait for room in the event channel, so the work goes to a task in
        // the context's group. The pointer is moved to a local first, which keeps the context
        // alive while the task is spawned.
        auto receive = std::move(receive_);
        receive->tasks.spawn(executor_, "close request", close_request(receive, std::move(session_id_)));
    }
    void disarm() { receive_.reset(); }

private:
    // Static, with its arguments by value: the guard is already destroyed when the task gets to
    // run, so nothing here may refer to it.
    static asio::awaitable<void> close_request(std::shared_ptr<ReceiveContext> receive, std::string session_id) {
        // The slot is cleared before the event is sent, so a full event channel does not keep the
        // next sender blocked.
        receive->slot->clear_pending(session_id);
        ServerEvent closed{RequestClosed{std::move(session_id)}};
        co_await send_event(*receive->events, std::move(closed));
    }

    asio::any_io_executor executor_;
    std::shared_ptr<ReceiveContext> receive_;
    std::string session_id_;
};

// Armed while an upload runs: should the request end before its outcome was recorded
// (the peer went away), the file fails, so it never stays uploading.
class UploadGuard {
public:
    UploadGuard(asio::any_io_executor executor, std::shared_ptr<ReceiveContext> receive, std::string session_id,
                std::string file_id)
        : executor_(std::move(executor)), receive_(std::move(receive)), session_id_(std::move(session_id)),
          file_id_(std::move(file_id)) {}
    UploadGuard(const UploadGuard&) = delete;
    UploadGuard& operator=(const UploadGuard&) = delete;
    ~UploadGuard() {
        if (!receive_)
            return;
        auto receive = std::move(receive_);
        // Goes through finish_file like a regular outcome, so a failed last file still ends the
        // session and sends SessionEnded.
        receive->tasks.spawn(executor_, "failed upload",
                             finish_file(receive, std::move(session_id_), std::move(file_id_), FileOutcome::failure));
    }
    void disarm() { receive_.reset(); }

private:
    asio::any_io_executor executor_;
    std::shared_ptr<ReceiveContext> receive_;
    std::string session_id_;
    std::string file_id_;
};


// A missing or unreadable time gives no value, so a bad timestamp costs the file its time but
// never fails the upload.
std::optional<common::FileTime> file_time(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    auto parsed = common::parse_file_time(*text);
    if (!parsed) {
        logger()->warn("Could not parse file timestamp {}: {}", *text, parsed.error().message());
        return std::nullopt;
    }
    return *parsed;
}

// What writing an upload's content gave: the digest when the writer computed one.
using WriterOutcome = util::Result<std::optional<std::string>>;

// Hands a file written whole to the service and waits for it to be in its final place,
// then records the outcome in the session; answers `settled` with the placement. It runs
// in the receive group, not in the request: a peer that leaves meanwhile changes neither
// where the file goes nor how it ends in the session.
asio::awaitable<void> settle(std::shared_ptr<ReceiveContext> receive, std::string session_id, std::string file_id,
                             OneshotSender<FileResult> report, OneshotReceiver<FileResult> placed,
                             OneshotSender<FileResult> settled) {
    report.send(FileResult());
    auto answer = co_await placed.receive();
    FileResult outcome = FileResult(boost::system::in_place_error, util::Error(Errc::upload_aborted));
    if (answer && *answer) {
        outcome = FileResult();
    } else if (answer) {
        logger()->warn("Failed to save file: {}", answer->error().message());
        outcome = FileResult(boost::system::in_place_error, util::Error(Errc::save_failed, answer->error().message()));
    }
    co_await finish_file(receive, session_id, file_id, outcome ? FileOutcome::success : FileOutcome::failure);
    settled.send(std::move(outcome));
}

asio::awaitable<void> run_writer(common::FileWriterJob job, model::ContentStream chunks, FileIoPool& pool,
                                 OneshotSender<WriterOutcome> result,
                                 std::shared_ptr<std::optional<FileResult>> placed_here) {
    auto written = co_await common::write_file(std::move(job), std::move(chunks), pool);
    if (written && written->placed)
        *placed_here = std::move(written->placed);
    if (written)
        result.send(WriterOutcome(std::move(written->sha256)));
    else
        result.send(WriterOutcome(boost::system::in_place_error, std::move(written.error())));
}


// Where an upload's content goes, whichever form of destination the service gave, and
// how its end is learned.
struct UploadTarget {
    model::ContentSink sink;
    /// A file the server writes: its writer's outcome, the service told of it through
    /// `report`, its placement awaited on `placed`.
    bool written_here = false;
    OneshotReceiver<WriterOutcome> written;
    OneshotSender<FileResult> report;
    OneshotReceiver<FileResult> placed;
    /// Chunks the service takes itself: its own result.
    OneshotReceiver<FileResult> service_result;
    /// Where the digest is computed when a checksum is expected: by the writer beside the
    /// connection for a file the server writes, here for chunks the service takes itself.
    std::optional<common::Sha256> digest;
    /// What the service follows of the upload, when it does: one relaxed addition per piece.
    std::shared_ptr<std::atomic<std::uint64_t>> received;
    /// The placement the writer ran itself (TargetPath::place), once it reported.
    std::shared_ptr<std::optional<FileResult>> placed_here = std::make_shared<std::optional<FileResult>>();
};

// What the upload's metadata asks of the file written: its times, and the checksum to check.
struct UploadChecks {
    std::optional<std::string> expected_checksum;
    std::optional<common::FileTime> modified;
    std::optional<common::FileTime> accessed;
};

UploadChecks checks_for(const ReceiveContext& receive, const model::FileDto& file) {
    UploadChecks checks;
    if (receive.verify_checksums && file.sha256)
        checks.expected_checksum = file.sha256;
    if (file.metadata) {
        checks.modified = file_time(file.metadata->modified);
        checks.accessed = file_time(file.metadata->accessed);
    }
    return checks;
}

// Takes the destination over; for a file the server writes, starts its writer. Nothing
// when the destination cannot be written.
std::optional<UploadTarget> open_target(FileDestination& destination, ReceiveContext& receive,
                                        const asio::any_io_executor& executor, const model::FileDto& file,
                                        const UploadChecks& checks) {
    UploadTarget target;
    if (auto* path = std::get_if<TargetPath>(&destination)) {
        if (receive.file_pool == nullptr || !path->file)
            return std::nullopt;
        auto [chunk_sink, chunk_stream] = model::make_content_channel();
        auto [writer_tx, writer_rx] = oneshot<WriterOutcome>();
        target.written_here = true;
        target.sink = std::move(chunk_sink);
        target.written = std::move(writer_rx);
        target.report = std::move(path->result);
        target.placed = std::move(path->placed);
        target.received = std::move(path->received);
        common::FileWriterJob job{std::move(path->file),        file.size,
                                  checks.modified,
                                  checks.accessed,
                                  checks.expected_checksum.has_value(),
                                  std::move(path->place),
                                  checks.expected_checksum};
        receive.tasks.spawn(executor, "file writer",
                            run_writer(std::move(job), std::move(chunk_stream), *receive.file_pool,
                                       std::move(writer_tx), target.placed_here));
        return target;
    }
    auto& given = std::get<ChunkSink>(destination);
    target.sink = std::move(given.sink);
    target.service_result = std::move(given.result);
    if (checks.expected_checksum)
        target.digest.emplace();
    return target;
}

// Moves the body into the target, piece by piece; false when the body broke off or the
// target went away. The target's content ends here either way, so its writer reports.
asio::awaitable<bool> stream_body(RequestBody& body, UploadTarget& target) {
    bool aborted = false;
    for (;;) {
        auto read = co_await body.next();
        if (!read) {
            logger()->warn("Error reading upload body of file: {}", read.error().message());
            aborted = true;
            break;
        }
        if (!*read)
            break;
        if (target.digest)
            target.digest->update((**read).bytes());
        const auto size = (**read).size();
        const bool sent = co_await target.sink.send(std::move(**read));
        if (!sent) {
            aborted = true;
            break;
        }
        if (target.received)
            target.received->fetch_add(size, std::memory_order_relaxed);
    }
    if (!aborted) {
        const bool finished = co_await target.sink.finish();
        aborted = !finished;
    } else if (target.written_here) {
        // Cut short, not ended: the writer must not place what came as a whole file.
        co_await target.sink.fail(asio::error::connection_aborted);
    }
    target.sink = model::ContentSink();
    co_return !aborted;
}

// What the content's writer (or the service's sink) made of it.
asio::awaitable<std::optional<WriterOutcome>> content_written(UploadTarget& target) {
    if (target.written_here)
        co_return co_await target.written.receive();
    auto reported = co_await target.service_result.receive();
    if (!reported)
        co_return std::nullopt;
    if (!*reported)
        co_return WriterOutcome(boost::system::in_place_error, reported->error());
    co_return WriterOutcome(target.digest ? std::optional<std::string>(target.digest->hex()) : std::nullopt);
}

struct Verdict {
    FileOutcome outcome = FileOutcome::success;
    util::Error failure;
};

// The upload's outcome from how the body ended, what was written, and the checksum.
Verdict judge(bool streamed, const std::optional<WriterOutcome>& written, const UploadChecks& checks) {
    if (!streamed)
        return {FileOutcome::failure, written && !*written ? written->error() : util::Error(Errc::upload_aborted)};
    if (!written)
        return {FileOutcome::failure, util::Error(Errc::upload_aborted)};
    if (!*written) {
        logger()->warn("Failed to process file: {}", written->error().message());
        return {FileOutcome::failure, written->error()};
    }
    if (checks.expected_checksum) {
        const auto computed = (*written)->value_or("");
        if (!util::ascii_iequal(*checks.expected_checksum, computed)) {
            logger()->warn("Checksum mismatch: expected {}, got {}", *checks.expected_checksum, computed);
            return {FileOutcome::checksum_mismatch, util::Error(Errc::checksum_mismatch)};
        }
    }
    return {};
}

// The answer to a complete upload of a file the writer placed itself, durably: the service
// is told, the session records the outcome, and the sender gets the placement's answer at
// once. A session that this ended is reported from the receive group, so that a peer
// leaving meanwhile does not keep the service from hearing of it.
HandlerResult answer_placed_here(const std::shared_ptr<ReceiveContext>& receive, const asio::any_io_executor& executor,
                                 const std::string& session_id, const std::string& file_id, UploadTarget& target) {
    const FileResult placed = std::move(**target.placed_here);
    target.report.send(FileResult());
    if (!placed)
        logger()->warn("Failed to save file: {}", placed.error().message());
    if (receive->slot->finish_file(session_id, file_id, placed ? FileOutcome::success : FileOutcome::failure)) {
        logger()->info("Upload session finished: {}", session_id);
        receive->tasks.spawn(executor, "session end", tell_ended(receive, session_id));
    }
    if (placed)
        return Response::empty(200);
    return ServerError::custom(500, util::Error(Errc::save_failed, placed.error().message()).message());
}

// The answer to a complete upload of a file the server wrote: once the service has it in
// its final place, so that the sender is told it was sent only when it was kept.
asio::awaitable<HandlerResult> answer_when_placed(std::shared_ptr<ReceiveContext> receive,
                                                  const asio::any_io_executor& executor, std::string session_id,
                                                  std::string file_id, UploadTarget& target) {
    auto [settled_tx, settled_rx] = oneshot<FileResult>();
    receive->tasks.spawn(executor, "file placement",
                         settle(receive, std::move(session_id), std::move(file_id), std::move(target.report),
                                std::move(target.placed), std::move(settled_tx)));
    auto settled = co_await settled_rx.receive();
    if (settled && *settled)
        co_return Response::empty(200);
    if (settled && settled->error().code == Errc::save_failed)
        co_return ServerError::custom(500, settled->error().message());
    co_return ServerError::status(500);
}

}  // namespace

asio::awaitable<HandlerResult> prepare_upload(Request& request, const AppState& state, const RequestClientInfo& client) {
    auto receive = state.receive;
    const auto query = parse_query(request.query);
    if (auto refused = common::check_pin(receive->pin, *receive->attempts, query, client.address.ip))
        co_return std::move(*refused);

    auto body = co_await common::collect_json<model::PrepareUploadRequestDtoV2>(*request.body);
    if (!body)
        co_return body.error();
    if (body->files.empty())
        co_return ServerError::bad_request("No files provided");

    const auto session_id = random_uuid();
    CancellationToken cancelled;
    if (!receive->slot->try_begin(PendingSession{session_id, client.address, cancelled}))
        co_return ServerError::custom(409, "Blocked by another session");
    auto executor = co_await asio::this_coro::executor;
    PendingGuard guard(executor, receive, session_id);

    auto [responder, answer] = oneshot<AcceptedFiles>();
    std::optional<std::string> fingerprint;
    if (client.certificate)
        fingerprint = identity::compute_fingerprint(*client.certificate);
    const auto offered = body->files;
    ServerEvent transfer_request{
        TransferRequest{std::move(responder), fingerprint, session_id, client.address, offered, body->info}};
    const bool asked = co_await send_event(*receive->events, std::move(transfer_request));
    if (!asked)
        co_return ServerError::status(500);

    // Whichever comes first: the controller's answer or the sender's cancel. Both waits
    // only observe, so the answer is not lost when both arrive together.
    auto first = co_await (answer.ready() || cancelled.cancelled());
    if (first.index() == 1)
        co_return ServerError::custom(403, "Cancelled by sender");
    auto decision = co_await answer.receive();
    if (!decision)
        co_return ServerError::status(500);  // the service dropped the request
    if (!*decision) {
        receive->slot->clear_pending(session_id);
        co_return ServerError::custom(403, "Rejected");
    }

    ActiveSession session{session_id, client.address, {}};
    model::PrepareUploadResponseDtoV2 response{session_id, {}};
    for (const auto& [id, file] : offered) {
        if (!(*decision)->count(id))
            continue;
        auto token = random_uuid();
        response.files.emplace(id, token);
        session.files.emplace(id, ReceiveFile{file, std::move(token), 0, ReceiveFileStatus::pending});
    }
    if (session.files.empty()) {
        receive->slot->clear_pending(session_id);
        co_return Response::empty(204);
    }
    // Only the pending session of this request becomes active: should the slot hold
    // anything else now, the guard closes the request and the service ends the session.
    if (!receive->slot->activate(std::move(session)))
        co_return ServerError::custom(409, "Blocked by another session");
    guard.disarm();
    receive->tasks.spawn(executor, "session idle watch", watch_idle(receive, session_id));
    logger()->info("Upload session created: {}", session_id);
    co_return Response::bytes(200, "application/json", model::to_json(response));
}

asio::awaitable<HandlerResult> upload(Request& request, const AppState& state, const RequestClientInfo& client) {
    auto receive = state.receive;
    const auto query = parse_query(request.query);
    const auto session_id = query.find("sessionId");
    const auto file_id = query.find("fileId");
    const auto token = query.find("token");
    if (session_id == query.end() || file_id == query.end() || token == query.end())
        co_return ServerError::bad_request("Missing parameters");

    const auto upload = receive->slot->begin_upload(session_id->second, file_id->second, token->second, client.address);
    if (!upload)
        co_return ServerError::custom(403, "Invalid token or IP address");
    const auto& file = upload->file;
    auto executor = co_await asio::this_coro::executor;
    UploadGuard guard(executor, receive, session_id->second, file_id->second);
    const auto checks = checks_for(*receive, file);

    // Records the outcome in the session (the guard is done then).
    auto finish = [&](FileOutcome outcome) {
        guard.disarm();
        return finish_file(receive, session_id->second, file_id->second, outcome);
    };

    auto [destination_tx, destination_rx] = oneshot<FileDestination>();
    ServerEvent file_request{
        FileRequest{std::move(destination_tx), session_id->second, file_id->second, file, upload->attempt}};
    const bool asked = co_await send_event(*receive->events, std::move(file_request));
    std::optional<FileDestination> destination;
    if (asked)
        destination = co_await destination_rx.receive();
    std::optional<UploadTarget> target;
    if (destination)
        target = open_target(*destination, *receive, executor, file, checks);
    if (!target) {
        co_await finish(FileOutcome::failure);
        co_return ServerError::status(500);
    }

    const bool streamed = co_await stream_body(*request.body, *target);
    const auto written = co_await content_written(*target);
    const auto verdict = judge(streamed, written, checks);
    if (target->written_here) {
        // The service learns the result of a file it gave for writing.
        if (verdict.outcome == FileOutcome::success && target->placed_here->has_value()) {
            guard.disarm();
            co_return answer_placed_here(receive, executor, session_id->second, file_id->second, *target);
        }
        if (verdict.outcome == FileOutcome::success) {
            guard.disarm();
            auto answer = co_await answer_when_placed(receive, executor, session_id->second, file_id->second, *target);
            co_return answer;
        }
        target->report.send(FileResult(boost::system::in_place_error, verdict.failure));
    }
    co_await finish(verdict.outcome);

    switch (verdict.outcome) {
    case FileOutcome::success: co_return Response::empty(200);
    case FileOutcome::checksum_mismatch: co_return ServerError::custom(422, "Checksum mismatch");
    case FileOutcome::failure: break;
    }
    co_return ServerError::status(500);
}

asio::awaitable<HandlerResult> cancel(Request& request, const AppState& state, const RequestClientInfo& client) {
    auto receive = state.receive;
    const auto query = parse_query(request.query);
    std::optional<std::string> session_id;
    if (auto it = query.find("sessionId"); it != query.end())
        session_id = it->second;

    std::string pending_id;
    switch (receive->slot->cancel(session_id, client.address, pending_id)) {
    // No event is sent here: the waiting prepare_upload request ends through its token, and its
    // guard sends RequestClosed.
    case CancelOutcome::pending_cancelled:
        logger()->info("Pending upload session cancelled by sender: {}", pending_id);
        break;
    case CancelOutcome::nothing: break;
    // This case and peer_cancelled read session_id unchecked, so the slot may return them only
    // when the request named a session.
    case CancelOutcome::active_removed: {
        logger()->info("Upload session cancelled by sender: {}", *session_id);
        ServerEvent ended{SessionEnded{*session_id, true}};
        co_await send_event(*receive->events, std::move(ended));
        break;
    }
    case CancelOutcome::peer_cancelled: {
        ServerEvent peer{PeerCancelled{*session_id, client.address}};
        co_await send_event(*receive->events, std::move(peer));
        break;
    }
    }
    // The answer is the same for every outcome, so repeating a cancel, or cancelling a session
    // that is gone, is no error for the sender.
    co_return Response::empty(200);
}

}  // namespace tidewren::http::server::v2
