// The receiving side of the service in process: the event loop fed with server events,
// the controller's answers, and where received files end up.

#include "service/devices.hpp"
#include "service/files.hpp"
#include "service/receive.hpp"
#include "service/send.hpp"

#include "core/http/server/errors.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/strand.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>
#include <future>
#include <thread>

namespace tidewren::service {
namespace {

namespace asio = boost::asio;
namespace server = http::server;
namespace fs = std::filesystem;
using test::read_file;
using namespace std::chrono_literals;

// Most tests here run the service's event loop on a runtime while the test thread plays both the
// peer and the controller. An offer goes into the event channel, the loop emits a JSON line to the
// outbox, and accept or decline then settles the request through its oneshot responder. File
// requests follow the same path and return a staging path with a sender for the writer's result.
// Since feeding only queues an event, a test reads the request's line before it answers, so that
// the loop already knows the session. The remaining tests call the naming, offering and cancelling
// functions directly, with no loop.
void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Writes `content` as the server does: through the descriptor the service gave.
void write_target(const server::TargetPath& target, const std::string& content) {
    ASSERT_TRUE(target.file);
    ASSERT_EQ(static_cast<ssize_t>(content.size()), ::write(target.file->get(), content.data(), content.size()));
}

// Both slash and backslash separate pieces, and empty pieces, "." and ".." are passed over from
// the end. The path is not resolved: "a/./.." gives "a", the last piece that can be a name. With
// no such piece left, the name is received.bin.
TEST(ReceivedFileName, LastUsablePieceMadeSafe) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"photo.jpg", "photo.jpg"},
        {"../../etc/passwd", "passwd"},
        {"dir\\sub\\report.pdf", "report.pdf"},
        {"a/b/", "b"},
        {"a/./..", "a"},
        {"..", "received.bin"},
        {"/", "received.bin"},
        {"", "received.bin"},
    };
    for (const auto& [offered, stored] : cases)
        EXPECT_EQ(stored, received_file_name(offered)) << offered;
}

// What follows the last dot decides, whatever its case, so archive.tar.gz is looked up as gz. A
// leading dot starts a name and not an extension, which is why .md gets the general type although
// notes.md is markdown.
TEST(MediaType, FromTheExtension) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a.txt", "text/plain"},          {"BOOK.EPUB", "application/epub+zip"},
        {"notes.md", "text/markdown"},    {"archive.tar.gz", "application/octet-stream"},
        {".md", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
        {"x.azw3", "application/vnd.amazon.mobi8-ebook"}, {"comic.CBZ", "application/vnd.comicbook+zip"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(type, media_type(name)) << name;
}

TEST(OfferFiles, IdsFromPositionsNamesFromLastComponents) {
    const auto dir = test::make_temp_dir("tw-offer");
    write_file(dir / "a.txt", "hello");
    write_file(dir / "b.md", "# b");
    fs::create_directory(dir / "sub");
    const std::vector<std::string> paths{(dir / "missing").string(), (dir / "a.txt").string(), (dir / "sub/").string(),
                                         (dir / "b.md").string()};
    const auto offered = offer_files(paths, files::sizes_of(paths));
    // Neither the missing path nor the folder is offered; the others keep their positions.
    ASSERT_EQ(2u, offered.size());
    EXPECT_EQ("1", offered[0].dto.id);
    EXPECT_EQ("a.txt", offered[0].dto.file_name);
    EXPECT_EQ(5u, offered[0].dto.size);
    EXPECT_EQ("text/plain", offered[0].dto.file_type);
    EXPECT_EQ("3", offered[1].dto.id);
    EXPECT_EQ("b.md", offered[1].dto.file_name);
    EXPECT_EQ("text/markdown", offered[1].dto.file_type);
    EXPECT_EQ("/", offered_file_name("/"));
    EXPECT_EQ("..", offered_file_name(".."));
    EXPECT_EQ("b\xEF\xBF\xBD", offered_file_name("/a/b\xff"));
    fs::remove_all(dir);
}

// A front end that names what it offers (a folder's files, say) gives one name per path.
TEST(OfferFiles, UnderTheNamesGivenOnePerPath) {
    const auto dir = test::make_temp_dir("tw-offer");
    write_file(dir / "a.txt", "hello");
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "b.md", "# b");
    const std::vector<std::string> paths{(dir / "a.txt").string(), (dir / "missing").string(),
                                         (dir / "sub" / "b.md").string()};
    const std::vector<std::string> names{"album/a.txt", "album/missing", "album/sub/b.md"};
    const auto offered = offer_files(paths, files::sizes_of(paths), names);
    ASSERT_EQ(2u, offered.size());
    EXPECT_EQ("0", offered[0].dto.id);
    EXPECT_EQ("album/a.txt", offered[0].dto.file_name);
    EXPECT_EQ("text/plain", offered[0].dto.file_type);
    EXPECT_EQ("2", offered[1].dto.id);
    EXPECT_EQ("album/sub/b.md", offered[1].dto.file_name);
    EXPECT_EQ("text/markdown", offered[1].dto.file_type);

    const auto state = std::make_shared<ServiceState>();
    for (const auto& wrong : {std::vector<std::string>{"one"}, std::vector<std::string>{}}) {
        const auto started = start_send(state, "AB", paths, wrong);
        ASSERT_FALSE(started);
        EXPECT_EQ(fmt::format("names must have one entry per path: {} for 3 paths", wrong.size()),
                  started.error().message());
    }
    fs::remove_all(dir);
}

