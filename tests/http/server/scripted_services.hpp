#pragma once
// Services that answer the server as a test scripts them: the web share's download
// questions and file content, and the receiving side's transfer and file requests. Each
// runs as a task on the server's runtime and records what it saw; the records may be
// read from any thread.

#include "core/http/server/app_state.hpp"
#include "core/http/server/events.hpp"
#include "core/model/transfer.hpp"
#include "support/staged_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::http::server::scripted {

/// How a download request is answered.
enum class Decision { allow, refuse, drop, hold };

/// A download request as the service saw it.
struct Question {
    std::string session_id;
    ClientAddress address;
    std::optional<std::string> user_agent;
};

/// Answers the web share channel: download requests by `decision`, content requests
/// from memory (sent in small chunks) or from a path; any other file has no source.
class WebShareService {
public:
    std::atomic<Decision> decision{Decision::allow};

    /// Serves `bytes` for `file_id` as a stream of chunks. Set before the requests come.
    void stream(const std::string& file_id, std::string bytes) {
        std::lock_guard lock(mutex_);
        streamed_[file_id] = std::move(bytes);
    }
    /// Serves `file_id` from `path`. Set before the requests come.
    void serve_path(const std::string& file_id, std::filesystem::path path) {
        std::lock_guard lock(mutex_);
        paths_[file_id] = std::move(path);
    }

    /// "download {session id}" and "content {session id} {file id} {file name}" in order.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<Question> questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    /// Answers the held requests with `answer`, or drops them unanswered.
    void release(std::optional<bool> answer) {
        std::vector<runtime::OneshotSender<bool>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& responder : held)
            if (answer)
                responder.send(*answer);
    }

    boost::asio::awaitable<void> run(std::shared_ptr<WebShareChannel> requests) {
        namespace asio = boost::asio;
        for (;;) {
            auto [ec, request] = co_await requests->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            if (auto* question = std::get_if<DownloadRequest>(&request)) {
                answer(*question);
                continue;
            }
            auto& content = std::get<FileContentRequest>(request);
            auto executor = co_await asio::this_coro::executor;
            std::optional<model::FileContentSource> source;
            std::optional<std::string> bytes;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back("content " + content.session_id + " " + content.file_id + " " +
                                content.file.file_name);
                if (auto it = streamed_.find(content.file_id); it != streamed_.end())
                    bytes = it->second;
                else if (auto path = paths_.find(content.file_id); path != paths_.end())
                    source = model::FilePath{path->second.string()};
            }
            if (bytes) {
                auto [sink, stream] = model::make_content_channel();
                source = std::move(stream);
                asio::co_spawn(executor, feed(std::move(sink), std::move(*bytes)), asio::detached);
            }
            content.responder.send(std::move(source));
        }
    }

private:
    void answer(DownloadRequest& question) {
        std::lock_guard lock(mutex_);
        seen_.push_back("download " + question.session_id);
        questions_.push_back(Question{question.session_id, question.address, question.user_agent});
        switch (decision.load()) {
        case Decision::allow: question.responder.send(true); break;
        case Decision::refuse: question.responder.send(false); break;
        case Decision::drop: question.responder = {}; break;
        case Decision::hold: held_.push_back(std::move(question.responder)); break;
        }
    }

    static boost::asio::awaitable<void> feed(model::ContentSink sink, std::string bytes) {
        constexpr std::size_t piece = 4096;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            if (!co_await sink.send(model::Chunk(bytes.substr(at, piece))))
                co_return;
        co_await sink.finish();
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> streamed_;
    std::map<std::string, std::filesystem::path> paths_;
    std::vector<std::string> seen_;
    std::vector<Question> questions_;
    std::vector<runtime::OneshotSender<bool>> held_;
};

/// Answers the server-event channel: every transfer request accepts all offered files
/// (or declines, with `accept` false); every file goes to `dir` under its own name.
class ReceiveService {
public:
    std::atomic<bool> accept{true};
    std::filesystem::path dir;

    /// The `info` of every transfer request, in order.
    std::vector<model::RegisterDtoV2> senders() const {
        std::lock_guard lock(mutex_);
        return senders_;
    }
    /// "transfer {n files}", "file {name}", "ended", "closed" in order.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    boost::asio::awaitable<void> run(std::shared_ptr<ServerEventChannel> events) {
        namespace asio = boost::asio;
        for (;;) {
            auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            std::lock_guard lock(mutex_);
            if (auto* transfer = std::get_if<TransferRequest>(&event)) {
                seen_.push_back("transfer " + std::to_string(transfer->files.size()));
                senders_.push_back(transfer->info);
                AcceptedFiles accepted;
                if (accept) {
                    accepted.emplace();
                    for (const auto& [id, file] : transfer->files)
                        accepted->insert(id);
                }
                transfer->responder.send(std::move(accepted));
            } else if (auto* file = std::get_if<FileRequest>(&event)) {
                seen_.push_back("file " + file->file.file_name);
                // The result is not looked at: the upload's own answer tells the outcome.
                file->responder.send(
                    test::staged_target(co_await boost::asio::this_coro::executor, dir / file->file.file_name));
            } else if (std::holds_alternative<SessionEnded>(event)) {
                seen_.push_back("ended");
            } else if (std::holds_alternative<RequestClosed>(event)) {
                seen_.push_back("closed");
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<model::RegisterDtoV2> senders_;
    std::vector<std::string> seen_;
};

}  // namespace tidewren::http::server::scripted
