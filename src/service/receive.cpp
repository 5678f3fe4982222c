#include "service/receive.hpp"

#include "core/log/log.hpp"
#include "core/util/filename.hpp"
#include "core/util/interface.hpp"
#include "core/util/saturating.hpp"
#include "core/util/utf8.hpp"
#include "service/devices.hpp"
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

std::string numbered_name(std::string_view name, std::uint64_t n) {
    const auto [stem, extension] = split_extension(name);
    return fmt::format("{} ({}){}", stem, n, extension);
}

// Run with the sessions' lock held: ends the session when it has ended and no file is
// outstanding, after every one of its files was reported.
void end_check(ServiceState& state, std::map<std::string, IncomingSession>& sessions, const std::string& session_id) {
    const auto it = sessions.find(session_id);
    if (it == sessions.end() || it->second.end == SessionEnd::running || !it->second.outstanding.empty())
        return;
    const auto session = it->second;
    sessions.erase(it);
    std::error_code ignored;
    std::filesystem::remove(state.inbox(), ignored);  // only when empty
    state.outbox->emit(helper::event::ReceiveEnd{
        session_id, session.end == SessionEnd::cancelled ? helper::event::EndReason::cancelled
                                                         : helper::event::EndReason::finished,
        session.received, session.failed});
}

asio::awaitable<void> finish_file(std::shared_ptr<ServiceState> state, std::string session_id, std::string file_id,
                                  std::string name, std::filesystem::path staging,
                                  runtime::OneshotReceiver<server::FileResult> result) {
    auto received = co_await result.receive();
    server::FileResult outcome = received ? std::move(*received) : server::FileResult(std::string("upload aborted"));

    std::lock_guard lock(state->sessions.mutex);
    auto& sessions = state->sessions.value;
    const auto it = sessions.find(session_id);
    std::error_code ignored;
    if (it == sessions.end()) {
        std::filesystem::remove(staging, ignored);
        co_return;
    }
    auto& session = it->second;
    std::optional<std::string> path;
    std::optional<std::string> error;
    if (outcome) {
        auto moved = move_without_replacing(staging, state->download_dir, name);
        if (moved) {
            ++session.received;
            path = util::to_valid_utf8(moved->string());
        } else {
            ++session.failed;
            std::filesystem::remove(staging, ignored);
            error = moved.error();
        }
    } else {
        ++session.failed;
        std::filesystem::remove(staging, ignored);
        error = outcome.error();
    }
    session.outstanding.erase(file_id);
    state->outbox->emit(helper::event::ReceiveFileDone{session_id, name, std::move(path), std::move(error)});
    end_check(*state, sessions, session_id);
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
    helper::event::ReceiveRequest request;
    request.session_id = event.session_id;
    request.sender =
        helper::event::Sender{event.info.alias, event.info.device_model, util::address_text(event.address.ip)};
    for (const auto& [id, file] : event.files) {
        request.files.push_back(helper::event::OfferedFile{file.id, file.file_name, file.size});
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
    std::error_code ignored;
    std::filesystem::create_directories(state->inbox(), ignored);
    auto staging = reserve_unique_path(state->inbox(), name);

    auto [result_sender, result_receiver] = runtime::oneshot<server::FileResult>();
    asio::co_spawn(state->executor,
                   finish_file(state, event.session_id, event.file_id, name, staging, std::move(result_receiver)),
                   asio::detached);
    event.responder.send(server::TargetPath{std::move(staging), std::move(result_sender)});
}

void on_session_ended(ServiceState& state, const server::SessionEnded& event) {
    std::lock_guard lock(state.sessions.mutex);
    const auto it = state.sessions.value.find(event.session_id);
    if (it == state.sessions.value.end())
        return;
    it->second.end = event.cancelled ? SessionEnd::cancelled : SessionEnd::finished;
    end_check(state, state.sessions.value, event.session_id);
}

void on_request_closed(ServiceState& state, const server::RequestClosed& event) {
    auto pending = take_pending(state, event.session_id);
    if (!pending)
        return;
    pending.reset();
    state.outbox->emit(helper::event::ReceiveRequestClosed{event.session_id});
}

}  // namespace

std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name) {
    std::error_code ignored;
    auto candidate = dir / std::string(name);
    for (std::uint64_t n = 2; std::filesystem::exists(candidate, ignored); ++n)
        candidate = dir / numbered_name(name, n);
    return candidate;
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
    for (std::uint64_t n = 1;; ++n) {
        auto candidate = n == 1 ? dir / std::string(name) : dir / numbered_name(name, n);
        std::error_code ignored;
        if (std::filesystem::exists(candidate, ignored))
            continue;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST)
            return candidate;
    }
}

boost::system::result<std::filesystem::path, std::string> move_without_replacing(const std::filesystem::path& from,
                                                                                 const std::filesystem::path& dir,
                                                                                 std::string_view name) {
    using Moved = boost::system::result<std::filesystem::path, std::string>;
    const auto moved_to = [](std::filesystem::path path) { return Moved(boost::system::in_place_value, std::move(path)); };
    const auto failure = [](int error) { return Moved(boost::system::in_place_error, system_error_text(error)); };
    for (;;) {
        auto destination = unique_path(dir, name);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
            return moved_to(destination);
        if (errno == EEXIST)
            continue;  // taken since it was chosen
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
            state->outbox->emit(helper::event::Error{fmt::format("Tidewren server stopped: {}", e->error)});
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
    if (!pending->responder.send(std::move(accepted))) {
        std::lock_guard lock(state.sessions.mutex);
        state.sessions.value.erase(session_id);
    }
}

void decline(ServiceState& state, const std::string& session_id) {
    auto pending = take_pending(state, session_id);
    if (!pending)
        return;
    pending->responder.send(std::nullopt);
}

}  // namespace tidewren::service