// A service state with an outbox to read and the event loop running on it.
class EventLoop : public ::testing::Test {
protected:
    runtime::Runtime rt;
    fs::path dir = test::make_temp_dir("tw-service");
    fs::path downloads = dir / "downloads";
    std::shared_ptr<ServiceState> state = make_state();
    std::shared_ptr<server::ServerEventChannel> events =
        std::make_shared<server::ServerEventChannel>(rt.executor(), server::server_event_capacity);

    std::shared_ptr<ServiceState> make_state() {
        auto s = std::make_shared<ServiceState>();
        s->executor = rt.executor();
        s->file_pool = &rt.file_pool();
        s->outbox = std::make_shared<control::EventOutbox>();
        s->identity.fingerprint = "OWN";
        fs::create_directories(downloads);
        s->inbox = std::make_shared<files::Inbox>(files::open_directory(downloads).value());
        return s;
    }
    void SetUp() override { asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), event_loop(state, events), asio::detached); }
    void TearDown() override {
        events->close();
        // The service may still be removing a staged file a test let go of: the directory
        // goes once nothing in it moves any more.
        std::error_code removed;
        for (int i = 0; i < 100; ++i) {
            fs::remove_all(dir, removed);
            if (!removed)
                break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(removed) << removed.message();
    }

    // try_send returns false when the channel is full or closed, and a lost event would otherwise
    // show up only as a missing line later. Success means queued, not handled.
    void feed(server::ServerEvent event) { ASSERT_TRUE(events->try_send(boost::system::error_code(), std::move(event))); }

    // The next line the service emitted, waiting a little for it.
    std::string next_line() {
        // 500 rounds of 10 ms give a line about five seconds to appear. The text returned after
        // that is no JSON, so it cannot match an expected event.
        for (int i = 0; i < 500; ++i) {
            if (auto line = state->outbox->pop())
                return *line;
            std::this_thread::sleep_for(10ms);
        }
        return "<none>";
    }

    template <class T>
    std::optional<T> wait_for(runtime::OneshotReceiver<T>& receiver) {
        // The promise carries the value from a coroutine on the runtime to the blocking test
        // thread, which cannot co_await itself.
        std::promise<std::optional<T>> got;
        auto future = got.get_future();
        auto task = [&]() -> asio::awaitable<void> { got.set_value(co_await receiver.receive()); };
        asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), task, asio::detached);
        // An empty result stands both for a sender dropped without a value and for five seconds
        // without an answer.
        if (future.wait_for(5s) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    // Offers files as a peer would and returns what the controller's answer delivers.
    runtime::OneshotReceiver<server::AcceptedFiles> offer(const std::string& session_id,
                                                          std::map<std::string, model::FileDto> files) {
        // The responder travels with the request to the loop; the answer stays with the test. What
        // the controller decides arrives there.
        auto [responder, answer] = runtime::oneshot<server::AcceptedFiles>();
        server::TransferRequest request{std::move(responder), std::nullopt, session_id,
                                        server::ClientAddress{asio::ip::make_address("fe80::1%1"), 1u},
                                        std::move(files), model::RegisterDtoV2{}};
        request.info.alias = "Phone";
        feed(std::move(request));
        // The move has to be spelled out, because a structured binding is not moved implicitly on
        // return.
        return std::move(answer);
    }

    // Starts a file's upload and returns where the service wants it.
    std::optional<server::FileDestination> start_file(const std::string& session_id, const std::string& id,
                                                      const std::string& name, std::uint8_t attempt = 1) {
        auto [responder, destination] = runtime::oneshot<server::FileDestination>();
        model::FileDto file;
        file.id = id;
        file.file_name = name;
        feed(server::FileRequest{std::move(responder), session_id, id, file, attempt});
        return wait_for(destination);
    }
};

