#include "service/receive.hpp"

#include "core/http/server/errors.hpp"
#include "core/http/server/session.hpp"
#include "core/log/log.hpp"
#include "core/runtime/race.hpp"
#include "core/util/filename.hpp"
#include "core/util/interface.hpp"
#include "core/util/saturating.hpp"
#include "core/util/utf8.hpp"
#include "service/devices.hpp"
#include "service/files.hpp"
#include "service/receive_progress.hpp"
#include "service/errors.hpp"
#include "service/send.hpp"
#include "service/stop_notice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tidewren::service {

namespace asio = boost::asio;
namespace server = http::server;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::service");
    return instance;
}

constexpr std::string_view fallback_file_name = "received.bin";

// What "receive_request" shows of a file's preview at most: a text sent with "send" whole.
constexpr std::size_t max_preview_bytes = max_text_bytes;

// A text (a "text/plain" file that carries its text as preview) is kept as a ".txt" file
// whatever its name says, so that opening it shows the text.
std::string kept_file_name(std::string name, const model::FileDto& file) {
    if (file.file_type != "text/plain" || !file.preview)
        return name;
    const auto dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    for (auto& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".txt")
        name += ".txt";
    return name;
}

// Run with the sessions' lock held: ends the session when it has ended and no file is
// outstanding, after every one of its files was reported: a file still waiting for
// another upload after a checksum mismatch is reported now, failed with that mismatch.
// Its "receive_end" when it ended: the caller removes the inbox, if empty, once the lock
// is released, and then reports the end (finish_session), so that a front end reading it
// finds the download directory as it stays.
std::optional<control::event::ReceiveEnd> end_check(control::EventOutbox& outbox,
                                                    std::map<std::string, IncomingSession>& sessions,
                                                    const std::string& session_id) {
    const auto it = sessions.find(session_id);
    if (it == sessions.end() || it->second.end == SessionEnd::running || !it->second.outstanding.empty())
        return std::nullopt;
    auto session = std::move(it->second);
    sessions.erase(it);
    for (auto& [id, file] : session.retrying) {
        ++session.failed;
        outbox.emit(control::event::ReceiveFileDone{session_id, file.name, std::nullopt, std::move(file.error)});
    }
    return control::event::ReceiveEnd{session_id,
                                      session.end == SessionEnd::cancelled ? control::event::EndReason::cancelled
                                                                           : control::event::EndReason::finished,
                                      session.received, session.failed};
}

// Removes the staged files whose removal failed before, as far as the inbox lets them go.
asio::awaitable<void> sweep_inbox(std::shared_ptr<ServiceState> state) {
    const auto removed = co_await files::sweep(*state->file_pool, state->inbox);
    if (removed > 0)
        logger()->info("Removed {} partial file(s) that could not be removed before", removed);
}

// A staged file that is not placed goes; when it cannot, it is kept for the next sweep and
// `error` says so, the one time it is reported.
asio::awaitable<void> remove_staged(std::shared_ptr<ServiceState> state, files::StagedFile staged, std::string& error) {
    auto left = co_await files::remove_or_keep(*state->file_pool, state->inbox, std::move(staged));
    if (!left)
        co_return;
    logger()->warn("{}", *left);
    error += "; " + *left;
}

// After end_check, without the lock: the inbox goes, if empty, before the end is reported.
asio::awaitable<void> finish_session(std::shared_ptr<ServiceState> state,
                                     std::optional<control::event::ReceiveEnd> ended) {
    if (!ended)
        co_return;
    co_await sweep_inbox(state);
    co_await files::remove_if_empty(*state->file_pool, state->inbox);
    state->outbox->emit(std::move(*ended));
}

// Counts a file of `session_id` as done (received when it has a path) and reports it, and
// ends the session when that was its last outstanding file.
asio::awaitable<void> file_done(std::shared_ptr<ServiceState> state, const std::string& session_id,
                                const std::string& file_id, const std::string& name, std::optional<std::string> path,
                                std::optional<std::string> error) {
    std::optional<control::event::ReceiveEnd> ended;
    {
        std::lock_guard lock(state->sessions.mutex);
        auto& sessions = state->sessions.value;
        const auto it = sessions.find(session_id);
        if (it == sessions.end())
            co_return;
        auto& session = it->second;
        ++(path ? session.received : session.failed);
        session.outstanding.erase(file_id);
        state->outbox->emit(control::event::ReceiveFileDone{session_id, name, std::move(path), std::move(error)});
        ended = end_check(*state->outbox, sessions, session_id);
    }
    co_await finish_session(state, std::move(ended));
}

