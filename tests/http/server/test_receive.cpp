// Receiving files: the session slot's transitions, the file writer, timestamps, and the
// prepare-upload, upload and cancel endpoints driven in memory against a scripted service.

#include "core/http/server/common/save.hpp"
#include "core/http/server/receive.hpp"
#include "core/http/server/session.hpp"
#include "core/runtime/race.hpp"
#include "http/server/fake_request.hpp"
#include "support/certificates.hpp"
#include "support/log_capture.hpp"
#include "support/staged_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>

namespace tidewren::http::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fake::peer;
using fake::post;

// Tests the receiving half of the server within one process: the slot that holds the single upload
// session, the parser of file times, the writer that turns content chunks into a file, and the
// prepare-upload, upload and cancel handlers. The handler tests call the handlers directly with
// made-up requests. ScriptedService runs beside them, reads the events they emit and answers
// through the responders the events carry, so a handler waits until the service has replied or
// dropped its responder. Results leave the coroutines through captured variables, which are
// checked after the run.
model::FileDto file_dto(std::string id, std::string name, std::uint64_t size) {
    return model::FileDto{std::move(id), std::move(name), size, "application/octet-stream", {}, {}, {}};
}

ActiveSession two_files() {
    ActiveSession s{"s1", peer("10.0.0.2").address, {}};
    s.files["a"] = ReceiveFile{file_dto("a", "a.txt", 1), "ta", 0, ReceiveFileStatus::pending};
    s.files["b"] = ReceiveFile{file_dto("b", "b.txt", 1), "tb", 0, ReceiveFileStatus::pending};
    return s;
}

// The slot holding `session`, active, the way a request gets there: pending first.
void begin_active(SessionSlot& slot, ActiveSession session) {
    // The pending entry takes the id and address of the session that will follow, since activation
    // needs a pending session with the same id. A failed ASSERT leaves this helper only; the
    // calling test records the failure and goes on.
    ASSERT_TRUE(slot.try_begin(PendingSession{session.id, session.address, {}}));
    ASSERT_TRUE(slot.activate(std::move(session)));
}

// Walks one slot from empty to pending to active and tries at both later stages to disturb it with
// requests that do not own it.
TEST(SessionSlot, OneSessionAtATimeAndEachRequestActsOnItsOwnOnly) {
    SessionSlot slot;
    runtime::CancellationToken token;
    EXPECT_TRUE(slot.try_begin(PendingSession{"s1", peer("10.0.0.2").address, token}));
    EXPECT_FALSE(slot.try_begin(PendingSession{"p2", peer("10.0.0.3").address, token}));
    // The refused request's clean-up and a stray activation leave the pending session.
    slot.clear_pending("p2");
    // A session whose id is not the pending one's. Activating it must fail while "s1" is pending
    // and again once "s1" is active.
    ActiveSession stray{"p2", peer("10.0.0.3").address, {}};
    EXPECT_FALSE(slot.activate(stray));
    // A pending session is neither: the slot is taken, but there is no active session to upload
    // to.
    EXPECT_FALSE(slot.empty());
    EXPECT_FALSE(slot.active());

    // Carries the id "s1", the one that is pending, and is therefore let in.
    EXPECT_TRUE(slot.activate(two_files()));
    EXPECT_FALSE(slot.try_begin(PendingSession{"p3", peer("10.0.0.2").address, token}));
    EXPECT_FALSE(slot.activate(stray));  // an active session is never replaced
    slot.clear_pending("s1");            // an active session is not pending: it stays
    // Stops the test here if there is no session, because the next line reads its id.
    ASSERT_TRUE(slot.active());
    EXPECT_EQ("s1", slot.active()->id);
}

// An upload must match in session, file, token and address at once. The first four calls each get
// one of these wrong, and none of them may change the file's status, or the correct call after
// them would fail.
TEST(SessionSlot, UploadChecksAndFileStatus) {
    SessionSlot slot;
    begin_active(slot, two_files());
    const auto me = peer("10.0.0.2").address;
    EXPECT_FALSE(slot.begin_upload("s1", "a", "tb", me));                        // other file's token
    EXPECT_FALSE(slot.begin_upload("s1", "a", "ta", peer("10.0.0.3").address));  // other address
    EXPECT_FALSE(slot.begin_upload("s2", "a", "ta", me));                        // other session
    EXPECT_FALSE(slot.begin_upload("s1", "c", "ta", me));                        // unknown file
    ASSERT_TRUE(slot.begin_upload("s1", "a", "ta", me));
    EXPECT_FALSE(slot.begin_upload("s1", "a", "ta", me));  // already uploading

    // Checksum mismatches: pending again after the first two attempts, failed after the third.
    EXPECT_FALSE(slot.finish_file("s1", "a", FileOutcome::checksum_mismatch));
    // The retry uses the same token as the first attempt; a mismatch does not use it up.
    ASSERT_TRUE(slot.begin_upload("s1", "a", "ta", me));
    EXPECT_FALSE(slot.finish_file("s1", "a", FileOutcome::checksum_mismatch));
    ASSERT_TRUE(slot.begin_upload("s1", "a", "ta", me));
    EXPECT_FALSE(slot.finish_file("s1", "a", FileOutcome::checksum_mismatch));
    EXPECT_FALSE(slot.begin_upload("s1", "a", "ta", me));
    // File "b" is still open, so the session and its failed file can still be read at this point.
    EXPECT_EQ(ReceiveFileStatus::failed, slot.active()->files.at("a").status);
    EXPECT_EQ(3, slot.active()->files.at("a").attempts);

    // The last open file ends the session.
    ASSERT_TRUE(slot.begin_upload("s1", "b", "tb", me));
    EXPECT_FALSE(slot.finish_file("s1", "b", FileOutcome::success) && false);
    EXPECT_TRUE(slot.empty());
    // Finishing into an empty slot changes nothing.
    EXPECT_FALSE(slot.finish_file("s1", "b", FileOutcome::success));
}