model::FileDto dto(const std::string& id, const std::string& name, std::uint64_t size) {
    model::FileDto file;
    file.id = id;
    file.file_name = name;
    file.size = size;
    return file;
}

TEST_F(EventLoop, AcceptedSessionStoresEachFileOnceAndEndsAfterTheLastReport) {
    write_file(downloads / "photo.jpg", "older");
    auto answer = offer("S1", {{"a", dto("a", "photo.jpg", 3)}, {"b", dto("b", "photo.jpg", 18446744073709551615u)}});
    EXPECT_EQ(R"({"type":"receive_request","sessionId":"S1","sender":{"alias":"Phone","deviceModel":null,"ip":"fe80::1",)"
              R"("fingerprint":null,"trusted":false},"files":[{"id":"a","fileName":"photo.jpg","size":3,"preview":null},)"
              R"({"id":"b","fileName":"photo.jpg","size":18446744073709551615,"preview":null}],)"
              R"("totalSize":18446744073709551615})",
              next_line());
    accept(*state, "S1");
    EXPECT_EQ((server::AcceptedFiles{std::set<std::string>{"a", "b"}}), wait_for(answer).value_or(std::nullopt));

    // Two uploads of one name get two staging files.
    auto first = start_file("S1", "a", "photo.jpg");
    auto second = start_file("S1", "b", "../photo.jpg");
    ASSERT_TRUE(first && second);
    auto& a = std::get<server::TargetPath>(*first);
    auto& b = std::get<server::TargetPath>(*second);
    EXPECT_EQ(state->inbox->path() / "photo.jpg", a.path);
    EXPECT_EQ(state->inbox->path() / "photo (2).jpg", b.path);

    feed(server::SessionEnded{"S1", false});
    write_target(a, "new");
    a.result.send(server::FileResult());
    // The server may answer the sender: the file is in its place.
    const auto placed = wait_for(a.placed);
    ASSERT_TRUE(placed);
    EXPECT_TRUE(*placed) << placed->error();
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":"S1","fileName":"photo.jpg","path":")" +
                  (downloads / "photo (2).jpg").string() + R"(","error":null})",
              next_line());
    // The writer's failure reaches the front end as its text.
    b.result.send(server::FileResult(util::Error(server::Errc::content_too_short, "5 3")));
    EXPECT_EQ(
        R"({"type":"receive_file_done","sessionId":"S1","fileName":"photo.jpg","path":null,"error":"Expected 5 bytes, received 3"})",
        next_line());
    EXPECT_EQ(R"({"type":"receive_end","sessionId":"S1","reason":"finished","received":1,"failed":1})", next_line());
    EXPECT_EQ("older", read_file(downloads / "photo.jpg"));
    EXPECT_EQ("new", read_file(downloads / "photo (2).jpg"));
    EXPECT_FALSE(fs::exists(state->inbox->path()));  // emptied, then removed
}

// The server's writer may place a file written whole itself, from its last pool job
// (TargetPath::place): the service then takes that placement as its own, answers the
// server and reports the file without a pool job of its own, and a placement that failed
// there fails the file as one of its own would.
TEST_F(EventLoop, APlacementTheWriterRanIsTakenAsTheServicesOwn) {
    auto answer = offer("S2", {{"a", dto("a", "a.txt", 3)}, {"b", dto("b", "b.txt", 3)}});
    next_line();
    accept(*state, "S2");
    wait_for(answer);

    auto first = start_file("S2", "a", "a.txt");
    auto second = start_file("S2", "b", "b.txt");
    ASSERT_TRUE(first && second);
    auto& a = std::get<server::TargetPath>(*first);
    auto& b = std::get<server::TargetPath>(*second);
    ASSERT_TRUE(a.place && b.place);
    write_target(a, "new");
    server::FileResult answered;
    std::thread([&] { answered = a.place(); }).join();  // as the pool runs it
    EXPECT_TRUE(answered) << answered.error();
    EXPECT_EQ("new", read_file(downloads / "a.txt"));
    const auto jobs = state->file_pool->jobs_started();
    a.result.send(server::FileResult());
    const auto placed = wait_for(a.placed);
    ASSERT_TRUE(placed);
    EXPECT_TRUE(*placed) << placed->error();
    EXPECT_EQ(jobs, state->file_pool->jobs_started());
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":"S2","fileName":"a.txt","path":")" +
                  (downloads / "a.txt").string() + R"(","error":null})",
              next_line());

    write_target(b, "new");
    fs::remove(b.path);
    std::thread([&] { answered = b.place(); }).join();
    ASSERT_FALSE(answered);
    EXPECT_EQ("No such file or directory", answered.error().message());
    b.result.send(server::FileResult());
    const auto refused = wait_for(b.placed);
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ("No such file or directory", refused->error().message());
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":"S2","fileName":"b.txt","path":null,"error":"No such file or directory"})",
              next_line());
    EXPECT_FALSE(fs::exists(downloads / "b.txt"));
}