// Upload `attempt` of a file failed its checksum, and the file is pending again: nothing
// is reported yet. The next upload of it, or the session's end, decides how it ends.
asio::awaitable<void> file_may_retry(std::shared_ptr<ServiceState> state, const std::string& session_id,
                                     const std::string& file_id, std::uint8_t attempt, const std::string& name,
                                     std::string error) {
    std::optional<control::event::ReceiveEnd> ended;
    {
        std::lock_guard lock(state->sessions.mutex);
        auto& sessions = state->sessions.value;
        const auto it = sessions.find(session_id);
        if (it == sessions.end())
            co_return;
        auto& session = it->second;
        // The sender may already have started the next upload: then that one ends the file.
        const auto running = session.outstanding.find(file_id);
        if (running == session.outstanding.end() || running->second != attempt)
            co_return;
        session.outstanding.erase(running);
        session.retrying.insert_or_assign(file_id, RetriedFile{name, std::move(error)});
        ended = end_check(*state->outbox, sessions, session_id);
    }
    co_await finish_session(state, std::move(ended));
}

asio::awaitable<void> finish_file(std::shared_ptr<ServiceState> state, std::string session_id, std::string file_id,
                                  std::uint8_t attempt, std::string name, std::vector<std::string> folders,
                                  files::StagedFile staged, std::shared_ptr<files::NameNumbers> numbers,
                                  std::shared_ptr<files::SessionFolders> made,
                                  runtime::OneshotReceiver<server::FileResult> result,
                                  runtime::OneshotSender<server::FileResult> placed,
                                  std::optional<FollowedUpload> followed) {
    if (followed) {
        using namespace runtime;  // the race operator
        co_await (result.ready() || report_receive_progress(state, std::move(*followed)));
    }
    auto received = co_await result.receive();
    server::FileResult outcome = received ? std::move(*received) : server::FileResult(Errc::upload_aborted);

    // The file work runs before the lock is taken: the session stays while this file is
    // outstanding. A complete upload goes into the download directory, durably, before
    // the server is told it may answer the sender and before it is reported; anything
    // else removes the staged file.
    std::optional<std::string> path;
    std::optional<std::string> error;
    if (!outcome) {
        error = outcome.error().message();
        co_await remove_staged(state, std::move(staged), *error);
        if (outcome.error().code == server::Errc::checksum_mismatch && attempt < server::max_checksum_attempts) {
            co_await file_may_retry(state, session_id, file_id, attempt, name, std::move(*error));
            co_return;
        }
    } else {
        // A move that fails removes the staged file, or leaves it when that fails too.
        const auto kept = staged;
        std::optional<files::Placed> placement;
        if (folders.empty())
            placement.emplace(co_await files::place(*state->file_pool, std::move(staged), state->inbox->download(),
                                                  name, std::move(numbers)));
        else
            placement.emplace(co_await files::place_in_folders(*state->file_pool, std::move(staged),
                                                             state->inbox->download(), std::move(folders), name,
                                                             std::move(made)));
        auto& done = *placement;
        if (done) {
            path = util::to_valid_utf8(done->string());
            placed.send(server::FileResult());
        } else {
            error = done.error().error.message();
            placed.send(server::FileResult(boost::system::in_place_error, util::Error(done.error().cause)));
            co_await remove_staged(state, kept, *error);
        }
    }
    co_await file_done(state, session_id, file_id, name, std::move(path), std::move(error));
}

// Takes the pending request `session_id` out of the table, if it is there.
std::optional<PendingRequest> take_pending(ServiceState& state, const std::string& session_id) {
    std::lock_guard lock(state.pending.mutex);
    const auto it = state.pending.value.find(session_id);
    if (it == state.pending.value.end())
        return std::nullopt;
    auto pending = std::move(it->second);
    state.pending.value.erase(it);
    return pending;
}

