// A real helper on one test host and peers that stop halfway on the other: a sender
// whose accepted session never sees an upload, a sender whose uploads fail their checksum,
// and receivers that stop answering or reading. Whatever the peer does, the helper's front
// end sees each transfer, and each of its files, end once, and can start the next one
// without a restart.

#include "core/http/client/mod.hpp"
#include "core/http/server/common/save.hpp"
#include "core/runtime/strand.hpp"
#include "core/http/client/v2.hpp"
#include "core/model/transfer.hpp"
#include "core/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/helper.hpp"
#include "support/test_hosts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tidewren::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace client = http::client;
using namespace std::chrono_literals;

constexpr std::uint16_t receiver_port = 53400;
constexpr std::string_view prepare_target = "/api/tidewren/v2/prepare-upload";
constexpr std::string_view upload_target = "/api/tidewren/v2/upload?";
constexpr std::string_view session_answer = R"({"sessionId":"s1","files":{"0":"t0"}})";

// A receiver on plain HTTP that answers prepare-upload as its script says and then never
// answers again. Records the target of every request that reaches it.
class ScriptedReceiver {
public:
    enum class Script {
        silent,                ///< reads every request, answers none
        cut_short,             ///< answers prepare-upload with a head and part of its body only
        accepts,               ///< accepts the offer, then reads every request and answers none
        accepts_then_freezes,  ///< accepts the offer, then reads nothing after an upload's head
        refuses_upload,        ///< accepts the offer, answers uploads 500 and nothing else
    };

    ScriptedReceiver(const TestHosts& hosts, std::size_t host, Script script) : script_(script) {
        hosts.run(host, [&] {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(receiver_port);
            ASSERT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
            ASSERT_EQ(0, ::listen(listener_, 8));
        });
        accepting_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptedReceiver() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            for (const int fd : connections_)
                ::shutdown(fd, SHUT_RDWR);
        }
        stop_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        accepting_.join();
        for (auto& thread : serving_)
            thread.join();
        for (const int fd : connections_)
            ::close(fd);
        ::close(listener_);
    }

    /// How many requests arrived whose target starts with `prefix`.
    std::size_t count(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(targets_.begin(), targets_.end(), [&](const std::string& target) {
            return target.starts_with(prefix);
        }));
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            if (stopped_) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            serving_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buffer;
        std::vector<char> block(64 * 1024);
        for (;;) {
            const auto n = ::recv(fd, block.data(), block.size(), 0);
            if (n <= 0)
                return;
            buffer.append(block.data(), static_cast<std::size_t>(n));
            // Request heads; what comes between them (bodies) is skipped.
            for (auto end = buffer.find("\r\n\r\n"); end != std::string::npos; end = buffer.find("\r\n\r\n")) {
                const auto start = buffer.rfind("POST /api/", end);
                const auto head = start == std::string::npos ? std::string() : buffer.substr(start, end - start);
                buffer.erase(0, end + 4);
                if (head.empty())
                    continue;
                const auto target = head.substr(5, head.find(' ', 5) - 5);
                {
                    std::lock_guard lock(mutex_);
                    targets_.push_back(target);
                }
                if (target.starts_with(prepare_target) && script_ != Script::silent)
                    answer_prepare(fd);
                if (target.starts_with(upload_target) && script_ == Script::refuses_upload)
                    send_text(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
                if (target.starts_with(upload_target) && script_ == Script::accepts_then_freezes) {
                    std::unique_lock lock(mutex_);
                    stop_.wait(lock, [this] { return stopped_; });
                    return;
                }
            }
            if (buffer.size() > (1u << 20))
                buffer.erase(0, buffer.size() - block.size());
        }
    }

    void answer_prepare(int fd) const {
        const auto body = script_ == Script::cut_short ? std::string(R"({"sessionId":"s1")") : std::string(session_answer);
        const auto length = script_ == Script::cut_short ? std::size_t{200} : body.size();
        send_text(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                  length, body));
    }

    static void send_text(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    const Script script_;
    int listener_ = -1;
    std::thread accepting_;
    mutable std::mutex mutex_;
    std::condition_variable stop_;
    bool stopped_ = false;
    std::vector<int> connections_;
    std::vector<std::thread> serving_;
    std::vector<std::string> targets_;
};