// A text comes as a text/plain file carrying the text as its preview: the offer shows the
// preview (to a bound), and the file is kept as a .txt file whatever it was named.
TEST_F(EventLoop, ATextIsShownInTheOfferAndKeptAsText) {
    auto text = dto("t", "note", 5);
    text.file_type = "text/plain";
    text.preview = "hello";
    auto other = dto("o", "photo.jpg", 3);
    other.file_type = "image/jpeg";
    other.preview = std::string(70000, 'x') + "\u00e9";
    auto answer = offer("S9", {{"t", text}, {"o", other}});
    const auto line = next_line();
    EXPECT_NE(std::string::npos, line.find(R"("fileName":"note","size":5,"preview":"hello"})")) << line;
    EXPECT_NE(std::string::npos, line.find(R"("preview":")" + std::string(65536, 'x') + R"("})")) << line.size();
    accept(*state, "S9");
    wait_for(answer);
    for (const auto& [file, staged] : {std::pair{text, "note.txt"}, std::pair{other, "photo.jpg"}}) {
        auto [responder, destination] = runtime::oneshot<server::FileDestination>();
        feed(server::FileRequest{std::move(responder), "S9", file.id, file, 1});
        auto target = wait_for(destination);
        ASSERT_TRUE(target);
        EXPECT_EQ(state->inbox->path() / staged, std::get<server::TargetPath>(*target).path);
    }
}

// A file the service cannot keep fails: in the session, to the front end, and to the
// server, which then tells the sender it was not saved.
TEST_F(EventLoop, FilesThatCannotBePlacedOrStagedFail) {
    auto answer = offer("S10", {{"a", dto("a", "a.txt", 3)}, {"b", dto("b", "b.txt", 3)}});
    next_line();
    accept(*state, "S10");
    wait_for(answer);

    // The staged file vanished before the move: the placement answers the system's error.
    auto first = start_file("S10", "a", "a.txt");
    ASSERT_TRUE(first);
    auto& a = std::get<server::TargetPath>(*first);
    write_target(a, "new");
    fs::remove(a.path);
    a.result.send(server::FileResult());
    const auto placed = wait_for(a.placed);
    ASSERT_TRUE(placed);
    ASSERT_FALSE(*placed);
    EXPECT_EQ("No such file or directory", placed->error().message());
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":"S10","fileName":"a.txt","path":null,"error":"No such file or directory"})",
              next_line());

    // A link in the inbox's place (the inbox was removed meanwhile): nothing is staged,
    // the server gets no destination, and the front end learns why.
    fs::remove(state->inbox->path());
    fs::create_directory(dir / "private");
    fs::create_directory_symlink(dir / "private", state->inbox->path());
    EXPECT_FALSE(start_file("S10", "b", "b.txt"));
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":"S10","fileName":"b.txt","path":null,"error":"Refusing the staging directory )" +
                  state->inbox->path().string() + R"(: it is a symbolic link"})",
              next_line());
    feed(server::SessionEnded{"S10", false});
    EXPECT_EQ(R"({"type":"receive_end","sessionId":"S10","reason":"finished","received":0,"failed":2})", next_line());
    EXPECT_TRUE(fs::is_empty(dir / "private"));
    EXPECT_TRUE(fs::is_symlink(downloads / ".tidewren-inbox"));
}

