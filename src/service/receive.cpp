#include "service/receive.hpp"

#include "core/log/log.hpp"
#include "core/util/filename.hpp"
#include "core/util/interface.hpp"
#include "core/util/saturating.hpp"
#include "core/util/utf8.hpp"
#include "service/devices.hpp"
#include "service/errors.hpp"
#include "service/send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_category.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tidewren::service {

namespace asio = boost::asio;
namespace server = http::server;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::service");
    return instance;
}

constexpr std::string_view fallback_file_name = "received.bin";

std::string system_error_text(int error) {
    return boost::system::error_code(error, boost::system::system_category()).message();
}

// "photo.jpg" → ("photo", ".jpg"); ".bashrc" → ("", ".bashrc"); "README" → ("README", "").
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// Run with the sessions' lock held: ends the session when it has ended and no file is
// outstanding, after every one of its files was reported. Its "receive_end" when it
// ended: the caller removes the inbox, if empty, once the lock is released, and then
// reports the end (finish_session), so that a front end reading it finds the download
// directory as it stays.
std::optional<control::event::ReceiveEnd> end_check(std::map<std::string, IncomingSession>& sessions,
                                                    const std::string& session_id) {
    const auto it = sessions.find(session_id);
    if (it == sessions.end() || it->second.end == SessionEnd::running || !it->second.outstanding.empty())
        return std::nullopt;
    const auto session = it->second;
    sessions.erase(it);
    return control::event::ReceiveEnd{session_id,
                                      session.end == SessionEnd::cancelled ? control::event::EndReason::cancelled
                                                                           : control::event::EndReason::finished,
                                      session.received, session.failed};
}

void remove_inbox_if_empty(const ServiceState& state) {
    std::error_code ignored;
    std::filesystem::remove(state.inbox(), ignored);  // only when empty
}

// After end_check, without the lock.
void finish_session(const ServiceState& state, std::optional<control::event::ReceiveEnd> ended) {
    if (!ended)
        return;
    remove_inbox_if_empty(state);
    state.outbox->emit(std::move(*ended));
}

// Runs a blocking file step on the file pool, or right here when there is none.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_file_pool(ServiceState& state, F job) {
    if (state.file_pool == nullptr)
        co_return job();
    co_return co_await state.file_pool->run(std::move(job));
}

// Makes a directory's entries durable: 0 or the errno.
int sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return synced;
}

// Where a complete upload went: its final path, or why it is not there.
struct Placed {
    std::optional<std::string> path;
    std::optional<std::string> error;
};

// Moves a complete staging file into the download directory and makes the move durable
// before it is reported; anything else removes the staging file.
Placed place(const std::filesystem::path& staging, const std::filesystem::path& download_dir,
             const std::string& name, const server::FileResult& outcome) {
    std::error_code ignored;
    if (!outcome) {
        std::filesystem::remove(staging, ignored);
        return {std::nullopt, outcome.error().message()};
    }
    auto moved = move_without_replacing(staging, download_dir, name);
    if (!moved) {
        std::filesystem::remove(staging, ignored);
        return {std::nullopt, moved.error()};
    }
    if (const int error = sync_directory(download_dir); error != 0)
        return {std::nullopt,
                fmt::format("Failed to sync {}: {}", util::to_valid_utf8(download_dir.string()), system_error_text(error))};
    return {util::to_valid_utf8(moved->string()), std::nullopt};
}

asio::awaitable<void> finish_file(std::shared_ptr<ServiceState> state, std::string session_id, std::string file_id,
                                  std::string name, std::filesystem::path staging,
                                  runtime::OneshotReceiver<server::FileResult> result) {
    auto received = co_await result.receive();
    server::FileResult outcome = received ? std::move(*received) : server::FileResult(Errc::upload_aborted);

    // The file work runs before the lock is taken: the session stays while this file is
    // outstanding. The job owns what it uses, should it outlive this task.
    // Named before it is awaited: GCC 12 mishandles a capturing lambda written inside a
    // co_await expression.
    auto place_job = [staging, download_dir = state->download_dir, name, outcome] {
        return place(staging, download_dir, name, outcome);
    };
    auto placed = co_await on_file_pool(*state, std::move(place_job));

    std::optional<control::event::ReceiveEnd> ended;
    {
        std::lock_guard lock(state->sessions.mutex);
        auto& sessions = state->sessions.value;
        const auto it = sessions.find(session_id);
        if (it == sessions.end())
            co_return;
        auto& session = it->second;
        ++(placed.path ? session.received : session.failed);
        session.outstanding.erase(file_id);
        state->outbox->emit(
            control::event::ReceiveFileDone{session_id, name, std::move(placed.path), std::move(placed.error)});
        ended = end_check(sessions, session_id);
    }
    finish_session(*state, std::move(ended));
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
    request.sender =
        control::event::Sender{event.info.alias, event.info.device_model, util::address_text(event.address.ip)};
    for (const auto& [id, file] : event.files) {
        request.files.push_back(control::event::OfferedFile{file.id, file.file_name, file.size});
        request.total_size = util::saturating_add(request.total_size, file.size);
    }
    {
        std::lock_guard lock(state.pending.mutex);
        state.pending.value.insert_or_assign(event.session_id,
                                             PendingRequest{std::move(event.responder), std::move(event.files)});
    }
    state.outbox->emit(request);
}