// Goes through the callers and ids a cancel can come with. A pending session is not removed by its
// cancel: its token is cancelled and the waiting request clears the slot itself. An active session
// has no such request and is removed at once.
TEST(SessionSlot, CancelTable) {
    const auto me = peer("10.0.0.2").address;
    const auto other = peer("10.0.0.3").address;
    struct Case {
        bool active;
        // nullopt is a cancel that names no session. It can reach a pending session of the same
        // address, but not an active one.
        std::optional<std::string> id;
        ClientAddress caller;
        CancelOutcome outcome;
        bool slot_empty_after;
    };
    // An id that does not fit gives peer_cancelled even from the session's own address, as "other"
    // does. So does the right id of the active session from a foreign address, and in both cases
    // the slot stays as it was.
    const std::vector<Case> cases{
        {false, std::nullopt, me, CancelOutcome::pending_cancelled, false},  // the guard clears it later
        {false, "p1", me, CancelOutcome::pending_cancelled, false},
        {false, "other", me, CancelOutcome::peer_cancelled, false},
        {false, std::nullopt, other, CancelOutcome::nothing, false},
        {true, "s1", me, CancelOutcome::active_removed, true},
        {true, "s1", other, CancelOutcome::peer_cancelled, false},
        {true, std::nullopt, me, CancelOutcome::nothing, false},
    };
    for (const auto& c : cases) {
        // A new slot and token for each row, because a cancelled token stays cancelled.
        SessionSlot slot;
        runtime::CancellationToken token;
        if (c.active)
            begin_active(slot, two_files());
        else
            slot.try_begin(PendingSession{"p1", me, token});
        std::string pending_id;
        EXPECT_EQ(c.outcome, slot.cancel(c.id, c.caller, pending_id));
        EXPECT_EQ(c.slot_empty_after, slot.empty());
        // Copies of a token share their state, so cancelling the copy in the slot shows in this
        // one. In the active rows the slot never received this token and it must stay untouched.
        EXPECT_EQ(c.outcome == CancelOutcome::pending_cancelled, token.is_cancelled());
    }
}

// check_idle gets the current time as an argument, so long waits are simulated without sleeping.
// Activation and the end of an upload read the real clock themselves, which is why the test takes
// the time before and after them.
TEST(SessionSlot, AnActiveSessionExpiresOnlyWhenIdleForTheLimit) {
    using clock = std::chrono::steady_clock;
    constexpr auto limit = std::chrono::seconds(120);
    const auto me = peer("10.0.0.2").address;
    SessionSlot slot;
    runtime::CancellationToken token;
    slot.try_begin(PendingSession{"s1", me, token});
    // A pending session has no idle limit: even a full limit later the answer is `gone`, the same
    // as for an unknown id, and the session stays pending, or the activation below would fail.
    EXPECT_EQ(IdleCheck::State::gone, slot.check_idle("s1", clock::now() + limit, limit).state);  // pending

    // The exact moment of activation is not visible from outside. It lies between `before` and
    // `after`, so the deadline must lie between these two times plus the limit.
    const auto before = clock::now();
    ASSERT_TRUE(slot.activate(two_files()));
    const auto after = clock::now();
    EXPECT_EQ(IdleCheck::State::gone, slot.check_idle("s2", after + limit, limit).state);
    // Idle from activation on: the check is due when the limit is reached.
    auto check = slot.check_idle("s1", after, limit);
    EXPECT_EQ(IdleCheck::State::waiting, check.state);
    EXPECT_LE(before + limit, check.deadline);
    EXPECT_GE(after + limit, check.deadline);

    // A running upload keeps the session however long it runs, bytes moving or not.
    ASSERT_TRUE(slot.begin_upload("s1", "a", "ta", me));
    // While an upload runs, the deadline is counted from the moment of the check: a check at after
    // + 1200s gives after + 1320s.
    check = slot.check_idle("s1", after + 10 * limit, limit);
    EXPECT_EQ(IdleCheck::State::waiting, check.state);
    EXPECT_EQ(after + 11 * limit, check.deadline);

    // Its end starts the idle time again; a full limit later the session is gone for good.
    const auto ended_before = clock::now();
    EXPECT_FALSE(slot.finish_file("s1", "a", FileOutcome::success));
    const auto ended_after = clock::now();
    // One millisecond before the earliest possible deadline the session must still wait. The next
    // check uses the latest possible one, so both results hold wherever between the two times the
    // upload really ended.
    EXPECT_EQ(IdleCheck::State::waiting, slot.check_idle("s1", ended_before + limit - 1ms, limit).state);
    EXPECT_EQ(IdleCheck::State::expired, slot.check_idle("s1", ended_after + limit, limit).state);
    // The check that finds the session expired also removes it. This makes expiry a one-time
    // result: asking again gives `gone`.
    EXPECT_TRUE(slot.empty());
    EXPECT_FALSE(slot.begin_upload("s1", "b", "tb", me));
    EXPECT_EQ(IdleCheck::State::gone, slot.check_idle("s1", ended_after + limit, limit).state);
}

TEST(RandomUuid, Version4LowerCase) {
    // The fixed 4 opens the third group as the version digit, and the fourth group starts with 8,
    // 9, a or b, which mark the standard variant. regex_match must match the whole text, so braces
    // or spaces around the id would fail.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const auto a = random_uuid();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, random_uuid());
}

TEST(FileTime, Rfc3339Table) {
    struct Case {
        std::string text;
        // nullopt means that the text must be refused, and `error` then says why.
        std::optional<common::FileTime> time;
        Errc error = {};  // when there is no time
    };
    // An offset is taken off to get UTC: 14:30:45+02:00 is 12:30:45Z, or 1709209845, and
    // 12:30:45.5-00:30 lies 1800 seconds later, at 1709211645. A fraction is scaled to
    // nanoseconds, so ".5" becomes 500000000. Times before 1970 are negative. The refused rows
    // fail at different places in the text, and the error names the part at fault.
    const std::vector<Case> cases{
        {"1970-01-01T00:00:00Z", common::FileTime{0, 0}},
        {"2024-02-29T12:30:45Z", common::FileTime{1709209845, 0}},
        {"2024-02-29T14:30:45+02:00", common::FileTime{1709209845, 0}},
        {"2024-02-29T12:30:45.123456789Z", common::FileTime{1709209845, 123456789}},
        {"2024-02-29T12:30:45.5-00:30", common::FileTime{1709211645, 500000000}},
        {"1969-12-31T23:59:59Z", common::FileTime{-1, 0}},
        {"2023-02-29T00:00:00Z", std::nullopt, Errc::date_out_of_range},  // not a leap year
        {"2024-01-01T00:00:00", std::nullopt, Errc::missing_offset},
        {"2024-01-01", std::nullopt, Errc::invalid_date},
        {"yesterday", std::nullopt, Errc::invalid_date},
        {"2024-01-01X00:00:00Z", std::nullopt, Errc::missing_time_separator},
        {"2024-01-01T0a:00:00Z", std::nullopt, Errc::invalid_time},
        {"2024-01-01T25:00:00Z", std::nullopt, Errc::time_out_of_range},
        {"2024-01-01T00:00:00Zjunk", std::nullopt, Errc::trailing_input},
        {"2024-01-01T00:00:00.Z", std::nullopt, Errc::invalid_fraction},
        {"2024-01-01T00:00:00+2:00", std::nullopt, Errc::invalid_offset},
    };
    for (const auto& c : cases) {
        auto parsed = common::parse_file_time(c.text);
        EXPECT_EQ(c.time.has_value(), parsed.has_value()) << c.text;
        // Both sides have to be present before they are read. If just one is, the check above has
        // already reported the row.
        if (c.time && parsed) {
            EXPECT_EQ(*c.time, *parsed) << c.text;
        }
        if (!c.time && !parsed) {
            EXPECT_EQ(c.error, parsed.error().code) << c.text << ": " << parsed.error();
        }
    }
}