// Hundreds of files of one name in one session: each staged and placed under the next
// number, trying one name each, in the inbox as in the download directory.
TEST_F(EventLoop, ManyFilesOfOneNameTakeOneNameEach) {
    constexpr std::size_t count = 400;
    write_file(downloads / "x.bin", "older");
    std::map<std::string, model::FileDto> offered;
    for (std::size_t i = 0; i < count; ++i)
        offered.emplace(std::to_string(i), dto(std::to_string(i), "x.bin", 0));
    auto answer = offer("S5", offered);
    next_line();
    accept(*state, "S5");
    wait_for(answer);
    std::vector<server::FileDestination> staged;
    for (std::size_t i = 0; i < count; ++i) {
        // Every upload under way at once: each staged name stays taken.
        auto destination = start_file("S5", std::to_string(i), "x.bin");
        ASSERT_TRUE(destination) << i;
        staged.push_back(std::move(*destination));
    }
    for (auto& destination : staged) {
        auto& target = std::get<server::TargetPath>(destination);
        target.result.send(server::FileResult());
        ASSERT_TRUE(wait_for(target.placed));
    }
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_NE("<none>", next_line()) << i;
    {
        std::lock_guard lock(state->sessions.mutex);
        const auto& session = state->sessions.value.at("S5");
        EXPECT_EQ(count, session.staging_numbers->names_tried());
        EXPECT_EQ(count + 1, session.placing_numbers->names_tried());
    }
    feed(server::SessionEnded{"S5", false});
    EXPECT_EQ(R"({"type":"receive_end","sessionId":"S5","reason":"finished","received":400,"failed":0})", next_line());
    EXPECT_EQ("older", read_file(downloads / "x.bin"));
    EXPECT_TRUE(fs::exists(downloads / "x (401).bin"));
    EXPECT_FALSE(fs::exists(downloads / "x (402).bin"));
}

// The sender may upload a file again after its checksum failed: the file ends once, with
// its last upload, even when the new upload reached the service before the failed one's
// result did.
TEST_F(EventLoop, AFileUploadedAgainAfterAChecksumMismatchEndsOnce) {
    auto answer = offer("S4", {{"0", dto("0", "x.bin", 3)}});
    next_line();
    accept(*state, "S4");
    wait_for(answer);
    auto first = start_file("S4", "0", "x.bin", 1);
    auto second = start_file("S4", "0", "x.bin", 2);
    ASSERT_TRUE(first && second);
    auto& retried = std::get<server::TargetPath>(*second);
    std::get<server::TargetPath>(*first).result.send(server::FileResult(util::Error(server::Errc::checksum_mismatch)));
    write_target(retried, "abc");
    retried.result.send(server::FileResult());
    ASSERT_TRUE(wait_for(retried.placed));
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":"S4","fileName":"x.bin","path":")" + (downloads / "x.bin").string() +
                  R"(","error":null})",
              next_line());
    feed(server::SessionEnded{"S4", false});
    EXPECT_EQ(R"({"type":"receive_end","sessionId":"S4","reason":"finished","received":1,"failed":0})", next_line());
}

// A file counts as received only when the server takes its placement to answer the
// sender 200: one whose upload the server no longer waits on (it stopped) is not kept
// and counts failed, so that the receiver never reports a file the sender was not told of.
TEST_F(EventLoop, AFileTheServerCannotAnswerForIsNotReceived) {
    auto answer = offer("S11", {{"a", dto("a", "a.txt", 3)}, {"b", dto("b", "b.txt", 3)}});
    next_line();
    accept(*state, "S11");
    wait_for(answer);
    auto first = start_file("S11", "a", "a.txt");
    auto second = start_file("S11", "b", "b.txt");
    ASSERT_TRUE(first && second);
    auto& a = std::get<server::TargetPath>(*first);
    auto& b = std::get<server::TargetPath>(*second);
    write_target(a, "abc");
    write_target(b, "xyz");
    a.placed = runtime::OneshotReceiver<server::FileResult>();  // the server went away
    a.result.send(server::FileResult());
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":"S11","fileName":"a.txt","path":null,"error":"upload aborted"})",
              next_line());
    b.result.send(server::FileResult());
    ASSERT_TRUE(wait_for(b.placed));
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":"S11","fileName":"b.txt","path":")" +
                  (downloads / "b.txt").string() + R"(","error":null})",
              next_line());
    feed(server::SessionEnded{"S11", true});
    EXPECT_EQ(R"({"type":"receive_end","sessionId":"S11","reason":"cancelled","received":1,"failed":1})", next_line());
    EXPECT_FALSE(fs::exists(downloads / "a.txt"));
    EXPECT_EQ("xyz", read_file(downloads / "b.txt"));
}

