#include "service/send.hpp"

#include "core/http/client/v2.hpp"
#include "core/log/log.hpp"
#include "core/model/transfer.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/util/interface.hpp"
#include "core/util/saturating.hpp"
#include "core/util/utf8.hpp"
#include "service/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tidewren::service {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace client = http::client;
using control::event::SendStatus;

namespace {

// How long a transfer that is over waits for the receiver to hear of it: a cancelled
// transfer before its upload stops anyway, a failed one before it ends.
constexpr auto cancel_notice_bound = std::chrono::seconds(2);

const auto& logger() {
    static const auto instance = log::get("tidewren::service::send");
    return instance;
}

// An address text without its "%scope" suffix.
std::string_view without_scope(std::string_view address) {
    return address.substr(0, address.find('%'));
}

// How a transfer ended.
struct Outcome {
    SendStatus status = SendStatus::sent;
    std::optional<std::string> error;
    std::optional<std::string> session_id;
    std::uint32_t files_sent = 0;
};

Outcome failed(std::string error) {
    return Outcome{SendStatus::error, std::move(error), std::nullopt, 0};
}

// The end of every transfer: the send state is emptied before "send_end" goes out, so a
// new "send" in answer to it is accepted.
void end_transfer(ServiceState& state, Outcome outcome) {
    {
        std::lock_guard lock(state.sending.mutex);
        state.sending.value.reset();
    }
    state.outbox->emit(control::event::SendEnd{std::move(outcome.session_id), outcome.status,
                                               std::move(outcome.error), outcome.files_sent});
}

// What prepare-upload's failure means for the transfer; `with_pin`: the offer gave a PIN.
Outcome prepare_failure(const client::ClientError& error, bool with_pin) {
    if (error.is<client::ClientError::Cancelled>())
        return Outcome{SendStatus::cancelled, std::nullopt, std::nullopt, 0};
    if (const auto* refused = error.get<client::ClientError::StatusCode>()) {
        switch (refused->error.status) {
        case 401: return failed(with_pin ? "the receiver refused the PIN" : "PIN protected receivers are not supported yet");
        case 403: return Outcome{SendStatus::declined, std::nullopt, std::nullopt, 0};
        case 409: return failed("busy with another transfer");
        case 429: return failed("too many requests");
        default: return failed(fmt::format("request failed with status {}", refused->error.status));
        }
    }
    return failed(error.text());
}

// Turns the chunks handed to the connection into "send_progress" events, at most one per
// progress_interval; none at the start or the end of a file.
class ProgressReporter {
public:
    ProgressReporter(std::shared_ptr<control::EventOutbox> outbox, std::string session_id, std::uint64_t completed,
                     std::uint64_t bytes_total, std::uint32_t files_done, std::uint32_t files_total)
        : outbox_(std::move(outbox)),
          session_id_(std::move(session_id)),
          completed_(completed),
          bytes_total_(bytes_total),
          files_done_(files_done),
          files_total_(files_total),
          last_event_(std::chrono::steady_clock::now()) {}