// The helper on host 0 and this test's own device on host 1: a runtime whose threads live
// there, so that the connections its client opens do too.
class StalledPeers : public ::testing::Test {
protected:
    TestHosts hosts{2};
    fs::path root = make_temp_dir("tw-stalled");
    TestCertificate certificate = make_valid_certificate();
    std::optional<runtime::Runtime> runtime;
    std::optional<client::PeerClient> peer;
    std::optional<Helper> helper;
    const client::v2::CallTarget desk{model::ProtocolType::https, "10.77.0.1", 53318};

    void SetUp() override {
        hosts.link(0, 1);
        hosts.run(1, [&] { runtime.emplace(); });
        identity::Identity identity;
        identity.certificate_pem = certificate.certificate_pem;
        identity.private_key_pem = certificate.private_key_pem;
        identity.fingerprint = certificate.fingerprint;
        auto made = client::PeerClient::create(runtime->executor(), identity, std::nullopt);
        ASSERT_TRUE(made) << made.error();
        peer.emplace(std::move(*made));
        fs::create_directories(root / "out");
    }
    void TearDown() override {
        helper.reset();
        peer.reset();
        runtime.reset();
        fs::remove_all(root);
    }

    // Starts the helper, with the bound `variable` names shortened to `seconds` if given.
    void start_helper(const char* variable = nullptr, const char* seconds = nullptr) {
        if (variable)
            ::setenv(variable, seconds, 1);
        helper.emplace(TIDEWREN_HELPER, hosts, 0, "Desk", root / "desk");
        if (variable)
            ::unsetenv(variable);
        ASSERT_TRUE(helper->started());
    }

    // Runs a call of this device's client to its end; nothing when it hangs.
    template <class T>
    std::optional<T> finish(asio::awaitable<T> call) {
        auto done = std::make_shared<std::promise<T>>();
        auto future = done->get_future();
        asio::co_spawn(tidewren::runtime::task_strand(runtime->executor()), std::move(call), [done](std::exception_ptr, T value) {
            done->set_value(std::move(value));
        });
        if (future.wait_for(60s) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    model::RegisterDtoV2 registration(std::string alias, model::ProtocolType protocol) const {
        return model::RegisterDtoV2{std::move(alias), "2.2", "Test", model::DeviceType::desktop, certificate.fingerprint,
                                    receiver_port, protocol, false};
    }

    // Asks the helper to take `content` as file "0", with its `sha256` if given; the front
    // end's answer comes later.
    std::future<std::optional<client::ClientResult<std::optional<model::PrepareUploadResponseDtoV2>>>> offer(
        const std::string& content, std::optional<std::string> sha256 = std::nullopt) {
        model::PrepareUploadRequestDtoV2 request;
        request.info = registration("Phone", model::ProtocolType::https);
        request.files["0"] = model::FileDto{"0", "note.txt", content.size(), "text/plain", std::move(sha256), {}, {}};
        return std::async(std::launch::async, [this, request] {
            return finish(client::v2::prepare_upload(*peer, desk, request, std::nullopt, std::nullopt, {}));
        });
    }

    // Uploads `content` as file "0" of `session` with `token`.
    std::optional<client::ClientResult<void>> upload(const std::string& session, const std::string& token,
                                                     std::string content) {
        auto [sink, stream] = model::make_content_channel();
        auto feed = [](model::ContentSink sink, std::string content) -> asio::awaitable<void> {
            co_await sink.send(model::Chunk(std::move(content)));
            co_await sink.finish();
        };
        asio::co_spawn(tidewren::runtime::task_strand(runtime->executor()), feed(std::move(sink), std::move(content)), asio::detached);
        return finish(client::v2::upload(*peer, desk, session, "0", token, std::move(stream), std::nullopt, {}));
    }

    // A file of more than the connection's buffers hold: a receiver that stops reading
    // stops its upload.
    fs::path big_file() const {
        const auto path = root / "out" / "big.bin";
        write_random_file(path, 32ull << 20, 4);
        return path;
    }

    // Makes the helper list this device as a receiver on plain HTTP; its fingerprint.
    std::string register_as_receiver() {
        auto registered = finish(client::v2::register_device(*peer, desk, registration("Quiet", model::ProtocolType::http)));
        EXPECT_TRUE(registered && *registered);
        return helper->wait_for_peer("Quiet").value_or("<not listed>");
    }
};

TEST_F(StalledPeers, AnAcceptedSenderThatVanishesGivesUpItsSessionAfterTheIdleLimit) {
    start_helper("TIDEWREN_SESSION_IDLE_SECONDS", "1");
    auto first = offer("lost");
    auto request = helper->next("receive_request");
    ASSERT_TRUE(request);
    helper->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    auto accepted = first.get();
    ASSERT_TRUE(accepted && *accepted && **accepted) << "no session";
    const auto session = ***accepted;

    // The sender sends nothing more: the session ends as if it had cancelled.
    auto end = helper->next("receive_end");
    ASSERT_TRUE(end);
    EXPECT_EQ(R"({"type":"receive_end","sessionId":")" + session.session_id +
                  R"(","reason":"cancelled","received":0,"failed":0})",
              end->line);
    // Its upload, should it come after all, is refused like one of an unknown session.
    auto late = upload(session.session_id, session.files.at("0"), "lost");
    ASSERT_TRUE(late && !*late);
    EXPECT_EQ(R"(403;Some("Invalid token or IP address"))", late->error().text());

    // The next offer reaches the front end instead of meeting 409, and gets its session.
    auto second = offer("found");
    request = helper->next("receive_request");
    ASSERT_TRUE(request);
    helper->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    accepted = second.get();
    ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().text() : "hung");
    ASSERT_TRUE(**accepted);
    EXPECT_EQ(request->text("sessionId"), (**accepted)->session_id);
}