void on_register(ServiceState& state, server::Register& event) {
    const auto& info = event.info;
    if (info.fingerprint == state.identity.fingerprint)
        return;
    discovery::DeviceRecord record;
    record.alias = info.alias;
    record.version = info.version;
    record.fingerprint = info.fingerprint;
    record.address = event.address.text();
    record.port = info.port;
    record.protocol = info.protocol;
    record.device_model = info.device_model;
    record.device_type = info.device_type;
    record.download = info.download;
    const auto proof = event.proven ? discovery::Proof::proven : discovery::Proof::unproven;
    // Recorded first: a register without a certificate that the store turns away because
    // the device proved its fingerprint must not hide or show that device either.
    if (!state.store->upsert_device(record, std::chrono::system_clock::now(), proof)) {
        logger()->debug("Ignoring register from {}: without a certificate it cannot displace a proven device",
                        record.address);
        return;
    }
    std::lock_guard lock(state.hidden.mutex);
    if (info.port == 0)
        state.hidden.value[info.fingerprint] = std::chrono::system_clock::now();
    else
        state.hidden.value.erase(info.fingerprint);
}

void on_transfer_request(ServiceState& state, server::TransferRequest& event) {
    control::event::ReceiveRequest request;
    request.session_id = event.session_id;
    // Only what the handshake proved names the sender: the fingerprint in its info is its word.
    const bool trusted = event.fingerprint && state.trusted && state.trusted->contains(*event.fingerprint);
    request.sender = control::event::Sender{event.info.alias, event.info.device_model,
                                            util::address_text(event.address.ip), event.fingerprint, trusted};
    for (const auto& [id, file] : event.files) {
        std::optional<std::string> preview;
        if (file.preview)
            preview = file.preview->substr(0, util::utf8_prefix_length(*file.preview, max_preview_bytes));
        request.files.push_back(control::event::OfferedFile{file.id, file.file_name, file.size, std::move(preview)});
        request.total_size = util::saturating_add(request.total_size, file.size);
    }
    {
        std::lock_guard lock(state.pending.mutex);
        state.pending.value.insert_or_assign(
            event.session_id, PendingRequest{std::move(event.responder), std::move(event.files), sender_endpoint(event)});
    }
    state.outbox->emit(request);
}

// The handlers that touch the disk are coroutines the event loop awaits, so the events
// are still handled one after another in the order they came; each event lives in the
// loop until its handler is over.

// Stages an upload of an accepted session: the file is outstanding from here on, before
// anything else can look at the session, and its staged file is created, and open, before
// the server is told to write it. A file that cannot be staged fails at once.
asio::awaitable<void> on_file_request(std::shared_ptr<ServiceState> state, server::FileRequest& event) {
    std::shared_ptr<files::NameNumbers> staging;
    std::shared_ptr<files::NameNumbers> placing;
    std::shared_ptr<files::SessionFolders> made;
    {
        std::lock_guard lock(state->sessions.mutex);
        const auto it = state->sessions.value.find(event.session_id);
        if (it == state->sessions.value.end())
            co_return;  // not accepted: dropping the responder fails the upload
        it->second.outstanding.insert_or_assign(event.file_id, event.attempt);
        it->second.retrying.erase(event.file_id);
        staging = it->second.staging_numbers;
        placing = it->second.placing_numbers;
        made = it->second.folders;
    }
    const auto name = kept_file_name(received_file_name(event.file.file_name), event.file);
    // Staged flat in the inbox all the same: only the final placement keeps the folders.
    auto folders = state->keep_folders ? files::received_folders(event.file.file_name) : std::vector<std::string>();
    // What an earlier session could not remove goes before anything new is staged.
    co_await sweep_inbox(state);
    auto staged = co_await files::stage(*state->file_pool, state->inbox, name, std::move(staging));
    if (!staged) {
        logger()->warn("Could not stage {}: {}", name, staged.error().message());
        // The responder is dropped on the way out: the server fails the upload.
        co_await file_done(state, event.session_id, event.file_id, name, std::nullopt, staged.error().message());
        co_return;
    }

    auto [result_sender, result_receiver] = runtime::oneshot<server::FileResult>();
    auto [placed_sender, placed_receiver] = runtime::oneshot<server::FileResult>();
    server::TargetPath target{staged->file, staged->path(), std::move(result_sender), std::move(placed_receiver)};
    std::optional<FollowedUpload> followed;
    if (state->receive_progress) {
        target.received = std::make_shared<std::atomic<std::uint64_t>>(0);
        followed = FollowedUpload{event.session_id, event.file_id, name, event.file.size, target.received};
    }
    state->tasks.spawn(state->executor, "received file",
                       finish_file(state, event.session_id, event.file_id, event.attempt, name, std::move(folders),
                                   std::move(*staged), std::move(placing), std::move(made), std::move(result_receiver),
                                   std::move(placed_sender), std::move(followed)));
    event.responder.send(std::move(target));
}