TEST_F(EventLoop, CancelledSessionReportsDroppedFilesThenEnds) {
    auto answer = offer("S2", {{"0", dto("0", "x.bin", 1)}});
    // The line itself is checked elsewhere; reading it here makes sure the request is registered
    // before accept looks for it.
    next_line();
    accept(*state, "S2");
    wait_for(answer);
    auto started = start_file("S2", "0", "x.bin");
    ASSERT_TRUE(started);
    feed(server::SessionEnded{"S2", true});
    // One pop after a short pause is used here, since next_line would spend its full five seconds
    // to find nothing.
    EXPECT_EQ("<none>", [&] {  // nothing ends while the file is outstanding
        std::this_thread::sleep_for(100ms);
        auto line = state->outbox->pop();
        return line.value_or("<none>");
    }());
    started.reset();  // the result sender goes away without a result
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":"S2","fileName":"x.bin","path":null,"error":"upload aborted"})",
              next_line());
    // The dropped file counts as failed, while the reason comes from the flag in SessionEnded.
    EXPECT_EQ(R"({"type":"receive_end","sessionId":"S2","reason":"cancelled","received":0,"failed":1})", next_line());
}

TEST_F(EventLoop, RequestsThatEndUnansweredAndUnknownSessions) {
    // The sender gave up while the controller decided: closed, and a later accept does nothing.
    auto answer = offer("S3", {{"0", dto("0", "a", 1)}});
    next_line();
    feed(server::RequestClosed{"S3"});
    EXPECT_EQ(R"({"type":"receive_request_closed","sessionId":"S3"})", next_line());
    accept(*state, "S3");
    // The outer optional is empty: no decision was delivered. A refusal looks different, as the
    // declined request below shows.
    EXPECT_FALSE(wait_for(answer).has_value());  // the responder was dropped
    // Ids with no pending request are ignored. A stray event from these calls would shift the
    // lines read below and fail a later comparison.
    accept(*state, "nobody");
    decline(*state, "nobody");

    // A declined request closes without a further event.
    auto declined = offer("S4", {{"0", dto("0", "a", 1)}});
    next_line();
    decline(*state, "S4");
    auto refusal = wait_for(declined);
    // Here the outer optional holds a value and the inner one is empty: the sender was told no,
    // rather than left without an answer.
    ASSERT_TRUE(refusal);
    EXPECT_FALSE(refusal->has_value());
    feed(server::RequestClosed{"S4"});

    // A file of a session that was never accepted is refused.
    EXPECT_FALSE(start_file("S9", "0", "a"));
    // A session without files ends at once.
    auto empty = offer("S5", {});
    next_line();
    accept(*state, "S5");
    wait_for(empty);
    // No file is outstanding, so there is no report to wait for and the end follows at once with
    // both counts at zero.
    feed(server::SessionEnded{"S5", false});
    EXPECT_EQ(R"({"type":"receive_end","sessionId":"S5","reason":"finished","received":0,"failed":0})", next_line());
    EXPECT_EQ("<none>", state->outbox->pop().value_or("<none>"));
}

TEST_F(EventLoop, EveryAcceptEndsInAnEventWhenTheSenderLeavesBeforeTheSessionStarts) {
    // The answer reached the request, which ended all the same (cancelled just then).
    auto answer = offer("S6", {{"0", dto("0", "a", 1)}});
    next_line();
    accept(*state, "S6");
    wait_for(answer);
    // After an accept the front end expects a session, so the closing is reported as a cancelled
    // end and not as a closed request. The offered file was not started and does not count as
    // failed.
    feed(server::RequestClosed{"S6"});
    EXPECT_EQ(R"({"type":"receive_end","sessionId":"S6","reason":"cancelled","received":0,"failed":0})", next_line());

    // The request ended before the answer could reach it.
    offer("S7", {{"0", dto("0", "a", 1)}});  // the answer's receiver is gone at once
    next_line();
    // With the receiver gone the answer cannot be delivered, and accept itself has to cause the
    // closing event. The server's own RequestClosed then finds nothing left to report.
    accept(*state, "S7");
    EXPECT_EQ(R"({"type":"receive_request_closed","sessionId":"S7"})", next_line());
    feed(server::RequestClosed{"S7"});  // its closing, seen afterwards, says nothing more
    EXPECT_EQ("<none>", [&] {
        std::this_thread::sleep_for(100ms);
        return state->outbox->pop().value_or("<none>");
    }());
}