void on_file_request(const std::shared_ptr<ServiceState>& state, server::FileRequest& event) {
    {
        std::lock_guard lock(state->sessions.mutex);
        const auto it = state->sessions.value.find(event.session_id);
        if (it == state->sessions.value.end())
            return;  // not accepted: dropping the responder fails the upload
        it->second.outstanding.insert(event.file_id);
    }
    const auto name = received_file_name(event.file.file_name);
    auto staging = reserve_unique_path(state->inbox(), name);

    auto [result_sender, result_receiver] = runtime::oneshot<server::FileResult>();
    asio::co_spawn(state->executor,
                   finish_file(state, event.session_id, event.file_id, name, staging, std::move(result_receiver)),
                   asio::detached);
    event.responder.send(server::TargetPath{std::move(staging), std::move(result_sender)});
}

// Marks the session ended, and ends it when no file is outstanding.
void end_session(ServiceState& state, const std::string& session_id, SessionEnd end) {
    std::optional<control::event::ReceiveEnd> ended;
    {
        std::lock_guard lock(state.sessions.mutex);
        const auto it = state.sessions.value.find(session_id);
        if (it == state.sessions.value.end())
            return;
        it->second.end = end;
        ended = end_check(state.sessions.value, session_id);
    }
    finish_session(state, std::move(ended));
}

void on_session_ended(ServiceState& state, const server::SessionEnded& event) {
    end_session(state, event.session_id, event.cancelled ? SessionEnd::cancelled : SessionEnd::finished);
}

// The request's handler ended without starting its session. Still waiting for the
// controller: the request is closed. Accepted already (the sender cancelled or went away
// between the accept and the session's start): the accepted session ends, cancelled.
void on_request_closed(ServiceState& state, const server::RequestClosed& event) {
    if (auto pending = take_pending(state, event.session_id)) {
        pending.reset();
        state.outbox->emit(control::event::ReceiveRequestClosed{event.session_id});
        return;
    }
    end_session(state, event.session_id, SessionEnd::cancelled);
}

}  // namespace

std::string numbered_name(std::string_view name, std::uint64_t n, std::size_t limit) {
    auto [stem, extension] = split_extension(name);
    const auto suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
    if (stem.size() + suffix.size() + extension.size() <= limit)
        return fmt::format("{}{}{}", stem, suffix, extension);
    // Too long: the stem gives way, or the whole name when the extension leaves no room.
    if (suffix.size() + extension.size() >= limit) {
        stem = name;
        extension = {};
    }
    auto keep = limit > suffix.size() + extension.size() ? limit - suffix.size() - extension.size() : 0;
    keep = std::min(keep, stem.size());
    // Back to the start of a character: never cut one in two.
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
        --keep;
    return fmt::format("{}{}{}", stem.substr(0, keep), suffix, extension);
}

std::size_t name_limit(const std::filesystem::path& dir) {
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : default_name_limit;
}

std::string received_file_name(std::string_view offered) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= offered.size()) {
        auto end = offered.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = offered.size();
        const auto piece = offered.substr(start, end - start);
        if (!piece.empty() && piece != "." && piece != "..")
            last = piece;
        start = end + 1;
    }
    auto name = util::sanitize_file_name(last);
    if (name.empty())
        return std::string(fallback_file_name);
    return name;
}

std::filesystem::path reserve_unique_path(const std::filesystem::path& dir, std::string_view name) {
    auto limit = name_limit(dir);
    bool created = false;
    for (std::uint64_t n = 1;;) {
        auto candidate = dir / numbered_name(name, n, limit);
        // An exclusive create fails on anything there, a link that leads nowhere too.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno == EEXIST) {
            ++n;
            continue;
        }
        // The directory went (an ended session removed it when it was empty): once more.
        std::error_code failed;
        if (errno != ENOENT || created || !std::filesystem::create_directories(dir, failed))
            return candidate;
        created = true;
        limit = name_limit(dir);
    }
}

boost::system::result<std::filesystem::path, std::string> move_without_replacing(const std::filesystem::path& from,
                                                                                 const std::filesystem::path& dir,
                                                                                 std::string_view name) {
    using Moved = boost::system::result<std::filesystem::path, std::string>;
    const auto moved_to = [](std::filesystem::path path) { return Moved(boost::system::in_place_value, std::move(path)); };
    const auto failure = [](int error) { return Moved(boost::system::in_place_error, system_error_text(error)); };
    // Each name is tried once: the rename says whether anything is there, a link that
    // leads nowhere included, and a taken name moves on to the next number.
    const auto limit = name_limit(dir);
    for (std::uint64_t n = 1;; ++n) {
        auto destination = dir / numbered_name(name, n, limit);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
            return moved_to(destination);
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return failure(errno);
        // A file system without no-replace renames: a hard link never replaces either.
        if (::link(from.c_str(), destination.c_str()) == 0) {
            ::unlink(from.c_str());
            return moved_to(destination);
        }
        if (errno != EEXIST)
            return failure(errno);
    }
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
            on_file_request(state, *e);
        } else if (auto* e = std::get_if<server::SessionEnded>(&event)) {
            on_session_ended(*state, *e);
        } else if (auto* e = std::get_if<server::RequestClosed>(&event)) {
            on_request_closed(*state, *e);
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
        state.sessions.value.insert_or_assign(session_id, IncomingSession{});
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