    void on_chunk(const model::Chunk& chunk) {
        file_bytes_ = util::saturating_add(file_bytes_, chunk.size());
        const auto now = std::chrono::steady_clock::now();
        if (now < last_event_ || now - last_event_ < progress_interval)
            return;
        last_event_ = std::chrono::steady_clock::now();
        outbox_->emit(control::event::SendProgress{session_id_, util::saturating_add(completed_, file_bytes_),
                                                   bytes_total_, files_done_, files_total_});
    }

private:
    std::shared_ptr<control::EventOutbox> outbox_;
    std::string session_id_;
    std::uint64_t completed_;
    std::uint64_t bytes_total_;
    std::uint32_t files_done_;
    std::uint32_t files_total_;
    std::chrono::steady_clock::time_point last_event_;
    std::uint64_t file_bytes_ = 0;
};

// Tells the receiver that the session is over; a receiver that does not answer holds
// this back for cancel_notice_bound at most.
asio::awaitable<void> notify_cancel(client::PeerClient peer_client, client::v2::CallTarget target,
                                    std::string session_id) {
    using namespace runtime;  // the race operator
    co_await (client::v2::cancel(std::move(peer_client), std::move(target), std::move(session_id)) ||
              sleep_for(cancel_notice_bound));
}

bool cancelled_by_receiver(ServiceState& state) {
    std::lock_guard lock(state.sending.mutex);
    return state.sending.value && state.sending.value->cancelled_by_receiver->load();
}

// Stops the uploads once the transfer is cancelled, but tells the receiver first (unless
// it cancelled itself): told after the upload broke off, it could take the broken upload
// of the last file for the end of the session. An unanswered cancel holds the stop back
// for cancel_notice_bound at most.
asio::awaitable<void> relay_cancel(std::shared_ptr<ServiceState> state, client::PeerClient peer_client,
                                   client::v2::CallTarget target, std::string session_id,
                                   runtime::CancellationToken cancel, runtime::CancellationToken over,
                                   runtime::CancellationToken stop) {
    using namespace runtime;  // the race operator
    auto first = co_await (cancel.cancelled() || over.cancelled());
    if (first.index() == 0 && !cancelled_by_receiver(*state))
        co_await notify_cancel(std::move(peer_client), std::move(target), std::move(session_id));
    stop.cancel();
}

// Ends the cancel relay when the uploads end, however they end.
struct TransferOver {
    runtime::CancellationToken token;
    ~TransferOver() { token.cancel(); }
};

// A text's content: the text, as one chunk.
asio::awaitable<void> give_text(model::ContentSink sink, std::string text) {
    model::Chunk chunk(std::move(text));
    const bool taken = co_await sink.send(std::move(chunk));
    if (taken)
        co_await sink.finish();
}

model::ContentStream content_of(ServiceState& state, const OfferedFile& file) {
    if (!file.text)
        return model::into_stream(model::FilePath{file.path}, state.tasks, state.executor, *state.file_pool);
    auto [sink, stream] = model::make_content_channel();
    state.tasks.spawn(state.executor, "text content", give_text(std::move(sink), *file.text));
    return std::move(stream);
}

asio::awaitable<Outcome> run_transfer(std::shared_ptr<ServiceState> state, discovery::StoreEntry peer,
                                      std::vector<std::string> paths, std::optional<std::vector<std::string>> names,
                                      std::optional<std::string> text, std::optional<std::string> pin,
                                      runtime::CancellationToken cancel) {
    // The files are looked at on the file pool, while the transfer holds the send slot.
    const auto sizes = co_await files::sizes_of(*state->file_pool, paths);
    auto offered = offer_files(paths, sizes, names);
    if (text)
        offered.push_back(offer_text(std::move(*text), std::to_string(paths.size())));
    if (offered.empty())
        co_return failed(util::Error(Errc::no_valid_files).message());
    logger()->info("Sending {} file(s) to {}", offered.size(), peer.record.alias);

    // Once the peer proved its fingerprint, only where it proved it (store.hpp).
    const auto endpoints = discovery::device_endpoints(peer);
    if (endpoints.empty())
        co_return failed("device has no reachable address");
    const auto& endpoint = endpoints.front();
    const client::v2::CallTarget target{endpoint.protocol, endpoint.address, endpoint.port};

    std::optional<std::string> expected;
    if (endpoint.protocol == model::ProtocolType::https)
        expected = peer.record.fingerprint;
    auto made = client::PeerClient::create(state->executor, state->identity, std::move(expected));
    if (!made)
        co_return failed(fmt::format("client setup failed: {}", made.error().message()));
    const auto peer_client = std::move(*made);

    model::PrepareUploadRequestDtoV2 request;
    request.info = state->registration;
    request.info.protocol = model::ProtocolType::https;
    request.info.download = false;
    for (const auto& file : offered)
        request.files.insert_or_assign(file.dto.id, file.dto);
    const bool with_pin = pin.has_value();
    auto prepared =
        co_await client::v2::prepare_upload(peer_client, target, std::move(request), std::move(pin), std::nullopt, cancel);
    if (!prepared)
        co_return prepare_failure(prepared.error(), with_pin);
    if (!*prepared)
        co_return Outcome{SendStatus::declined, std::nullopt, std::nullopt, 0};
    const auto session = std::move(**prepared);
    // A receiver's cancel comes from an address: a host name is known by what it resolves to.
    std::vector<std::string> addresses{endpoint.address};
    boost::system::error_code not_literal;
    asio::ip::make_address(std::string(without_scope(endpoint.address)), not_literal);
    if (not_literal) {
        auto resolved = co_await client::resolve_host(endpoint.address, endpoint.port);
        if (resolved)
            for (const auto& address : *resolved)
                addresses.push_back(util::address_text(address.address()));
    }
    {
        std::lock_guard lock(state->sending.mutex);
        if (state->sending.value) {
            state->sending.value->session_id = session.session_id;
            state->sending.value->target_addresses = std::move(addresses);
        }
    }

    const auto offered_file = [&](const std::string& id) -> const OfferedFile* {
        const auto it = std::find_if(offered.begin(), offered.end(), [&](const OfferedFile& f) { return f.dto.id == id; });
        return it == offered.end() ? nullptr : &*it;
    };
    const auto files_total = static_cast<std::uint32_t>(std::min<std::size_t>(session.files.size(), UINT32_MAX));
    std::uint64_t bytes_total = 0;
    // The accepted files in upload order: by offered name, byte-wise; ids not offered are
    // counted but have nothing to upload.
    std::vector<std::pair<const OfferedFile*, std::string>> uploads;
    for (const auto& [id, token] : session.files) {
        if (const auto* file = offered_file(id)) {
            bytes_total = util::saturating_add(bytes_total, file->dto.size);
            uploads.emplace_back(file, token);
        }
    }
    std::stable_sort(uploads.begin(), uploads.end(),
                     [](const auto& a, const auto& b) { return a.first->dto.file_name < b.first->dto.file_name; });

    runtime::CancellationToken stop_uploads;
    TransferOver over;
    state->tasks.spawn(state->executor, "cancel relay",
                       relay_cancel(state, peer_client, target, session.session_id, cancel, over.token, stop_uploads));

    Outcome outcome{SendStatus::sent, std::nullopt, session.session_id, 0};
    std::uint64_t completed = 0;
    for (const auto& [file, token] : uploads) {
        auto reporter = std::make_shared<ProgressReporter>(state->outbox, session.session_id, completed, bytes_total,
                                                           outcome.files_sent, files_total);
        client::ChunkObserver observe = [reporter](const model::Chunk& chunk) { reporter->on_chunk(chunk); };
        auto content = content_of(*state, *file);
        auto uploaded =
            co_await client::v2::upload(peer_client, target, session.session_id, file->dto.id, token, std::move(content),
                                        std::nullopt, stop_uploads, std::move(observe), state->upload_stall_limit);
        if (uploaded) {
            ++outcome.files_sent;
            completed = util::saturating_add(completed, file->dto.size);
            continue;
        }
        if (uploaded.error().is<client::ClientError::Cancelled>()) {
            // The receiver has been told (see relay_cancel).
            outcome.status = SendStatus::cancelled;
            co_return outcome;
        }
        co_await notify_cancel(peer_client, target, session.session_id);
        outcome.status = SendStatus::error;
        outcome.error = fmt::format("failed to upload {}: {}", file->dto.file_name, uploaded.error().text());
        co_return outcome;
    }
    co_return outcome;
}

}  // namespace