std::string sha256_of(std::string_view content) {
    http::server::common::Sha256 digest;
    digest.update(std::as_bytes(std::span(content.data(), content.size())));
    return digest.hex();
}

TEST_F(StalledPeers, AFileWhoseUploadsFailTheirChecksumEndsOnceWithItsLastOutcome) {
    start_helper();
    const std::string right = "the right content";
    const std::string wrong = "the wrong content";
    struct Case {
        std::string name;
        /// What the sender uploads, one upload after the other.
        std::vector<std::string> uploads;
        /// It cancels its session after them.
        bool cancels;
        std::string reason;
        std::uint64_t received;
        /// The file's error; empty when it was received.
        std::string error;
    };
    const std::vector<Case> cases{
        {"right after a mismatch", {wrong, right}, false, "finished", 1, ""},
        {"right after two mismatches", {wrong, wrong, right}, false, "finished", 1, ""},
        {"three mismatches", {wrong, wrong, wrong}, false, "finished", 0, "Checksum mismatch"},
        // Pending again after its mismatch: the session's end ends it.
        {"a mismatch, then the sender cancels", {wrong}, true, "cancelled", 0, "Checksum mismatch"},
        {"a mismatch, then a short upload", {wrong, "short"}, false, "finished", 0, "Expected 17 bytes, received 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offered = offer(right, sha256_of(right));
        auto request = helper->next("receive_request");
        ASSERT_TRUE(request);
        helper->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
        auto accepted = offered.get();
        ASSERT_TRUE(accepted && *accepted && **accepted) << "no session";
        const auto session = ***accepted;
        for (const auto& content : c.uploads) {
            auto uploaded = upload(session.session_id, session.files.at("0"), content);
            ASSERT_TRUE(uploaded);
            EXPECT_EQ(content == right, static_cast<bool>(*uploaded)) << (*uploaded ? "" : uploaded->error().text());
        }
        if (c.cancels) {
            auto cancelled = finish(client::v2::cancel(*peer, desk, session.session_id));
            ASSERT_TRUE(cancelled && *cancelled);
        }

        auto end = helper->next("receive_end");
        ASSERT_TRUE(end);
        const auto failed = c.received == 1 ? 0 : 1;
        EXPECT_EQ(fmt::format(R"({{"type":"receive_end","sessionId":"{}","reason":"{}","received":{},"failed":{}}})",
                              session.session_id, c.reason, c.received, failed),
                  end->line);
        // The file's one end came before the session's.
        std::vector<Event> done;
        for (const auto& event : helper->seen())
            if (event.type() == "receive_file_done" && event.text("sessionId") == session.session_id)
                done.push_back(event);
        ASSERT_EQ(1u, done.size()) << done.back().line;
        if (c.error.empty()) {
            EXPECT_TRUE(done[0].at("error").is_null()) << done[0].line;
            EXPECT_EQ(right, test::read_file(done[0].text("path")));
        } else {
            EXPECT_EQ(c.error, done[0].text("error")) << done[0].line;
            EXPECT_TRUE(done[0].at("path").is_null()) << done[0].line;
        }
    }
}

// Sends `path` to `fingerprint`, waits until the receiver has seen the head of request
// number `reached` of `target`, cancels, and returns the "send_end" that follows.
std::optional<Event> send_and_cancel(Helper& helper, const ScriptedReceiver& receiver, const std::string& fingerprint,
                                     const fs::path& path, std::string_view target, std::size_t reached) {
    helper.command(send_line(fingerprint, {path}));
    if (!eventually([&] { return receiver.count(target) >= reached; }, 20s))
        return std::nullopt;
    helper.command(R"({"cmd":"cancel_send"})");
    return helper.next("send_end", 30s);
}

TEST_F(StalledPeers, CancellingASendToAReceiverThatStopsAnsweringEndsIt) {
    start_helper();
    const auto fingerprint = register_as_receiver();
    const auto file = big_file();
    struct Case {
        ScriptedReceiver::Script script;
        std::string_view cancelled_during;
        std::string end;
    };
    const std::vector<Case> cases{
        {ScriptedReceiver::Script::silent, prepare_target,
         R"({"type":"send_end","sessionId":null,"status":"cancelled","error":null,"filesSent":0})"},
        {ScriptedReceiver::Script::cut_short, prepare_target,
         R"({"type":"send_end","sessionId":null,"status":"cancelled","error":null,"filesSent":0})"},
        {ScriptedReceiver::Script::accepts, upload_target,
         R"({"type":"send_end","sessionId":"s1","status":"cancelled","error":null,"filesSent":0})"},
        {ScriptedReceiver::Script::accepts_then_freezes, upload_target,
         R"({"type":"send_end","sessionId":"s1","status":"cancelled","error":null,"filesSent":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.script));
        const ScriptedReceiver receiver(hosts, 1, c.script);
        auto end = send_and_cancel(*helper, receiver, fingerprint, file, c.cancelled_during, 1);
        ASSERT_TRUE(end) << "no send_end";
        EXPECT_EQ(c.end, end->line);
        // A receiver with a session is told of the cancel, whether it answers or not; one
        // still deciding is not.
        if (c.cancelled_during == upload_target) {
            EXPECT_TRUE(eventually([&] { return receiver.count("/api/tidewren/v2/cancel?") == 1; }, 20s));
        } else {
            EXPECT_EQ(0u, receiver.count("/api/tidewren/v2/cancel?"));
        }
        // The next send is taken, and goes out.
        end = send_and_cancel(*helper, receiver, fingerprint, file, prepare_target, 2);
        ASSERT_TRUE(end) << "no second send_end";
        EXPECT_EQ("cancelled", end->text("status")) << end->line;
    }
}

TEST_F(StalledPeers, AFailedUploadEndsTheTransferThoughTheReceiverNeverAnswersItsCancel) {
    start_helper("TIDEWREN_UPLOAD_STALL_SECONDS", "1");
    const auto fingerprint = register_as_receiver();
    const auto small = root / "out" / "note.txt";
    std::ofstream(small) << "note";
    struct Case {
        ScriptedReceiver::Script script;
        fs::path file;
        std::string error;
    };
    const std::vector<Case> cases{
        {ScriptedReceiver::Script::refuses_upload, small, "failed to upload note.txt: 500;None"},
        // Stops reading: the upload stalls.
        {ScriptedReceiver::Script::accepts_then_freezes, big_file(),
         "failed to upload big.bin: sending the request failed: Connection timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.script));
        const ScriptedReceiver receiver(hosts, 1, c.script);
        // Twice: the first transfer is over, so the next is taken and meets the same end.
        for (std::size_t sent = 1; sent <= 2; ++sent) {
            helper->command(send_line(fingerprint, {c.file}));
            auto end = helper->next("send_end");
            ASSERT_TRUE(end) << "no send_end";
            EXPECT_EQ(R"({"type":"send_end","sessionId":"s1","status":"error","error":")" + c.error +
                          R"(","filesSent":0})",
                      end->line);
            // The receiver is told, on a connection of its own, though it never answers.
            EXPECT_TRUE(eventually([&] { return receiver.count("/api/tidewren/v2/cancel?sessionId=s1") == sent; }, 20s));
        }
        EXPECT_EQ(2u, receiver.count(prepare_target));
    }
}

}  // namespace
}  // namespace tidewren::test