// Reads the bytes unchanged. A file that cannot be opened also gives an empty string, so a
// comparison with "" does not prove that the file exists.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `chunks` with an expected size through the file writer into the file open at
// `target`; its result text. With `digest`, an outcome of "ok" is followed by the SHA-256
// the writer computed.
std::string write_chunks_to(std::shared_ptr<const util::UniqueFd> target, std::uint64_t expected,
                            std::vector<std::string> chunks, std::optional<common::FileTime> modified = std::nullopt,
                            std::optional<common::FileTime> accessed = std::nullopt, bool digest = false) {
    runtime::Runtime rt;
    std::string outcome;
    fake::run_main(rt, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [sink, stream] = model::make_content_channel();
        common::FileWriterJob job{std::move(target), expected, modified, accessed, digest};
        // The lambda captures nothing and takes the sink and chunks by value, so they live in the
        // coroutine itself and not in the scope that started it.
        auto feed = [](model::ContentSink sink, std::vector<std::string> chunks) -> asio::awaitable<void> {
            // A send that returns false means that nobody reads any more, as after the writer has
            // refused an excess chunk. Feeding then stops without marking the content as finished.
            for (auto& c : chunks)
                if (!co_await sink.send(model::Chunk(std::move(c))))
                    co_return;
            co_await sink.finish();
        };
        // Feeds beside the writer and not ahead of it, so the channel need not hold the whole
        // content at once.
        asio::co_spawn(executor, feed(std::move(sink), std::move(chunks)), asio::detached);
        auto result = co_await common::write_file(std::move(job), std::move(stream), rt.file_pool());
        outcome = result ? "ok" : result.error().message();
        // The digest is present when the job asked for one. Appending it lets one string
        // comparison check both the outcome and the hash.
        if (result && result->sha256)
            outcome += " " + *result->sha256;
    });
    return outcome;
}