TEST_F(EventLoop, NamesTakenByLinksOrTooLongForTheirNumberStillStoreEveryByte) {
    const std::string long_name = std::string(251, 'n') + ".txt";
    fs::create_symlink(dir / "nowhere", downloads / "a.txt");
    write_file(downloads / long_name, "older");
    auto answer = offer("S8", {{"a", dto("a", "a.txt", 1)}, {"b", dto("b", long_name, 1)}, {"c", dto("c", long_name, 1)}});
    next_line();
    accept(*state, "S8");
    wait_for(answer);

    // All three staged at once: the two long names share the inbox too.
    std::vector<server::FileDestination> started;
    for (const auto& [id, name] : {std::pair{"a", "a.txt"}, {"b", long_name.c_str()}, {"c", long_name.c_str()}}) {
        auto destination = start_file("S8", id, name);
        ASSERT_TRUE(destination);
        write_target(std::get<server::TargetPath>(*destination), id);
        started.push_back(std::move(*destination));
    }
    for (auto& destination : started) {
        std::get<server::TargetPath>(destination).result.send(server::FileResult());
        const auto line = next_line();
        EXPECT_NE(std::string::npos, line.find(R"("error":null)")) << line;
    }
    feed(server::SessionEnded{"S8", false});
    EXPECT_EQ(R"({"type":"receive_end","sessionId":"S8","reason":"finished","received":3,"failed":0})", next_line());
    EXPECT_EQ("a", read_file(downloads / "a (2).txt"));
    EXPECT_TRUE(fs::is_symlink(downloads / "a.txt"));
    EXPECT_EQ("older", read_file(downloads / long_name));
    EXPECT_EQ("b", read_file(downloads / (std::string(247, 'n') + " (2).txt")));
    EXPECT_EQ("c", read_file(downloads / (std::string(247, 'n') + " (3).txt")));
}

// Names with folders: kept below the download directory when the front end asks for it,
// else every file arrives under its last name alone, numbered where two share one.
TEST_F(EventLoop, FoldersAreKeptOnlyWhenAskedForAndEveryFileArrivesEitherWay) {
    struct Case {
        bool keep_folders;
        std::vector<fs::path> placed;
    };
    const std::vector<std::string> offered{"album/a.txt", "album/sub/a.txt", "../../x/b.txt", "album\\c.txt"};
    const std::vector<Case> cases{
        {false, {"a.txt", "a (2).txt", "b.txt", "c.txt"}},
        {true, {"album/a.txt", "album/sub/a.txt", "x/b.txt", "album/c.txt"}},
    };
    int session = 0;
    for (const auto& c : cases) {
        state->keep_folders = c.keep_folders;
        const auto id = "F" + std::to_string(++session);
        std::map<std::string, model::FileDto> files;
        for (std::size_t i = 0; i < offered.size(); ++i)
            files.emplace(std::to_string(i), dto(std::to_string(i), offered[i], 1));
        auto answer = offer(id, files);
        next_line();
        accept(*state, id);
        wait_for(answer);
        for (std::size_t i = 0; i < offered.size(); ++i) {
            auto destination = start_file(id, std::to_string(i), offered[i]);
            ASSERT_TRUE(destination);
            auto& target = std::get<server::TargetPath>(*destination);
            write_target(target, offered[i]);
            target.result.send(server::FileResult());
            const auto line = next_line();
            EXPECT_NE(std::string::npos, line.find(R"("path":")" + (downloads / c.placed[i]).string() + R"(")"))
                << line;
        }
        feed(server::SessionEnded{id, false});
        EXPECT_EQ(R"({"type":"receive_end","sessionId":")" + id + R"(","reason":"finished","received":4,"failed":0})",
                  next_line());
    }
    // Both sessions' files side by side, each whole.
    for (const auto& c : cases)
        for (std::size_t i = 0; i < offered.size(); ++i)
            EXPECT_EQ(offered[i], read_file(downloads / c.placed[i])) << c.placed[i];
}