std::string_view media_type(std::string_view file_name) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Entry, 10> table{{
        {"md", "text/markdown"},
        {"txt", "text/plain"},
        {"pdf", "application/pdf"},
        {"epub", "application/epub+zip"},
        {"mobi", "application/x-mobipocket-ebook"},
        {"azw", "application/vnd.amazon.ebook"},
        {"azw3", "application/vnd.amazon.mobi8-ebook"},
        {"cbz", "application/vnd.comicbook+zip"},
        {"fb2", "application/x-fictionbook+xml"},
        {"fbz", "application/x-zip-compressed-fb2"},
    }};
    constexpr std::string_view fallback = "application/octet-stream";
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return fallback;
    std::string extension(file_name.substr(dot + 1));
    for (auto& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& entry : table)
        if (entry.extension == extension)
            return entry.type;
    return fallback;
}

std::string offered_file_name(std::string_view path) {
    // The last component, as a path library sees it: trailing separators and "." steps
    // do not count; ".." or the root leave no last component.
    std::string_view rest = path;
    for (;;) {
        while (rest.size() > 1 && rest.back() == '/')
            rest.remove_suffix(1);
        if (rest.size() >= 2 && rest.ends_with("/."))
            rest.remove_suffix(2);
        else
            break;
    }
    const auto slash = rest.rfind('/');
    const auto last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return util::to_valid_utf8(path);
    return util::to_valid_utf8(last);
}