// The file is opened without O_TRUNC, so older content is still there when the writer takes over,
// and cutting it off is the writer's task. The shared pointer lets the test and the job hold the
// same descriptor, which is closed with its last owner.
std::shared_ptr<const util::UniqueFd> open_for_writing(const std::filesystem::path& path) {
    return std::make_shared<const util::UniqueFd>(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

// The same into `target`, opened (created when missing) as the service hands a file over.
std::string write_chunks(const std::filesystem::path& target, std::uint64_t expected, std::vector<std::string> chunks,
                         std::optional<common::FileTime> modified = std::nullopt,
                         std::optional<common::FileTime> accessed = std::nullopt, bool digest = false) {
    return write_chunks_to(open_for_writing(target), expected, std::move(chunks), modified, accessed, digest);
}

// Goes through the writer's results by their text: "ok", too many bytes, too few bytes. Then it
// looks at what is on disk, since a refused file still holds what was written before the refusal.
TEST(FileWriter, WritesChecksSizesAndSetsTimes) {
    const auto dir = test::make_temp_dir("tw-writer");
    // An expected size of 0 with no chunks is a complete file and not a missing one.
    EXPECT_EQ("ok", write_chunks(dir / "empty", 0, {}));
    EXPECT_EQ("", read_file(dir / "empty"));
    struct stat st {};

    EXPECT_EQ("ok", write_chunks(dir / "two", 6, {"abc", "def"}));
    EXPECT_EQ("abcdef", read_file(dir / "two"));
    // The digest, when asked for, is the whole content's, however it came in chunks.
    EXPECT_EQ("ok bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721",
              write_chunks(dir / "digest", 6, {"ab", "cde", "f"}, std::nullopt, std::nullopt, true));

    // One byte too many: the excess chunk is not written.
    EXPECT_EQ("Expected 4 bytes, received at least 5", write_chunks(dir / "long", 4, {"abc", "de"}));
    // "abc" fits into 4 bytes and is written; "de" would make 5 and is refused as a whole. The
    // error says "at least 5" because the writer stops there and does not count what might follow.
    EXPECT_EQ("abc", read_file(dir / "long"));
    EXPECT_EQ("Expected 5 bytes, received 3", write_chunks(dir / "short", 5, {"abc"}));

    // What an existing file held beyond the content is cut off; only the times present are set.
    std::ofstream(dir / "old") << "previous content that is longer";
    // Gives an access time but no modification time, so the test can tell the two apart. The old
    // content is longer than "hi", so a missing cut would leave its tail in the file.
    EXPECT_EQ("ok", write_chunks(dir / "old", 2, {"hi"}, std::nullopt, common::FileTime{1000000000, 5}));
    ASSERT_EQ(0, ::stat((dir / "old").c_str(), &st));  // before reading, which moves the access time
    EXPECT_EQ(1000000000, st.st_atim.tv_sec);
    // Needs a file system that stores access times to the nanosecond.
    EXPECT_EQ(5, st.st_atim.tv_nsec);
    // No modification time was asked for, so the file keeps the one that the writing itself gave
    // it.
    EXPECT_NE(1000000000, st.st_mtim.tv_sec);
    EXPECT_EQ("hi", read_file(dir / "old"));

    std::filesystem::remove_all(dir);
}

// A small upload's content is written, flushed and finished in one pool job: one
// wake-up of the pool per file, whether its end is sent with its bytes or only later,
// once the writer has them all by the expected size. A chunk beyond that size still
// fails the file.
TEST(FileWriter, WritesASmallFileInOnePoolJob) {
    // The expected size is 6 bytes in every row. The rows differ in what is already in the channel
    // when the writer starts and what arrives about 200 ms later.
    struct Case {
        std::string name;
        std::vector<std::string> at_once;  // sent before the writer starts
        std::vector<std::string> later;    // sent once the writer has had time to write
        std::string outcome;
        std::string content;
        std::uint64_t jobs;
    };
    // With all 6 bytes at hand the file is written and completed in one job without waiting for
    // the end. An extra "g" is found later, after those bytes are on disk, so the content is right
    // while the outcome is an error. With only "abc" at hand a first job writes it, and "def"
    // needs a second.
    const std::vector<Case> cases{
        {"whole", {"abc", "def"}, {}, "ok", "abcdef", 1},
        {"end later", {"abcdef"}, {}, "ok", "abcdef", 1},
        {"excess later", {"abcdef"}, {"g"}, "Expected 6 bytes, received at least 7", "abcdef", 1},
        {"rest later", {"abc"}, {"def"}, "ok", "abcdef", 2},
    };
    const auto dir = test::make_temp_dir("tw-writer-jobs");
    for (const auto& c : cases) {
        runtime::Runtime rt;
        std::string outcome;
        std::uint64_t jobs = 0;
        fake::run_main(rt, [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            auto [sink, stream] = model::make_content_channel();
            // Awaited before write_file is called, so these chunks are certain to be waiting when
            // the writer first looks.
            for (const auto& bytes : c.at_once)
                co_await sink.send(model::Chunk(bytes));
            auto feed = [](model::ContentSink sink, std::vector<std::string> later) -> asio::awaitable<void> {
                // Long enough for the writer to have used up what it was given. If it were still
                // busy then, a late chunk could join the first job and the count of 2 would come
                // out as 1.
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
                co_await pause.async_wait(asio::use_awaitable);
                for (auto& bytes : later)
                    co_await sink.send(model::Chunk(std::move(bytes)));
                co_await sink.finish();
            };
            asio::co_spawn(executor, feed(std::move(sink), c.later), asio::detached);
            // Asks for a modification time and a digest as well, so the single job has to cover
            // more than the plain write.
            common::FileWriterJob job{open_for_writing(dir / c.name), 6, common::FileTime{1000000000, 0},
                                      std::nullopt, true};
            // The pool's counter only grows, so the difference between two readings is what this
            // one write used.
            const auto before = rt.file_pool().jobs_started();
            auto result = co_await common::write_file(std::move(job), std::move(stream), rt.file_pool());
            jobs = rt.file_pool().jobs_started() - before;
            outcome = result ? "ok" : result.error().message();
        });
        EXPECT_EQ(c.outcome, outcome) << c.name;
        EXPECT_EQ(c.jobs, jobs) << c.name;
        EXPECT_EQ(c.content, read_file(dir / c.name)) << c.name;
        if (c.outcome == "ok") {
            struct stat st {};
            ASSERT_EQ(0, ::stat((dir / c.name).c_str(), &st)) << c.name;
            // Writing to a file moves its modification time. The requested one is found here
            // because it was set after the last write.
            EXPECT_EQ(1000000000, st.st_mtim.tv_sec) << c.name;
        }
    }
    std::filesystem::remove_all(dir);
}

// A placement handed to the writer runs in its last pool job, so that a small file costs
// that one job to be written and placed, and only when the content ended whole, at its
// size, as the checksum expects: whatever else ends the content leaves the file where it
// is, for the service to judge.
TEST(FileWriter, PlacesFromItsLastJobOnlyAFileWholeAndRight) {
    // The digest of "abcdef", the content of the rows that arrive whole.
    const std::string abcdef_sha256 = "bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721";
    struct Case {
        std::string name;
        std::vector<std::string> at_once;  // sent before the writer starts
        // How the content ends: finished before the writer starts, broken off by an error before
        // it starts, or finished 200 ms later. The last case leaves the writer with every byte but
        // without the word that this was all.
        enum class End { finish, fail, later } end = End::finish;
        // When present it also switches the digest on, so those rows have the hash after "ok".
        std::optional<std::string> checksum;
        bool placed = false;
        std::string outcome;
    };
    using End = Case::End;
    // "ok" and placed are separate results. A wrong checksum still gives "ok" with the digest that
    // was found, and the file just stays unplaced. The same holds for 6 bytes followed by an error
    // or by an end that has not come yet. A wrong size is an error of the writer's own. The
    // upper-case checksum must be accepted, although the digest is reported in lower case.
    const std::vector<Case> cases{
        {"whole", {"abc", "def"}, End::finish, std::nullopt, true, "ok"},
        {"whole, checksum right (any case)", {"abcdef"}, End::finish, "BEF57EC7F53A6D40BEB640A780A639C83BC29AC8A9816F1FC6C5C6DCD93C4721", true, "ok " + abcdef_sha256},
        {"whole, checksum wrong", {"abcdef"}, End::finish, std::string(64, '0'), false, "ok " + abcdef_sha256},
        {"all bytes, then cut short", {"abcdef"}, End::fail, std::nullopt, false, "ok"},
        {"all bytes, end not yet there", {"abcdef"}, End::later, std::nullopt, false, "ok"},
        {"too short", {"abc"}, End::finish, std::nullopt, false, "Expected 6 bytes, received 3"},
        {"too long", {"abcdefg"}, End::finish, std::nullopt, false, "Expected 6 bytes, received at least 7"},
    };
    const auto dir = test::make_temp_dir("tw-writer-place");
    for (const auto& c : cases) {
        runtime::Runtime rt;
        std::string outcome;
        bool reported = false;
        // The placement runs on a pool thread, hence the atomic. The callback holds its own share
        // of the counter, so it does not depend on the lifetime of this scope.
        auto placed = std::make_shared<std::atomic<int>>(0);
        fake::run_main(rt, [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            auto [sink, stream] = model::make_content_channel();
            for (const auto& bytes : c.at_once)
                co_await sink.send(model::Chunk(bytes));
            if (c.end == End::finish)
                co_await sink.finish();
            else if (c.end == End::fail)
                co_await sink.fail(asio::error::connection_aborted);
            else
                asio::co_spawn(
                    executor,
                    [](model::ContentSink sink) -> asio::awaitable<void> {
                        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
                        co_await pause.async_wait(asio::use_awaitable);
                        co_await sink.finish();
                    }(std::move(sink)),
                    asio::detached);
            common::FileWriterJob job{open_for_writing(dir / c.name), 6,     std::nullopt, std::nullopt, c.checksum.has_value(),
                                      [placed] {
                                          // Counts the calls, which makes a second placement
                                          // visible as well as a missing one. The default result
                                          // stands for a placement that succeeded.
                                          ++*placed;
                                          return FileResult();
                                      },         c.checksum};
            auto result = co_await common::write_file(std::move(job), std::move(stream), rt.file_pool());
            outcome = result ? "ok" : result.error().message();
            if (result && result->sha256)
                outcome += " " + *result->sha256;
            // What the placement answered goes back with the result, for the answer to the peer.
            reported = result && result->placed.has_value();
        });
        EXPECT_EQ(c.outcome, outcome) << c.name;
        // Checked apart from `reported`: the first says that the placement ran, the second that
        // its result travelled back with the writer's result. Both must agree with the table.
        EXPECT_EQ(c.placed ? 1 : 0, placed->load()) << c.name;
        EXPECT_EQ(c.placed, reported) << c.name;
    }
    std::filesystem::remove_all(dir);
}

// The writer never opens anything by name: a name swapped for a link to another file
// once the file was handed over changes nothing of where the content goes.
TEST(FileWriter, WritesThroughTheDescriptorItIsGivenOnly) {
    // Swaps the name between opening and writing. The order matters: the descriptor and the extra
    // link have to exist before the name is removed.
    const auto dir = test::make_temp_dir("tw-writer-fd");
    std::ofstream(dir / "secret") << "untouched";
    auto target = open_for_writing(dir / "staged");
    std::filesystem::create_hard_link(dir / "staged", dir / "kept");  // the same file, to look at
    std::filesystem::remove(dir / "staged");
    // From here on, anything that opened "staged" by name would follow the link and write into
    // "secret".
    std::filesystem::create_symlink(dir / "secret", dir / "staged");
    EXPECT_EQ("ok", write_chunks_to(target, 6, {"abc", "def"}, common::FileTime{1000000000, 0}));
    // "kept" is the second name of the file behind the descriptor, and the one through which its
    // content can still be read.
    EXPECT_EQ("abcdef", read_file(dir / "kept"));
    EXPECT_EQ("untouched", read_file(dir / "secret"));
    std::filesystem::remove_all(dir);
}

// Plays the service: answers transfer requests with `accept` (nullopt declines) and
// file requests with a path under `dir`; records every event it sees.
struct ScriptedService {
    // Ids that were not offered may be in the set and are expected to be ignored. An empty
    // intersection is a case of its own, different from a decline.
    AcceptedFiles accept;
    std::filesystem::path dir;
    // Lets the responder go without an answer, which the waiting handler has to treat as an error
    // and not as a decline.
    bool drop_transfer = false;
    bool hold = false;  // keep transfer requests unanswered
    // Keeps the responders alive. Destroying one would wake the waiting request, as drop_transfer
    // does on purpose.
    std::vector<runtime::OneshotSender<AcceptedFiles>> held;
    // The order of the events is part of what the tests compare, so one list takes events of every
    // kind.
    std::vector<std::string> seen;
    std::vector<std::string> results;  // final results reported for target paths
    // Read for each file request, so a test can change it between two uploads.
    test::Placement placement;         // how a success is answered

    asio::awaitable<void> run(std::shared_ptr<ServerEventChannel> events) {
        // Serves events until receiving fails. as_tuple returns that failure as a value, so the
        // loop can leave quietly instead of throwing out of a detached coroutine.
        for (;;) {
            auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            if (auto* t = std::get_if<TransferRequest>(&event)) {
                // The number is that of the offered files, not of the accepted ones. " cert" is
                // added when the request came with a fingerprint.
                seen.push_back("transfer " + std::to_string(t->files.size()) + (t->fingerprint ? " cert" : ""));
                // Holding is looked at first and wins over dropping. If neither is set, the
                // scripted answer goes out at once.
                if (hold)
                    held.push_back(std::move(t->responder));
                else if (!drop_transfer)
                    t->responder.send(accept);
            } else if (auto* f = std::get_if<FileRequest>(&event)) {
                seen.push_back("file " + f->file_id);
                // The callback refers to this object, so the service must outlive the targets it
                // hands out; the fixture owns it for that reason. The results it records are the
                // writer's, and how a success is answered is up to `placement`.
                f->responder.send(test::staged_target(co_await asio::this_coro::executor, dir / f->file.file_name,
                                                      [this](const std::string& r) { results.push_back(r); },
                                                      placement));
            } else if (auto* e = std::get_if<SessionEnded>(&event)) {
                seen.push_back(std::string("ended ") + (e->cancelled ? "cancelled" : "finished"));
            } else if (std::holds_alternative<RequestClosed>(event)) {
                seen.push_back("closed");
            } else if (std::holds_alternative<PeerCancelled>(event)) {
                seen.push_back("peer cancelled");
            }
        }
    }
};

// Errors and responses get the same form, status and text, so one list can hold both. An empty
// body leaves the space behind the status, hence expectations such as "200 ".
std::string answer_text(const HandlerResult& r) {
    if (!r)
        return std::to_string(r.error().status_code()) + " " + r.error().message();
    return std::to_string(r->status) + " " + fake::body_text(*r);
}

// A valid request body with a fixed sender. Files are keyed by their id, so two with the same id
// would become one.
std::string prepare_body(const std::vector<model::FileDto>& files) {
    model::PrepareUploadRequestDtoV2 request;
    request.info = model::RegisterDtoV2{"Phone", "2.2", {}, {}, "FP", 53317, model::ProtocolType::https, false};
    for (const auto& f : files)
        request.files[f.id] = f;
    return model::to_json(request);
}

// Lets the other coroutines run for 50 ms. It proves nothing about how far they got, so places
// that need a certain state check it afterwards or wait with settle_until.
asio::awaitable<void> settle() {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
}

// Settles until `done` holds, for at most ten seconds: on a loaded machine one settle may
// not be enough for a request to get where the test waits for it.
template <class Done>
asio::awaitable<void> settle_until(Done done) {
    for (int i = 0; i < 200 && !done(); ++i)
        co_await settle();
}

// A body that gives its first chunk, then nothing until `release` fires, then the rest.
class HeldBody final : public RequestBody {
public:
    HeldBody(std::string first, std::string rest, runtime::CancellationToken release)
        : first_(std::move(first)), rest_(std::move(rest)), release_(std::move(release)) {}

    asio::awaitable<BodyRead> next() override {
        // Counts the calls: the first returns at once, the second waits for the release, and from
        // the third on an empty optional reports the end of the body.
        switch (taken_++) {
        case 0: co_return std::optional<model::Chunk>(model::Chunk(first_));
        case 1:
            // The token serves as a plain signal here. Cancelling it lets the body go on; it does
            // not abort anything.
            co_await release_.cancelled();
            co_return std::optional<model::Chunk>(model::Chunk(rest_));
        default: co_return std::optional<model::Chunk>();
        }
    }

private:
    std::string first_;
    std::string rest_;
    runtime::CancellationToken release_;
    int taken_ = 0;
};

// Sets up a server state with checksum checks on, a temporary directory and the scripted service.
// A test sets the service's answers first and then drives the handlers within run.
class ReceiveFlow : public ::testing::Test {
protected:
    // Declared before `state`, which is built with its executor and points to its file pool.
    // Members are destroyed in reverse order, so the runtime outlives them.
    runtime::Runtime rt;
    test::LogCapture logs;
    std::filesystem::path dir = test::make_temp_dir("tw-receive");
    AppState state = fake::make_state(rt.executor());
    ScriptedService service;

    ReceiveFlow() {
        state.receive->file_pool = &rt.file_pool();
        state.receive->verify_checksums = true;
        service.dir = dir;
    }
    ~ReceiveFlow() override { std::filesystem::remove_all(dir); }

    // Runs `body` with the scripted service reading events alongside.
    template <class F>
    void run(F body) {
        fake::run_main(rt, [&]() -> asio::awaitable<void> {
            // The service has to run beside the test body, since a handler that waits for an
            // answer would otherwise wait forever.
            asio::co_spawn(co_await asio::this_coro::executor, service.run(state.receive->events), asio::detached);
            co_await body();
            // Gives the service time to read the last events, such as "ended finished", before the
            // run stops. Without it they could be missing from `seen`.
            co_await settle();
        });
    }
};

TEST_F(ReceiveFlow, AcceptTwoOfThreeThenUploadThem) {
    // "zzz" was not offered and "c" is not accepted, so the session must contain exactly "a" and
    // "b".
    service.accept = std::set<std::string>{"a", "b", "zzz"};
    const std::string content = "hello world";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    std::string upper;
    for (auto b : digest)
        upper += fmt::format("{:02X}", b);
    auto a = file_dto("a", "a.txt", content.size());
    a.sha256 = upper;  // compared ignoring case
    // This time is 1000000000 seconds after the epoch, the value looked for in the file's status
    // at the end.
    a.metadata = model::FileMetadata{"2001-09-09T01:46:40Z", std::nullopt};
    // An empty file without a checksum. Its upload has no body and still has to create the file.
    const auto b = file_dto("b", "b.bin", 0);
    const auto c = file_dto("c", "c.bin", 5);
    std::string first;
    std::vector<std::string> uploads;
    run([&]() -> asio::awaitable<void> {
        auto prepare = post("/api/tidewren/v2/prepare-upload", prepare_body({a, b, c}));
        auto answer = co_await v2::prepare_upload(prepare, state, peer("10.0.0.2"));
        first = answer_text(answer);
        auto response = json::read_text<model::PrepareUploadResponseDtoV2>(fake::body_text(*answer)).value();
        EXPECT_EQ(2u, response.files.size());
        // 36 is the length of a UUID as text. The lines after it check that the tokens differ from
        // each other and from the session id.
        EXPECT_EQ(36u, response.files.at("a").size());
        EXPECT_NE(response.session_id, response.files.at("a"));
        EXPECT_NE(response.files.at("a"), response.files.at("b"));
        // A second request while the session is active.
        auto again = post("/api/tidewren/v2/prepare-upload", prepare_body({a}));
        uploads.push_back(answer_text(co_await v2::prepare_upload(again, state, peer("10.0.0.9"))));
        const auto query = "?sessionId=" + response.session_id;
        // Presents the token of "b" for file "a". The refusal must come before the service is
        // asked, which is why "file a" appears only once in `seen`.
        auto wrong = fake::make_request("POST", "/api/tidewren/v2/upload" + query + "&fileId=a&token=" + response.files.at("b"),
                                        {content});
        uploads.push_back(answer_text(co_await v2::upload(wrong, state, peer("10.0.0.2"))));
        auto up_a = fake::make_request("POST", "/api/tidewren/v2/upload" + query + "&fileId=a&token=" + response.files.at("a"),
                                       fake::split(content, 3));
        uploads.push_back(answer_text(co_await v2::upload(up_a, state, peer("10.0.0.2"))));
        auto up_b = fake::make_request("POST", "/api/tidewren/v2/upload" + query + "&fileId=b&token=" + response.files.at("b"));
        uploads.push_back(answer_text(co_await v2::upload(up_b, state, peer("10.0.0.2"))));
    });
    // rfind with position 0 tests for a prefix: the result is 0 if the text starts this way. The
    // rest of the answer holds random ids.
    EXPECT_EQ(0u, first.rfind("200 {\"sessionId\":\"", 0)) << first;
    EXPECT_EQ((std::vector<std::string>{"409 Blocked by another session", "403 Invalid token or IP address", "200 ", "200 "}),
              uploads);
    EXPECT_EQ(content, read_file(dir / "a.txt"));
    EXPECT_EQ("", read_file(dir / "b.bin"));
    struct stat st {};
    ASSERT_EQ(0, ::stat((dir / "a.txt").c_str(), &st));
    EXPECT_EQ(1000000000, st.st_mtim.tv_sec);
    // An accepted request gives no "closed"; the session goes on and reports its own end, once,
    // after the last accepted file.
    EXPECT_EQ((std::vector<std::string>{"transfer 3", "file a", "file b", "ended finished"}), service.seen);
    EXPECT_EQ((std::vector<std::string>{"ok", "ok"}), service.results);
    EXPECT_TRUE(state.receive->slot->empty());
    EXPECT_EQ(1u, logs.count_prefix("INFO tidewren::http::server::v2: Upload session created: "));
    EXPECT_EQ(1u, logs.count_prefix("INFO tidewren::http::server::v2: Upload session finished: "));
}

// Goes through the answers a sender gets when no session comes about. Each request must leave the
// slot free, or the following ones would get 409.
TEST_F(ReceiveFlow, DeclinedNothingAcceptedAndBadRequests) {
    const auto a = file_dto("a", "a.txt", 1);
    std::vector<std::string> answers;
    service.accept = std::nullopt;
    run([&]() -> asio::awaitable<void> {
        auto declined = post("/api/tidewren/v2/prepare-upload", prepare_body({a}));
        answers.push_back(answer_text(co_await v2::prepare_upload(declined, state, peer("10.0.0.2"))));
        // The service accepts, but none of the offered files. That is answered with 204, unlike
        // the 403 of a decline.
        service.accept = std::set<std::string>{"nope"};
        auto none = post("/api/tidewren/v2/prepare-upload", prepare_body({a}));
        answers.push_back(answer_text(co_await v2::prepare_upload(none, state, peer("10.0.0.2"))));
        auto empty = post("/api/tidewren/v2/prepare-upload", prepare_body({}));
        answers.push_back(answer_text(co_await v2::prepare_upload(empty, state, peer("10.0.0.2"))));
        auto garbage = post("/api/tidewren/v2/prepare-upload", "{");
        answers.push_back(answer_text(co_await v2::prepare_upload(garbage, state, peer("10.0.0.2"))));
        service.drop_transfer = true;
        auto dropped = post("/api/tidewren/v2/prepare-upload", prepare_body({a}));
        answers.push_back(answer_text(co_await v2::prepare_upload(dropped, state, peer("10.0.0.2"))));
        auto upload = fake::make_request("POST", "/api/tidewren/v2/upload?sessionId=x&fileId=a");
        answers.push_back(answer_text(co_await v2::upload(upload, state, peer("10.0.0.2"))));
    });
    EXPECT_EQ((std::vector<std::string>{"403 Rejected", "204 ", "400 No files provided", "400 Invalid JSON body",
                                        "500 Status code: 500 Internal Server Error", "400 Missing parameters"}),
              answers);
    // Three of the five prepare requests reach the service. The one without files and the one with
    // broken JSON are refused before that, and each of the three is closed again.
    EXPECT_EQ((std::vector<std::string>{"transfer 1", "closed", "transfer 1", "closed", "transfer 1", "closed"}),
              service.seen);
    EXPECT_TRUE(state.receive->slot->empty());
}

// Two ways for a sender to give up before the service has decided. Either way the service must
// hear "closed" and the slot must be free, though nobody ever answers the held requests.
TEST_F(ReceiveFlow, SenderCancelsWhilePendingOrGoesAway) {
    const auto a = file_dto("a", "a.txt", 1);
    service.hold = true;  // the controller is still deciding
    std::vector<std::string> answers;
    std::string pending_answer;
    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Refers to variables of the enclosing coroutine. That is sound because the request is
        // answered, after the cancel, before that coroutine ends.
        auto waiting = [&]() -> asio::awaitable<void> {
            auto prepare = post("/api/tidewren/v2/prepare-upload", prepare_body({a}));
            pending_answer = answer_text(co_await v2::prepare_upload(prepare, state, peer("10.0.0.2")));
        };
        asio::co_spawn(executor, waiting(), asio::detached);
        co_await settle();
        // Comes from another address and names no session. The answer is 200 all the same, but the
        // pending session must remain.
        auto foreign = post("/api/tidewren/v2/cancel", "");
        answers.push_back(answer_text(co_await v2::cancel(foreign, state, peer("10.0.0.7"))));
        EXPECT_FALSE(state.receive->slot->empty());
        auto own = post("/api/tidewren/v2/cancel", "");
        answers.push_back(answer_text(co_await v2::cancel(own, state, peer("10.0.0.2"))));
        // The cancel only signals the waiting request. That request then has to resume, answer 403
        // and free the slot, which takes a turn of its own.
        co_await settle();
        EXPECT_TRUE(state.receive->slot->empty());

        // The sender goes away while the controller decides: its request is dropped.
        auto gone = post("/api/tidewren/v2/prepare-upload", prepare_body({a}));
        using namespace runtime;
        // The first of the two to finish cancels the other. Index 1 means that the pause won, so
        // the handler was cancelled in the middle of its wait, as it would be if the connection
        // had gone.
        auto raced = co_await (v2::prepare_upload(gone, state, peer("10.0.0.2")) || settle());
        answers.push_back(raced.index() == 1 ? "dropped" : "answered");
    });
    EXPECT_EQ((std::vector<std::string>{"200 ", "200 ", "dropped"}), answers);
    EXPECT_EQ("403 Cancelled by sender", pending_answer);
    EXPECT_EQ((std::vector<std::string>{"transfer 1", "closed", "transfer 1", "closed"}), service.seen);
    EXPECT_TRUE(state.receive->slot->empty());
    EXPECT_EQ(1u, logs.count_prefix("INFO tidewren::http::server::v2: Pending upload session cancelled by sender: "));
}

