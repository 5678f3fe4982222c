#include "service/share.hpp"

#include "core/log/log.hpp"
#include "core/model/transfer.hpp"
#include "core/runtime/race.hpp"
#include "core/util/unique_fd.hpp"
#include "service/send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <map>

#include <fcntl.h>
#include <sys/stat.h>

namespace tidewren::service {

namespace asio = boost::asio;
namespace server = http::server;
using namespace runtime;  // the race operator

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::service::share");
    return instance;
}

// Room for questions and content requests the service has not taken yet.
constexpr std::size_t share_request_capacity = 16;

constexpr std::string_view share_running_text = "another share is running";
constexpr std::string_view path_has_nul_text = "path contains a NUL character";
constexpr std::string_view no_valid_files_text = "no valid files to share";
constexpr std::string_view empty_pin_text = "the PIN is empty";

// A shared file as it was opened when "share" named it: served from that descriptor,
// whatever its path leads to since.
struct SharedFile {
    std::shared_ptr<const util::UniqueFd> fd;
    model::FileDto dto;
};

// A path opened for reading when it is a regular file (links followed, as "send" does).
struct Opened {
    std::shared_ptr<const util::UniqueFd> fd;
    std::uint64_t size = 0;
};

std::vector<std::optional<Opened>> open_files(const std::vector<std::string>& paths) {
    std::vector<std::optional<Opened>> opened;
    for (const auto& path : paths) {
        auto fd = std::make_shared<const util::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        struct stat metadata{};
        if (fd->get() < 0 || ::fstat(fd->get(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) {
            opened.emplace_back();
            continue;
        }
        opened.push_back(Opened{std::move(fd), static_cast<std::uint64_t>(metadata.st_size)});
    }
    return opened;
}

// The descriptor as a path the file reader opens: the same file, reopened.
std::string descriptor_path(const util::UniqueFd& fd) {
    return fmt::format("/proc/self/fd/{}", fd.get());
}

}  // namespace

/// A share under way.
struct Share {
    std::shared_ptr<server::DownloadOffer> offer;
    std::map<std::string, SharedFile> files;
    /// Fires when the share ends: its loop and downloads stop.
    CancellationToken ended;
    /// The loop and the downloads.
    TaskGroup tasks{"share"};
    /// Browsers waiting for an answer, by session id (under the slot's lock).
    std::map<std::string, OneshotSender<bool>> questions;
};

namespace {

void emit_failed(ServiceState& state, std::string_view error) {
    state.outbox->emit(control::event::ShareFailed{std::string(error)});
}

// Relays one file to a browser, counting what it hands over.
asio::awaitable<void> serve_download(std::shared_ptr<ServiceState> state, std::shared_ptr<Share> share,
                                     std::string session_id, SharedFile file, model::ContentStream content,
                                     model::ContentSink sink) {
    using Clock = std::chrono::steady_clock;
    const auto& dto = file.dto;
    std::uint64_t done = 0;
    auto last = Clock::now();
    bool whole = false;
    // The browser must not take a part for the whole: a download that does not end with
    // the file's end ends as cut short.
    boost::system::error_code cut = asio::error::operation_aborted;
    for (;;) {
        auto next = co_await (content.next() || share->ended.cancelled());
        if (next.index() == 1)
            break;
        auto chunk = std::move(std::get<0>(next));
        if (!chunk) {
            if (content.failure())
                cut = content.failure();
            else if (done == dto.size)
                whole = co_await sink.finish();
            break;
        }
        const auto size = chunk->size();
        auto sent = co_await (sink.send(std::move(*chunk)) || share->ended.cancelled());
        if (sent.index() == 1 || !std::get<0>(sent))
            break;  // the share ended, or the browser went away
        done += size;
        if (Clock::now() - last >= share_progress_interval && done < dto.size) {
            last = Clock::now();
            state->outbox->emit(control::event::ShareProgress{session_id, dto.id, dto.file_name, done, dto.size});
        }
    }
    if (!whole)
        co_await sink.fail(cut);
    logger()->info("Download of {} by {}: {} of {} bytes{}", dto.id, session_id, done, dto.size,
                   whole ? "" : ", cut off");
    state->outbox->emit(
        control::event::ShareDownloadDone{session_id, dto.id, dto.file_name, done, dto.size, whole});
}

void on_question(ServiceState& state, ShareSlot& slot, const std::shared_ptr<Share>& share,
                 server::DownloadRequest request) {
    {
        std::lock_guard lock(slot.mutex);
        if (slot.current != share)
            return;  // dropped unanswered: the browser is told the share is gone
        share->questions.insert_or_assign(request.session_id, std::move(request.responder));
    }
    state.outbox->emit(control::event::ShareRequest{request.session_id, request.address.text(),
                                                    std::move(request.user_agent)});
}

void on_content(const std::shared_ptr<ServiceState>& state, const std::shared_ptr<Share>& share,
                server::FileContentRequest request) {
    const auto file = share->files.find(request.file_id);
    if (file == share->files.end()) {
        request.responder.send(std::nullopt);
        return;
    }
    auto content = model::into_stream(model::FilePath{descriptor_path(*file->second.fd)}, share->tasks,
                                      state->executor, *state->file_pool);
    auto [sink, stream] = model::make_content_channel();
    if (!request.responder.send(model::FileContentSource{std::move(stream)}))
        return;
    share->tasks.spawn(state->executor, "download",
                       serve_download(state, share, std::move(request.session_id), file->second, std::move(content),
                                      std::move(sink)));
}

// What the server asks while the share runs.
asio::awaitable<void> share_loop(std::shared_ptr<ServiceState> state, std::shared_ptr<Share> share,
                                 std::shared_ptr<server::WebShareChannel> requests) {
    for (;;) {
        auto next = co_await (requests->async_receive(asio::as_tuple(asio::use_awaitable)) || share->ended.cancelled());
        if (next.index() == 1)
            co_return;
        auto [ec, request] = std::move(std::get<0>(next));
        if (ec)
            co_return;
        if (auto* question = std::get_if<server::DownloadRequest>(&request))
            on_question(*state, *state->share, share, std::move(*question));
        else if (auto* content = std::get_if<server::FileContentRequest>(&request))
            on_content(state, share, std::move(*content));
    }
}

asio::awaitable<void> open_share(std::shared_ptr<ServiceState> state, std::shared_ptr<Share> share,
                                 std::vector<std::string> paths, std::optional<std::string> pin) {
    auto job = [paths] { return open_files(paths); };
    auto opened = co_await state->file_pool->run(std::move(job));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!opened[i])
            continue;
        SharedFile file{std::move(opened[i]->fd), {}};
        file.dto.id = std::to_string(i);
        file.dto.file_name = offered_file_name(paths[i]);
        file.dto.size = opened[i]->size;
        file.dto.file_type = std::string(media_type(file.dto.file_name));
        share->files.emplace(file.dto.id, std::move(file));
    }
    auto& slot = *state->share;
    std::lock_guard lock(slot.mutex);
    if (slot.current != share)
        co_return;  // ended before it started: its "share_ended" is out
    if (share->files.empty()) {
        slot.current.reset();
        emit_failed(*state, no_valid_files_text);
        co_return;
    }
    auto requests = std::make_shared<server::WebShareChannel>(state->executor, share_request_capacity);
    auto offer = std::make_shared<server::DownloadOffer>();
    offer->pin = pin;
    offer->requests = requests;
    offer->file_pool = state->file_pool;
    control::event::ShareStarted started{{}, std::move(pin), state->port};
    for (const auto& [id, file] : share->files) {
        offer->files.emplace(id, file.dto);
        started.files.push_back({id, file.dto.file_name, file.dto.size, std::nullopt});
    }
    share->offer = offer;
    auto config = std::make_shared<server::WebShareConfig>(*slot.upload);
    config->mode = server::WebShareDownload{std::move(offer)};
    slot.web_share.replace(std::move(config));
    share->tasks.spawn(state->executor, "share loop", share_loop(state, share, std::move(requests)));
    logger()->info("Sharing {} file(s) with browsers", started.files.size());
    state->outbox->emit(std::move(started));
}