std::vector<OfferedFile> offer_files(const std::vector<std::string>& paths,
                                     const std::vector<std::optional<std::uint64_t>>& sizes,
                                     const std::optional<std::vector<std::string>>& names) {
    std::vector<OfferedFile> out;
    for (std::size_t i = 0; i < paths.size() && i < sizes.size(); ++i) {
        if (!sizes[i])
            continue;
        OfferedFile file;
        file.path = paths[i];
        file.dto.id = std::to_string(i);
        file.dto.file_name = names && i < names->size() ? (*names)[i] : offered_file_name(paths[i]);
        file.dto.size = *sizes[i];
        file.dto.file_type = std::string(media_type(file.dto.file_name));
        out.push_back(std::move(file));
    }
    return out;
}

OfferedFile offer_text(std::string text, std::string id) {
    OfferedFile file;
    file.dto.id = std::move(id);
    file.dto.file_name = std::string(text_file_name);
    file.dto.size = text.size();
    file.dto.file_type = std::string(media_type(text_file_name));
    file.dto.preview = text;
    file.text = std::move(text);
    return file;
}

namespace {

// The transfer as a task of the service: its outcome, whatever it is, ends the transfer.
asio::awaitable<void> send_task(std::shared_ptr<ServiceState> state, discovery::StoreEntry peer,
                                std::vector<std::string> paths, std::optional<std::vector<std::string>> names,
                                std::optional<std::string> text, std::optional<std::string> pin,
                                runtime::CancellationToken cancel) {
    Outcome outcome;
    try {
        outcome = co_await run_transfer(state, std::move(peer), std::move(paths), std::move(names), std::move(text),
                                        std::move(pin), std::move(cancel));
    } catch (const std::exception& e) {
        logger()->error("The transfer failed: {}", e.what());
        outcome = failed("internal error");
    }
    end_transfer(*state, std::move(outcome));
}

}  // namespace

util::Result<void> start_send(const std::shared_ptr<ServiceState>& state, const std::string& fingerprint,
                              const std::vector<std::string>& paths,
                              const std::optional<std::vector<std::string>>& names, std::optional<std::string> text,
                              std::optional<std::string> pin) {
    {
        std::lock_guard lock(state->sending.mutex);
        if (state->sending.value)
            return Errc::transfer_in_progress;
    }
    if (names && names->size() != paths.size())
        return util::Error(Errc::names_mismatch, fmt::format("{} for {} paths", names->size(), paths.size()));
    // The system would read such a path only up to its first NUL: another file.
    for (const auto& path : paths)
        if (path.find('\0') != std::string::npos)
            return Errc::path_has_nul;
    if (text && text->empty())
        return Errc::text_empty;
    if (text && text->size() > max_text_bytes)
        return util::Error(Errc::text_too_long, fmt::format("{} bytes", max_text_bytes));
    auto peer = state->store->get_device(fingerprint);
    if (!peer)
        return Errc::device_gone;

    OutgoingTransfer transfer;
    const auto cancel = transfer.cancel;
    {
        std::lock_guard lock(state->sending.mutex);
        if (state->sending.value)
            return Errc::transfer_in_progress;
        state->sending.value = std::move(transfer);
    }
    state->tasks.spawn(state->executor, "send",
                       send_task(state, std::move(*peer), paths, names, std::move(text), std::move(pin), cancel));
    return {};
}

void cancel_send(ServiceState& state) {
    std::optional<runtime::CancellationToken> cancel;
    {
        std::lock_guard lock(state.sending.mutex);
        if (state.sending.value)
            cancel = state.sending.value->cancel;
    }
    if (cancel)
        cancel->cancel();
}

void peer_cancelled(ServiceState& state, const std::string& session_id, const http::server::ClientAddress& address) {
    const auto ip = util::address_text(address.ip);
    std::optional<runtime::CancellationToken> cancel;
    {
        std::lock_guard lock(state.sending.mutex);
        auto& transfer = state.sending.value;
        // A link-local target is called with its scope; the receiver sees the bare address.
        if (!transfer || transfer->session_id != session_id ||
            std::none_of(transfer->target_addresses.begin(), transfer->target_addresses.end(),
                         [&](const std::string& target) { return without_scope(target) == ip; }))
            return;
        transfer->cancelled_by_receiver->store(true);
        cancel = transfer->cancel;
    }
    cancel->cancel();
}

}  // namespace tidewren::service