// Marks the session ended, and ends it when no file is outstanding.
asio::awaitable<void> end_session(std::shared_ptr<ServiceState> state, std::string session_id, SessionEnd end) {
    std::optional<control::event::ReceiveEnd> ended;
    {
        std::lock_guard lock(state->sessions.mutex);
        const auto it = state->sessions.value.find(session_id);
        if (it == state->sessions.value.end())
            co_return;
        it->second.end = end;
        ended = end_check(*state->outbox, state->sessions.value, session_id);
    }
    co_await finish_session(state, std::move(ended));
}

asio::awaitable<void> on_session_ended(std::shared_ptr<ServiceState> state, const server::SessionEnded& event) {
    co_await end_session(state, event.session_id, event.cancelled ? SessionEnd::cancelled : SessionEnd::finished);
}

// The request's handler ended without starting its session. Still waiting for the
// controller: the request is closed. Accepted already (the sender cancelled or went away
// between the accept and the session's start): the accepted session ends, cancelled.
asio::awaitable<void> on_request_closed(std::shared_ptr<ServiceState> state, const server::RequestClosed& event) {
    if (auto pending = take_pending(*state, event.session_id)) {
        pending.reset();
        state->outbox->emit(control::event::ReceiveRequestClosed{event.session_id});
        co_return;
    }
    co_await end_session(state, event.session_id, SessionEnd::cancelled);
}

}  // namespace

std::string received_file_name(std::string_view offered) {
    const auto pieces = files::offered_name_pieces(offered);
    auto name = util::sanitize_file_name(pieces.empty() ? std::string_view() : pieces.back());
    if (name.empty())
        return std::string(fallback_file_name);
    return name;
}

asio::awaitable<void> event_loop(std::shared_ptr<ServiceState> state,
                                 std::shared_ptr<server::ServerEventChannel> events) {
    for (;;) {
        auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        if (auto* e = std::get_if<server::Register>(&event)) {
            on_register(*state, *e);
        } else if (auto* e = std::get_if<server::TransferRequest>(&event)) {
            on_transfer_request(*state, *e);
        } else if (auto* e = std::get_if<server::FileRequest>(&event)) {
            co_await on_file_request(state, *e);
        } else if (auto* e = std::get_if<server::SessionEnded>(&event)) {
            co_await on_session_ended(state, *e);
        } else if (auto* e = std::get_if<server::RequestClosed>(&event)) {
            co_await on_request_closed(state, *e);
        } else if (auto* e = std::get_if<server::PeerCancelled>(&event)) {
            peer_cancelled(*state, e->session_id, e->address);
        } else if (auto* e = std::get_if<server::ServerStopped>(&event)) {
            logger()->error("Tidewren server stopped: {}", e->error);
            state->outbox->emit(control::event::Error{fmt::format("Tidewren server stopped: {}", e->error)});
        }
    }
}

void accept(ServiceState& state, const std::string& session_id) {
    auto pending = take_pending(state, session_id);
    if (!pending)
        return;
    std::set<std::string> accepted;
    for (const auto& [id, file] : pending->files)
        accepted.insert(id);
    {
        std::lock_guard lock(state.sessions.mutex);
        IncomingSession session;
        session.sender = std::move(pending->sender);
        session.files_total = static_cast<std::uint32_t>(accepted.size());
        state.sessions.value.insert_or_assign(session_id, std::move(session));
    }
    if (pending->responder.send(std::move(accepted)))
        return;
    // The request ended before the answer reached it (the sender cancelled or went away):
    // it is closed, unless its closing already ended the session.
    bool closed = false;
    {
        std::lock_guard lock(state.sessions.mutex);
        closed = state.sessions.value.erase(session_id) == 1;
    }
    if (closed)
        state.outbox->emit(control::event::ReceiveRequestClosed{session_id});
}

void decline(ServiceState& state, const std::string& session_id) {
    auto pending = take_pending(state, session_id);
    if (!pending)
        return;
    pending->responder.send(std::nullopt);
}

}  // namespace tidewren::service