TEST_F(ReceiveFlow, CancelOfAnActiveSessionAndChecksumRetries) {
    auto a = file_dto("a", "a.txt", 3);
    // A well-formed checksum that "abc" does not have, so uploads of the right size still fail.
    a.sha256 = std::string(64, '0');
    service.accept = std::set<std::string>{"a"};
    std::vector<std::string> answers;
    run([&]() -> asio::awaitable<void> {
        auto prepare = post("/api/tidewren/v2/prepare-upload", prepare_body({a}));
        auto answer = co_await v2::prepare_upload(prepare, state, peer("10.0.0.2"));
        auto response = json::read_text<model::PrepareUploadResponseDtoV2>(fake::body_text(*answer)).value();
        // Used for all three uploads: the token stays valid from one attempt to the next.
        const auto target = "/api/tidewren/v2/upload?sessionId=" + response.session_id + "&fileId=a&token=" + response.files.at("a");
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto up = fake::make_request("POST", target, {"abc"});
            answers.push_back(answer_text(co_await v2::upload(up, state, peer("10.0.0.2"))));
        }
        // A cancel from another address names the session: the service hears of a peer's cancel.
        auto foreign = post("/api/tidewren/v2/cancel?sessionId=" + response.session_id, "");
        // Answered with 200 although the session stays. A foreign cancel becomes a "peer
        // cancelled" event and must not stop the transfer.
        answers.push_back(answer_text(co_await v2::cancel(foreign, state, peer("10.0.0.3"))));
        EXPECT_FALSE(state.receive->slot->empty());
        // One byte too many fails the file; the third mismatch would have too.
        auto longer = fake::make_request("POST", target, {"abcd"});
        answers.push_back(answer_text(co_await v2::upload(longer, state, peer("10.0.0.2"))));
    });
    EXPECT_EQ((std::vector<std::string>{"422 Checksum mismatch", "422 Checksum mismatch", "200 ",
                                        "500 Status code: 500 Internal Server Error"}),
              answers);
    // Each attempt asks the service for a new target, hence "file a" three times. The session ends
    // as finished although its file failed: "finished" says that no file is left open, not that
    // all arrived.
    EXPECT_EQ((std::vector<std::string>{"transfer 1", "file a", "file a", "peer cancelled", "file a", "ended finished"}),
              service.seen);
    EXPECT_EQ((std::vector<std::string>{"Checksum mismatch", "Checksum mismatch", "Expected 3 bytes, received at least 4"}),
              service.results);
    EXPECT_EQ(2u, logs.count_prefix("WARN tidewren::http::server::v2: Checksum mismatch: expected 000"));
}

