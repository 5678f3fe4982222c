#include "core/http/server/incoming.hpp"

#include <algorithm>

namespace tidewren::http::server::incoming {

bool under_way(FileState state) {
    return state == FileState::reserved || state == FileState::uploading || state == FileState::placing;
}

bool final(FileState state) { return state == FileState::done || state == FileState::failed; }

namespace {

File accepted_file(model::FileDto dto, std::string token) {
    File file;
    file.dto = std::move(dto);
    file.token = std::move(token);
    return file;
}

}  // namespace

Actions Machine::feed(Event event) {
    Actions out;
    std::visit([&](auto& e) { on(e, out); }, event);
    return out;
}

const Transfer* Machine::find(const std::string& id) const {
    const auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : &it->second;
}

const Transfer* Machine::current() const { return transfers_.empty() ? nullptr : &transfers_.begin()->second; }

Transfer* Machine::accepted(const std::string& id) {
    const auto it = transfers_.find(id);
    if (it == transfers_.end() || it->second.phase != Phase::accepted)
        return nullptr;
    return &it->second;
}

File* Machine::file_in(Transfer& transfer, const std::string& file_id, FileState state, std::uint8_t attempt) {
    const auto it = transfer.files.find(file_id);
    if (it == transfer.files.end() || it->second.state != state || (attempt != 0 && it->second.attempts != attempt))
        return nullptr;
    return &it->second;
}

void Machine::on(Offer& e, Actions& out) {
    // The server's side holds one transfer at a time; the service's side hears only of the
    // offers the server admitted, while it may still be finishing an earlier transfer.
    if (side_ == Side::server && !transfers_.empty()) {
        out.emplace_back(RefuseOffer{});
        return;
    }
    Transfer transfer;
    transfer.id = e.id;
    transfer.address = e.address;
    transfer.offered = std::move(e.files);
    transfers_.insert_or_assign(e.id, std::move(transfer));
    out.emplace_back(AskFrontEnd{e.id});
}

void Machine::on(Accept& e, Actions& out) {
    const auto it = transfers_.find(e.id);
    if (it == transfers_.end() || it->second.phase != Phase::pending)
        return;
    auto& transfer = it->second;
    transfer.phase = Phase::accepted;
    transfer.idle_since = e.now;
    if (side_ == Side::server) {
        for (auto& [id, file] : e.files)
            transfer.files.emplace(id, accepted_file(std::move(file.dto), std::move(file.token)));
        out.emplace_back(Started{e.id});
        return;
    }
    // A front end accepts every offered file: it cannot choose some.
    std::set<std::string> ids;
    for (const auto& [id, dto] : transfer.offered) {
        ids.insert(id);
        transfer.files.emplace(id, accepted_file(dto, {}));
    }
    out.emplace_back(AnswerOffer{e.id, std::move(ids)});
}

void Machine::on(Decline& e, Actions& out) {
    const auto it = transfers_.find(e.id);
    if (it == transfers_.end() || it->second.phase != Phase::pending)
        return;
    transfers_.erase(it);
    if (side_ == Side::service)
        out.emplace_back(AnswerOffer{e.id, std::nullopt});
}

void Machine::on(AnswerLost& e, Actions& out) {
    // The sender left between the offer and the accept: the accept never took effect.
    auto* transfer = accepted(e.id);
    if (transfer == nullptr || transfer->peer_ended)
        return;
    transfers_.erase(e.id);
    out.emplace_back(OfferClosed{e.id});
}

void Machine::on(RequestClosed& e, Actions& out) {
    const auto it = transfers_.find(e.id);
    if (it == transfers_.end())
        return;
    if (it->second.phase == Phase::pending) {
        transfers_.erase(it);
        if (side_ == Side::service)
            out.emplace_back(OfferClosed{e.id});
        return;
    }
    // Accepted already, and the request ended all the same (the sender cancelled or went
    // away between the accept and the session's start): the transfer ends, cancelled.
    if (side_ == Side::service) {
        PeerEnded ended{e.id, true};
        on(ended, out);
    }
}

void Machine::on(UploadBegins& e, Actions& out) {
    auto* transfer = accepted(e.id);
    if (transfer == nullptr)
        return;
    if (side_ == Side::server) {
        if (!(transfer->address == e.address))
            return;
        const auto it = transfer->files.find(e.file_id);
        if (it == transfer->files.end() || it->second.token != e.token)
            return;
        auto& file = it->second;
        if (file.state != FileState::waiting && file.state != FileState::retry)
            return;
        file.state = FileState::uploading;
        if (file.attempts < UINT8_MAX)
            ++file.attempts;
        out.emplace_back(UploadAdmitted{e.id, e.file_id, file.attempts});
        return;
    }
    // The server admitted it: a new attempt replaces whatever the file was doing, an
    // earlier attempt's end, should it come later, no longer decides anything.
    auto [it, added] = transfer->files.try_emplace(e.file_id, accepted_file(e.dto, {}));
    auto& file = it->second;
    if (!added)
        file.dto = std::move(e.dto);
    file.state = FileState::reserved;
    file.attempts = std::max<std::uint8_t>(e.attempt, 1);
    out.emplace_back(Reserve{e.id, e.file_id, file.attempts});
}

void Machine::on(Staged& e, Actions& out) {
    auto* transfer = accepted(e.id);
    if (transfer == nullptr)
        return;
    auto* file = file_in(*transfer, e.file_id, FileState::reserved, e.attempt);
    if (file == nullptr)
        return;
    if (e.error) {
        end_file(*transfer, e.file_id, *file, std::nullopt, std::move(*e.error), out);
        check_end(*transfer, out);
        return;
    }
    file->state = FileState::uploading;
}

void Machine::on(UploadEnds& e, Actions& out) {
    auto* transfer = accepted(e.id);
    if (transfer == nullptr)
        return;
    if (side_ == Side::server) {
        auto* file = file_in(*transfer, e.file_id, FileState::uploading);
        if (file != nullptr) {
            switch (e.outcome) {
            case FileOutcome::success: file->state = FileState::done; break;
            case FileOutcome::failure: file->state = FileState::failed; break;
            case FileOutcome::checksum_mismatch:
                file->state = file->attempts < max_checksum_attempts ? FileState::retry : FileState::failed;
                break;
            }
            if (final(file->state))
                ++transfer->final_files;
            // An upload ended: the transfer's idle time starts again.
            transfer->idle_since = e.now;
        }
        check_end(*transfer, out);
        return;
    }
    auto* file = file_in(*transfer, e.file_id, FileState::uploading, e.attempt);
    if (file == nullptr) {
        // An attempt the next one replaced: only its staged file is left to go.
        if (e.outcome != FileOutcome::success)
            out.emplace_back(Discard{e.id, e.file_id, e.attempt});
        return;
    }
    if (e.outcome == FileOutcome::success) {
        file->state = FileState::placing;
        out.emplace_back(Place{e.id, e.file_id});
        return;
    }
    out.emplace_back(Discard{e.id, e.file_id, e.attempt});
    if (e.outcome == FileOutcome::checksum_mismatch && file->attempts < max_checksum_attempts) {
        // Not the file's end: the sender may upload it again. Should the transfer end
        // first, it ends failed with this mismatch.
        file->state = FileState::retry;
        file->error = std::move(e.error);
        check_end(*transfer, out);
        return;
    }
    end_file(*transfer, e.file_id, *file, std::nullopt, std::move(e.error), out);
    check_end(*transfer, out);
}

void Machine::on(Placed& e, Actions& out) {
    auto* transfer = accepted(e.id);
    if (transfer == nullptr)
        return;
    auto* file = file_in(*transfer, e.file_id, FileState::placing);
    if (file == nullptr)
        return;
    // Received only when the sender is answered 200 for it: a placement the server no
    // longer waits for (it stopped) is one the sender never hears of.
    if (e.path && !e.answered)
        end_file(*transfer, e.file_id, *file, std::nullopt, std::move(e.error), out);
    else
        end_file(*transfer, e.file_id, *file, std::move(e.path), std::move(e.error), out);
    check_end(*transfer, out);
}

void Machine::on(PeerEnded& e, Actions& out) {
    auto* transfer = accepted(e.id);
    if (transfer == nullptr)
        return;
    transfer->peer_ended = true;
    transfer->cancelled = e.cancelled;
    check_end(*transfer, out);
}

void Machine::on(Cancel& e, Actions& out) {
    if (side_ != Side::server)
        return;
    auto* transfer = transfers_.empty() ? nullptr : &transfers_.begin()->second;
    if (transfer != nullptr && transfer->phase == Phase::pending && transfer->address == e.address &&
        (!e.id || *e.id == transfer->id)) {
        // The waiting prepare-upload answers, and its end clears the slot.
        out.emplace_back(CancelPending{transfer->id});
        return;
    }
    if (!e.id)
        return;
    if (transfer != nullptr && transfer->phase == Phase::accepted && transfer->id == *e.id &&
        transfer->address == e.address) {
        transfer->cancelled = true;
        end(*transfer, out);
        return;
    }
    out.emplace_back(NotOurs{*e.id});
}

void Machine::on(IdleTick& e, Actions& out) {
    auto* transfer = accepted(e.id);
    if (transfer == nullptr || side_ != Side::server)
        return;
    const bool uploading = std::any_of(transfer->files.begin(), transfer->files.end(),
                                       [](const auto& entry) { return under_way(entry.second.state); });
    // A running upload keeps the transfer however long it runs, bytes moving or not.
    if (uploading) {
        out.emplace_back(IdleWait{e.now + e.limit});
        return;
    }
    const auto deadline = transfer->idle_since + e.limit;
    if (deadline > e.now) {
        out.emplace_back(IdleWait{deadline});
        return;
    }
    transfer->cancelled = true;
    end(*transfer, out);
}

void Machine::end_file(Transfer& transfer, const std::string& file_id, File& file, std::optional<std::string> path,
                       std::string error, Actions& out) {
    if (path) {
        file.state = FileState::done;
        ++transfer.received;
        out.emplace_back(FileDone{transfer.id, file_id, std::move(path), std::nullopt});
    } else {
        file.state = FileState::failed;
        ++transfer.failed;
        out.emplace_back(FileDone{transfer.id, file_id, std::nullopt, std::move(error)});
    }
}

void Machine::check_end(Transfer& transfer, Actions& out) {
    if (side_ == Side::server) {
        if (transfer.final_files == transfer.files.size())
            end(transfer, out);
        return;
    }
    if (!transfer.peer_ended)
        return;
    if (std::any_of(transfer.files.begin(), transfer.files.end(),
                    [](const auto& entry) { return under_way(entry.second.state); }))
        return;
    // Every file is reported before the end: one still waiting for another upload after
    // a checksum mismatch ends now, failed with that mismatch.
    for (auto& [id, file] : transfer.files)
        if (file.state == FileState::retry)
            end_file(transfer, id, file, std::nullopt, file.error, out);
    end(transfer, out);
}

void Machine::end(Transfer& transfer, Actions& out) {
    const auto id = transfer.id;
    out.emplace_back(Ended{id, transfer.cancelled, transfer.received, transfer.failed});
    transfers_.erase(id);
}

}  // namespace tidewren::http::server::incoming