// Takes the share under way away from the slot, the upload page back; null when none ran.
std::shared_ptr<Share> take_share(ServiceState& state) {
    auto& slot = *state.share;
    std::lock_guard lock(slot.mutex);
    auto share = std::exchange(slot.current, nullptr);
    if (!share)
        return nullptr;
    slot.web_share.replace(slot.upload);
    share->ended.cancel();
    // Browsers still waiting are refused rather than left to the server's failure.
    for (auto& [id, responder] : share->questions)
        responder.send(false);
    share->questions.clear();
    return share;
}

asio::awaitable<void> finish_share(std::shared_ptr<ServiceState> state, std::shared_ptr<Share> share) {
    if (share)
        co_await share->tasks.join();
    logger()->info("Share ended");
    state->outbox->emit(control::event::ShareEnded{});
}

}  // namespace

void start_share(const std::shared_ptr<ServiceState>& state, std::vector<std::string> paths,
                 std::optional<std::string> pin) {
    // The system would read such a path only up to its first NUL: another file.
    for (const auto& path : paths)
        if (path.find('\0') != std::string::npos)
            return emit_failed(*state, path_has_nul_text);
    if (pin && pin->empty())
        return emit_failed(*state, empty_pin_text);
    auto share = std::make_shared<Share>();
    {
        std::lock_guard lock(state->share->mutex);
        if (state->share->current)
            return emit_failed(*state, share_running_text);
        state->share->current = share;
    }
    state->tasks.spawn(state->executor, "share", open_share(state, std::move(share), std::move(paths), std::move(pin)));
}

void answer_share(ServiceState& state, const std::string& session_id, bool allow) {
    std::optional<OneshotSender<bool>> responder;
    {
        std::lock_guard lock(state.share->mutex);
        if (!state.share->current)
            return;
        auto& questions = state.share->current->questions;
        const auto it = questions.find(session_id);
        if (it == questions.end())
            return;
        responder.emplace(std::move(it->second));
        questions.erase(it);
    }
    responder->send(allow);
}

void end_share(const std::shared_ptr<ServiceState>& state) {
    state->tasks.spawn(state->executor, "unshare", finish_share(state, take_share(*state)));
}

asio::awaitable<void> stop_share(std::shared_ptr<ServiceState> state) {
    auto share = take_share(*state);
    if (share)
        co_await finish_share(state, std::move(share));
}

}  // namespace tidewren::service