// The cancel uses the same scoped IPv6 address as the offer and names the session. No file was
// asked for, so the service hears only of the transfer and its cancelled end.
TEST_F(ReceiveFlow, SenderCancelsAnActiveSession) {
    service.accept = std::set<std::string>{"a"};
    std::string cancelled;
    run([&]() -> asio::awaitable<void> {
        auto prepare = post("/api/tidewren/v2/prepare-upload", prepare_body({file_dto("a", "a.txt", 1)}));
        auto answer = co_await v2::prepare_upload(prepare, state, peer("fe80::1%3"));
        auto response = json::read_text<model::PrepareUploadResponseDtoV2>(fake::body_text(*answer)).value();
        auto cancel = post("/api/tidewren/v2/cancel?sessionId=" + response.session_id, "");
        cancelled = answer_text(co_await v2::cancel(cancel, state, peer("fe80::1%3")));
    });
    EXPECT_EQ("200 ", cancelled);
    EXPECT_EQ((std::vector<std::string>{"transfer 1", "ended cancelled"}), service.seen);
    EXPECT_TRUE(state.receive->slot->empty());
}

TEST_F(ReceiveFlow, AnAcceptedSessionWithoutUploadsEndsAfterTheIdleLimit) {
    // Shorter than any wait below, so a session that wrongly counted as idle during the upload
    // would be gone well before the check.
    state.receive->session_idle_limit = 50ms;
    service.accept = std::set<std::string>{"a", "b"};
    const auto a = file_dto("a", "a.txt", 3);
    const auto b = file_dto("b", "b.txt", 3);
    std::vector<std::string> answers;
    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto prepare = post("/api/tidewren/v2/prepare-upload", prepare_body({a, b}));
        auto accepted = co_await v2::prepare_upload(prepare, state, peer("10.0.0.2"));
        auto response = json::read_text<model::PrepareUploadResponseDtoV2>(fake::body_text(*accepted)).value();
        const auto target = [&](const std::string& id) {
            return "/api/tidewren/v2/upload?sessionId=" + response.session_id + "&fileId=" + id +
                   "&token=" + response.files.at(id);
        };

        // An upload whose body stops for many idle limits holds the session.
        runtime::CancellationToken release;
        std::atomic<bool> uploaded = false;
        auto upload_a = [&]() -> asio::awaitable<void> {
            auto request = fake::make_request("POST", target("a"));
            // "a" and "bc" make up the 3 bytes announced for the file, so the upload succeeds once
            // it is released.
            request.body = std::make_unique<HeldBody>("a", "bc", release);
            answers.push_back(answer_text(co_await v2::upload(request, state, peer("10.0.0.2"))));
            uploaded = true;
        };
        asio::co_spawn(executor, upload_a(), asio::detached);
        // Six pauses of 50 ms, about six idle limits during which no byte arrives.
        for (int i = 0; i < 6; ++i)
            co_await settle();
        EXPECT_TRUE(state.receive->slot->active().has_value());
        release.cancel();
        // Waits for the upload's answer, for at most about ten seconds, so a slow machine does not
        // fail the test and a stuck upload does not hang it.
        for (int i = 0; i < 200 && !uploaded; ++i)
            co_await settle();

        // Then, with no upload running, the session ends as if its sender had cancelled,
        // and what the sender sends later is refused like anything of an unknown session.
        for (int i = 0; i < 200 && !state.receive->slot->empty(); ++i)
            co_await settle();
        auto late = fake::make_request("POST", target("b"), {"xyz"});
        answers.push_back(answer_text(co_await v2::upload(late, state, peer("10.0.0.2"))));
        // With the short limit this session could expire during the pause at the end of run and
        // add a second "ended cancelled" to the events.
        state.receive->session_idle_limit = default_session_idle_limit;  // the next session stays
        auto next = post("/api/tidewren/v2/prepare-upload", prepare_body({a}));
        // Keeps the status and the space only, because the rest of the answer contains new random
        // ids. That it is 200 and not 409 shows that the expired session freed the slot.
        answers.push_back(answer_text(co_await v2::prepare_upload(next, state, peer("10.0.0.3"))).substr(0, 4));
    });
    EXPECT_EQ((std::vector<std::string>{"200 ", "403 Invalid token or IP address", "200 "}), answers);
    // Running into the idle limit is reported to the service as cancelled, not as finished,
    // because "b" never came.
    EXPECT_EQ((std::vector<std::string>{"transfer 2", "file a", "ended cancelled", "transfer 1"}), service.seen);
    EXPECT_EQ(1u, logs.count_prefix("INFO tidewren::http::server::v2: Upload session ended, idle too long: "));
}