TEST_F(EventLoop, RegistrationsFillTheDeviceListAndPortZeroHides) {
    const auto registration = [](std::string alias, std::string fingerprint, std::uint16_t port) {
        model::RegisterDtoV2 info;
        info.alias = std::move(alias);
        info.version = "2.2";
        info.fingerprint = std::move(fingerprint);
        info.port = port;
        info.device_type = model::DeviceType::headless;
        return info;
    };
    // Four registrations that should leave one entry: the device itself, Box from an IPv6 and then
    // an IPv4 address, and one with port 0. The two for Box share a fingerprint and are merged.
    feed(server::Register{server::ClientAddress{asio::ip::make_address("10.0.0.2"), std::nullopt},
                          registration("Own", "OWN", 53318)});
    feed(server::Register{server::ClientAddress{asio::ip::make_address("fe80::2%3"), 3u},
                          registration("Box", "BOX", 53319)});
    feed(server::Register{server::ClientAddress{asio::ip::make_address("10.0.0.2"), std::nullopt},
                          registration("Box", "BOX", 53319)});
    feed(server::Register{server::ClientAddress{asio::ip::make_address("10.0.0.3"), std::nullopt},
                          registration("Ghost", "GHOST", 0)});
    std::vector<control::event::Device> devices;
    // Stops as soon as a device appears, after about one second at the latest. Box's second
    // address and the port 0 registration may still be queued then, hence the further pause and
    // fresh read below.
    for (int i = 0; i < 100 && devices.size() < 1; ++i) {
        std::this_thread::sleep_for(10ms);
        devices = device_list(*state);
    }
    std::this_thread::sleep_for(50ms);
    devices = device_list(*state);
    ASSERT_EQ(1u, devices.size());  // not itself, not the hidden one
    // The host keeps its scope here, unlike the address in a receive request, since it is needed
    // to reach a link-local device. The IPv4 address is listed beside it.
    EXPECT_EQ(R"({"type":"devices","devices":[{"alias":"Box","deviceModel":null,"deviceType":"headless",)"
              R"("fingerprint":"BOX","host":"fe80::2%3","port":53319,"protocol":"https","ipv4Host":"10.0.0.2"}]})",
              control::to_json(control::event::Devices{devices}));

    // The hidden device comes back when it registers with a real port.
    feed(server::Register{server::ClientAddress{asio::ip::make_address("10.0.0.3"), std::nullopt},
                          registration("Ghost", "GHOST", 53320)});
    // The list already holds Box, so the wait is for a second entry.
    for (int i = 0; i < 100 && devices.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        devices = device_list(*state);
    }
    EXPECT_EQ(2u, devices.size());
}

TEST(PeerCancelled, OnlyTheRunningTransfersReceiverCancelsIt) {
    ServiceState state;
    // The state gets one copy of the transfer and the test keeps another. Both share the cancel
    // token and the flag, so a cancel made through the state can be seen here. A new transfer per
    // case keeps one cancel from reaching the next.
    const auto start = [&](std::vector<std::string> targets) {
        OutgoingTransfer transfer;
        transfer.target_addresses = std::move(targets);
        transfer.session_id = "S";
        state.sending.value = transfer;
        return transfer;
    };
    struct Case {
        std::vector<std::string> target;
        std::string session;
        std::string address;
        bool cancels;
    };
    // Both the session and the address have to match. Link-local addresses are compared without
    // their scope: %3 and %7 name interfaces on different sides, while fe80::1 and fe80::2 are
    // different hosts.
    const std::vector<Case> cases{
        {{"10.0.0.2"}, "S", "10.0.0.2", true},
        {{"10.0.0.2"}, "other", "10.0.0.2", false},
        {{"10.0.0.2"}, "S", "10.0.0.3", false},
        // A link-local target is called with its scope; the receiver's cancel comes from the
        // same address with the scope of this side's interface.
        {{"fe80::1%3"}, "S", "fe80::1%7", true},
        {{"fe80::1%3"}, "S", "fe80::2%3", false},
        // A host name: the addresses it resolved to.
        {{"laptop.lan", "10.0.0.4", "fd00::4"}, "S", "fd00::4", true},
        {{"laptop.lan", "10.0.0.4"}, "S", "10.0.0.5", false},
    };
    for (const auto& c : cases) {
        const auto transfer = start(c.target);
        const auto ip = boost::asio::ip::make_address(c.address);
        // The scope is passed beside the address as well, and left empty for IPv4 or a scope of
        // zero.
        std::optional<std::uint32_t> scope;
        if (ip.is_v6() && ip.to_v6().scope_id() != 0)
            scope = ip.to_v6().scope_id();
        peer_cancelled(state, c.session, server::ClientAddress{ip, scope});
        EXPECT_EQ(c.cancels, transfer.cancel.is_cancelled()) << c.target.front() << " " << c.address;
        // The flag is checked along with the token, because it records that the receiver was the
        // one who cancelled.
        EXPECT_EQ(c.cancels, transfer.cancelled_by_receiver->load()) << c.target.front() << " " << c.address;
    }
    // Without a transfer nothing happens.
    state.sending.value.reset();
    // The same session and address that cancelled in the first case, now with an empty sending
    // slot, which must be checked before it is read.
    peer_cancelled(state, "S", server::ClientAddress{boost::asio::ip::make_address("10.0.0.2"), std::nullopt});
}

}  // namespace
}  // namespace tidewren::service