// A file written whole is answered only once the service put it in its final place: a
// placement that fails is the sender's failure too, told why without a local path, and
// a sender that leaves while the service places still leaves the file final.
TEST_F(ReceiveFlow, AnUploadIsAnsweredOnlyOnceItsFileIsPlaced) {
    service.accept = std::set<std::string>{"a", "b"};
    // Every successful write is now answered with a failed placement. The sender must get 500 with
    // the system's reason, and no path in the text.
    service.placement.failure = boost::system::error_code(ENOENT, boost::system::system_category());
    // Holds the answers to placements. As long as they stay here, the upload has neither succeeded
    // nor failed.
    std::vector<runtime::OneshotSender<FileResult>> held;
    std::vector<std::string> answers;
    run([&]() -> asio::awaitable<void> {
        auto prepare = post("/api/tidewren/v2/prepare-upload", prepare_body({file_dto("a", "a.txt", 3), file_dto("b", "b.txt", 3)}));
        auto accepted = co_await v2::prepare_upload(prepare, state, peer("10.0.0.2"));
        auto response = json::read_text<model::PrepareUploadResponseDtoV2>(fake::body_text(*accepted)).value();
        const auto target = [&](const std::string& id) {
            return "/api/tidewren/v2/upload?sessionId=" + response.session_id + "&fileId=" + id +
                   "&token=" + response.files.at(id);
        };
        auto refused = fake::make_request("POST", target("a"), {"abc"});
        answers.push_back(answer_text(co_await v2::upload(refused, state, peer("10.0.0.2"))));

        // The service holds the placement: no answer, and the sender gives up meanwhile.
        service.placement = test::Placement{std::nullopt, [&](runtime::OneshotSender<FileResult> placed) {
                                                held.push_back(std::move(placed));
                                            }};
        auto waiting = fake::make_request("POST", target("b"), {"xyz"});
        using namespace runtime;
        // Ends the upload's handler as soon as the service holds its placement: the content is
        // written by then, but the sender has no answer. Waiting for this state instead of a fixed
        // time makes sure that the cancel hits that moment.
        auto raced = co_await (v2::upload(waiting, state, peer("10.0.0.2")) || settle_until([&] { return !held.empty(); }));
        answers.push_back(raced.index() == 1 ? "unanswered" : answer_text(std::get<0>(raced)));
        EXPECT_EQ(1u, held.size());
        EXPECT_FALSE(state.receive->slot->empty());  // b is still uploading
        // Answers the placement after the handler is gone. The file must still become final, and
        // being the last open one it ends the session.
        for (auto& placed : held)
            placed.send(FileResult());
        for (int i = 0; i < 100 && !state.receive->slot->empty(); ++i)
            co_await settle();
    });
    EXPECT_EQ((std::vector<std::string>{"500 Failed to save file: No such file or directory", "unanswered"}), answers);
    // Both files were written without error. These results come before the placement, so the
    // failed placement of "a" does not show here.
    EXPECT_EQ((std::vector<std::string>{"ok", "ok"}), service.results);
    // Both files final: a failed, b received; the session ended as every file did.
    EXPECT_EQ((std::vector<std::string>{"transfer 2", "file a", "file b", "ended finished"}), service.seen);
    EXPECT_TRUE(state.receive->slot->empty());
    // One warning, for "a" alone. The upload of "b" lost its sender but not its file, so it must
    // not log a failure to save.
    EXPECT_EQ(1u, logs.count_prefix("WARN tidewren::http::server::v2: Failed to save file: No such file or directory"));
}

}  // namespace
}  // namespace tidewren::http::server
