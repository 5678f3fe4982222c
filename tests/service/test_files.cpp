// The service's disk work: numbered names, the data directory's lock, staged files and the
// inbox they are made in, no-clobber durable moves, the clean-up at start, the sizes of
// offered files; the blocking functions directly, and their file-pool forms on a runtime.

#include "service/files.hpp"

#include "core/runtime/runtime.hpp"
#include "core/util/utf8.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tidewren::service::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::read_file;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(NumberedName, NumberBeforeTheExtensionAndShortenedToFit) {
    const std::string long_stem(251, 'x');    // with ".txt": 255 bytes
    std::string o_umlauts;
    for (int i = 0; i < 126; ++i)
        o_umlauts += "\xC3\xB6";
    struct Case {
        std::string name;
        std::uint64_t n;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"photo.jpg", 1, 255, "photo.jpg"},
        {"photo.jpg", 3, 255, "photo (3).jpg"},
        {"README", 2, 255, "README (2)"},
        {".bashrc", 2, 255, " (2).bashrc"},
        {"archive.tar.gz", 2, 255, "archive.tar (2).gz"},
        {long_stem + ".txt", 1, 255, long_stem + ".txt"},
        {long_stem + ".txt", 2, 255, std::string(247, 'x') + " (2).txt"},
        {long_stem + ".txt", 12345, 255, std::string(243, 'x') + " (12345).txt"},
        {long_stem + ".txt", 1, 100, std::string(96, 'x') + ".txt"},  // a directory that takes less
        // Cut on a character boundary: 255 - 4 - 4 = 247 bytes leave 123 whole characters.
        {o_umlauts + ".txt", 2, 255, o_umlauts.substr(0, 246) + " (2).txt"},
        // An extension that leaves no room for a stem is cut like the rest of the name.
        {"a." + std::string(253, 'e'), 2, 255, "a." + std::string(249, 'e') + " (2)"},
    };
    for (const auto& c : cases) {
        const auto name = numbered_name(c.name, c.n, c.limit);
        EXPECT_EQ(c.expected, name) << c.name.size() << " bytes, n = " << c.n;
        EXPECT_LE(name.size(), c.limit);
        EXPECT_TRUE(util::is_valid_utf8(name));
    }
}

// The download directory of a test, open, with its inbox.
struct Downloads {
    explicit Downloads(const fs::path& dir) : path(dir), inbox(open_directory(dir).value()) {}
    fs::path path;
    Inbox inbox;
};

// Writes `content` into a staged file through its descriptor.
void write_staged(const StagedFile& staged, const std::string& content) {
    ASSERT_EQ(static_cast<ssize_t>(content.size()), ::write(staged.file->get(), content.data(), content.size()));
}

// Whether another open of `path` could lock it now (false: someone holds its lock).
bool lockable(const fs::path& path) {
    const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

mode_t current_umask() {
    const auto mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST(StagingAndMoving, NeverShareOrReplaceAFile) {
    const auto dir = test::make_temp_dir("tw-staging");
    fs::create_directory(dir / "downloads");
    Downloads downloads(dir / "downloads");
    const auto inbox = dir / "downloads" / ".tidewren-inbox";
    // Two uploads of one name stage two files, each created empty, locked and private
    // to nobody but the inbox (made 0700).
    auto one = stage(downloads.inbox, "a.txt");
    auto two = stage(downloads.inbox, "a.txt");
    ASSERT_TRUE(one && two) << (one ? two.error() : one.error());
    EXPECT_EQ(inbox / "a.txt", one->path());
    EXPECT_EQ(inbox / "a (2).txt", two->path());
    EXPECT_EQ(0700u, mode_of(inbox));
    EXPECT_EQ(0666u & ~current_umask(), mode_of(one->path()));
    EXPECT_EQ("", read_file(one->path()));
    EXPECT_FALSE(lockable(one->path()));
    EXPECT_FALSE(lockable(two->path()));

    // Moving next to an existing file of the name keeps both.
    write_file(dir / "downloads" / "a.txt", "kept");
    write_staged(*one, "new");
    const auto& target = downloads.inbox.download();
    auto moved = move_without_replacing(one->inbox, one->name, target, "a.txt");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(dir / "downloads" / "a (2).txt", *moved);
    EXPECT_EQ("kept", read_file(dir / "downloads" / "a.txt"));
    EXPECT_EQ("new", read_file(*moved));
    EXPECT_FALSE(fs::exists(one->path()));

    // Anything under a name takes it, a link that leads nowhere too: the next number is
    // tried, and the link is left as it is, in the download directory as in the inbox.
    fs::create_symlink(dir / "nowhere", dir / "downloads" / "a (3).txt");
    write_staged(*two, "second");
    moved = move_without_replacing(two->inbox, two->name, target, "a.txt");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(dir / "downloads" / "a (4).txt", *moved);
    EXPECT_EQ("second", read_file(*moved));
    fs::create_symlink(dir / "nowhere", inbox / "b.txt");
    const auto beside = stage(downloads.inbox, "b.txt");
    ASSERT_TRUE(beside);
    EXPECT_EQ(inbox / "b (2).txt", beside->path());
    EXPECT_TRUE(fs::is_symlink(inbox / "b.txt"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // A staged file that vanished is an error with the system's text.
    auto missing = move_without_replacing(two->inbox, "gone", target, "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ("No such file or directory", missing.error().message());

    // A download directory that went: the inbox cannot be made, and says where.
    fs::create_directory(dir / "went");
    Downloads went(dir / "went");
    fs::remove(dir / "went");
    const auto nowhere = stage(went.inbox, "a.txt");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ("Failed to create " + (dir / "went" / ".tidewren-inbox").string() +
                  ": No such file or directory (os error 2)",
              nowhere.error().message());
    fs::remove_all(dir);
}

TEST(Inbox, OnlyADirectoryOfOurOwnIsUsedAndNothingIsWrittenThroughAnythingElse) {
    const auto dir = test::make_temp_dir("tw-inbox");
    fs::create_directory(dir / "private");
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> plant;  // puts it in the inbox's place
        std::string refusal;                         // empty: used
    };
    const std::vector<Case> cases{
        {"missing", [](const fs::path&) {}, ""},
        {"a directory of ours open to all", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms::all); }, ""},
        {"a link to a directory", [&](const fs::path& p) { fs::create_directory_symlink(dir / "private", p); },
         "it is a symbolic link"},
        {"a link that leads nowhere", [&](const fs::path& p) { fs::create_symlink(dir / "private" / "new", p); },
         "it is a symbolic link"},
        {"a file", [](const fs::path& p) { write_file(p, "x"); }, "it is not a directory"},
        {"another user's directory",
         [](const fs::path& p) {
             fs::create_directory(p);
             ASSERT_EQ(0, ::chown(p.c_str(), 65534, 65534));
         },
         "it belongs to another user"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto downloads_path = dir / std::to_string(++n);
        fs::create_directory(downloads_path);
        const auto inbox = downloads_path / ".tidewren-inbox";
        c.plant(inbox);
        Downloads downloads(downloads_path);
        auto staged = stage(downloads.inbox, "a.txt");
        if (c.refusal.empty()) {
            ASSERT_TRUE(staged) << c.what << ": " << staged.error();
            EXPECT_EQ(inbox / "a.txt", staged->path()) << c.what;
            EXPECT_EQ(0700u, mode_of(inbox)) << c.what;
        } else {
            ASSERT_FALSE(staged) << c.what;
            EXPECT_EQ("Refusing the staging directory " + inbox.string() + ": " + c.refusal, staged.error().message())
                << c.what;
        }
        EXPECT_TRUE(fs::is_empty(dir / "private")) << c.what;
    }
    fs::remove_all(dir);
}

TEST(Inbox, RemovedWhenEmptyAndMadeAgainWhenNeeded) {
    const auto dir = test::make_temp_dir("tw-inbox-again");
    Downloads downloads(dir);
    const auto inbox = dir / ".tidewren-inbox";
    auto staged = stage(downloads.inbox, "a.txt");
    ASSERT_TRUE(staged);
    EXPECT_FALSE(remove_if_empty(downloads.inbox));
    EXPECT_TRUE(fs::exists(staged->path()));
    EXPECT_TRUE(discard(*staged));
    EXPECT_FALSE(discard(*staged));
    EXPECT_TRUE(remove_if_empty(downloads.inbox));
    EXPECT_FALSE(fs::exists(inbox));
    EXPECT_FALSE(remove_if_empty(downloads.inbox));

    // Made again at the next file; and once more when another helper removed it empty
    // behind this one's back.
    for (int i = 0; i < 2; ++i) {
        auto again = stage(downloads.inbox, "b.txt");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(inbox / "b.txt", again->path());
        EXPECT_TRUE(discard(*again));
        fs::remove(inbox);
    }

    // A name that is no longer the staged file is not removed.
    auto swapped = stage(downloads.inbox, "c.txt");
    ASSERT_TRUE(swapped);
    fs::remove(swapped->path());
    write_file(swapped->path(), "someone else's");
    EXPECT_FALSE(discard(*swapped));
    EXPECT_EQ("someone else's", read_file(swapped->path()));
    fs::remove_all(dir);
}

TEST(Place, MovesBesideWhatIsThereOrRemovesTheStagedFile) {
    const auto dir = test::make_temp_dir("tw-place");
    fs::create_directory(dir / "downloads");
    Downloads downloads(dir / "downloads");
    write_file(dir / "downloads" / "a.txt", "kept");

    // Under the next free name, and the staged file is gone.
    auto staged = stage(downloads.inbox, "a.txt");
    ASSERT_TRUE(staged);
    write_staged(*staged, "new");
    auto placed = place(*staged, downloads.inbox.download(), "a.txt");
    ASSERT_TRUE(placed) << placed.error().error.message();
    EXPECT_EQ(dir / "downloads" / "a (2).txt", *placed);
    EXPECT_EQ("new", read_file(*placed));
    EXPECT_EQ("kept", read_file(dir / "downloads" / "a.txt"));
    EXPECT_FALSE(fs::exists(staged->path()));

    // A move that fails (the target directory went) leaves no staged file behind; its
    // cause, for the peer, is the system's error alone.
    fs::create_directory(dir / "gone");
    auto gone = open_directory(dir / "gone");
    ASSERT_TRUE(gone);
    fs::remove(dir / "gone");
    staged = stage(downloads.inbox, "b.txt");
    ASSERT_TRUE(staged);
    placed = place(*staged, *gone, "b.txt");
    ASSERT_FALSE(placed);
    EXPECT_EQ("No such file or directory", placed.error().error.message());
    EXPECT_EQ(ENOENT, placed.error().cause.value());
    EXPECT_FALSE(fs::exists(staged->path()));
    fs::remove_all(dir);
}

// Thousands of files of one name, as a peer may offer them: with the numbers of one
// session, each is staged and placed trying one name (or one more for each name something
// else held), never every earlier number again, and still under the first free name.
TEST(NameNumbers, ManyFilesOfOneNameEachTryOneName) {
    constexpr std::uint64_t count = 2000;
    const auto dir = test::make_temp_dir("tw-numbers");
    fs::create_directory(dir / "downloads");
    Downloads downloads(dir / "downloads");
    write_file(dir / "downloads" / "x.txt", "kept");
    fs::create_symlink(dir / "nowhere", dir / "downloads" / "x (3).txt");

    NameNumbers staging;
    NameNumbers placing;
    for (std::uint64_t i = 1; i <= count; ++i) {
        auto staged = stage(downloads.inbox, "x.txt", &staging);
        ASSERT_TRUE(staged) << staged.error();
        ASSERT_EQ(numbered_name("x.txt", i), staged->name);
        auto placed = move_without_replacing(staged->inbox, staged->name, downloads.inbox.download(), "x.txt", &placing);
        ASSERT_TRUE(placed) << placed.error().message();
        // x.txt and x (3).txt were there: the first goes to (2), the next from (4) on.
        const auto expected = i == 1 ? 2 : i + 2;
        ASSERT_EQ(dir / "downloads" / numbered_name("x.txt", expected), *placed);
        // The staged name stays taken in the inbox, as by uploads still under way.
        write_file(staged->path(), "");
    }
    EXPECT_EQ(count, staging.names_tried());
    EXPECT_EQ(count + 2, placing.names_tried());
    EXPECT_EQ("kept", read_file(dir / "downloads" / "x.txt"));
    EXPECT_TRUE(fs::is_symlink(dir / "downloads" / "x (3).txt"));

    // The numbers of a new session start from the first free name again: a name freed
    // meanwhile is taken.
    fs::remove(dir / "downloads" / "x (7).txt");
    NameNumbers next_staging;
    NameNumbers next_placing;
    auto staged = stage(downloads.inbox, "x.txt", &next_staging);
    ASSERT_TRUE(staged);
    EXPECT_EQ(numbered_name("x.txt", count + 1), staged->name);
    auto placed = place(*staged, downloads.inbox.download(), "x.txt", &next_placing);
    ASSERT_TRUE(placed);
    EXPECT_EQ(dir / "downloads" / "x (7).txt", *placed);
    fs::remove_all(dir);
}

TEST(SyncDirectory, ZeroOrTheSystemsError) {
    const auto dir = test::make_temp_dir("tw-sync");
    const auto open = open_directory(dir);
    ASSERT_TRUE(open);
    EXPECT_EQ(0, sync_directory(*open));
    EXPECT_EQ(EBADF, sync_directory(Directory{dir, std::make_shared<const util::UniqueFd>(-1)}));
    // Many directories, more than the syncs of directories are kept for: each still syncs.
    for (int i = 0; i < 100; ++i) {
        const auto sub = dir / std::to_string(i);
        fs::create_directory(sub);
        const auto opened = open_directory(sub);
        ASSERT_TRUE(opened) << sub;
        EXPECT_EQ(0, sync_directory(*opened)) << sub;
    }
    fs::remove_all(dir);
}

// A stand-in for fsync that holds its first call until released, and gives each call
// the error the test set for its number.
namespace held_sync {
std::mutex mutex;
std::condition_variable changed;
bool released = false;
int calls = 0;
std::vector<int> errors;  // by call, 0 for success; calls beyond it succeed

int sync(int) {
    std::unique_lock lock(mutex);
    const int call = calls++;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
    const int error = call < static_cast<int>(errors.size()) ? errors[static_cast<std::size_t>(call)] : 0;
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}
}  // namespace held_sync

// Callers that come while a sync runs wait for it, then share one sync that starts after
// they came: three files placed during one sync cost one more sync, not three, and each
// caller hears the outcome of the sync that covered it. A later caller gets a sync of
// its own.
TEST(SyncBatch, CallersDuringASyncShareTheNextOne) {
    held_sync::errors = {0, EIO};
    SyncBatch batch(&held_sync::sync);
    int first = -1;
    std::thread running([&] { first = batch.sync(7); });
    {
        std::unique_lock lock(held_sync::mutex);
        ASSERT_TRUE(held_sync::changed.wait_for(lock, 10s, [] { return held_sync::calls == 1; }));
    }
    std::vector<int> later(3, -1);
    std::vector<std::thread> callers;
    for (auto& result : later)
        callers.emplace_back([&batch, &result] { result = batch.sync(7); });
    for (int i = 0; i < 1000 && batch.waiting() < later.size(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(later.size(), batch.waiting());
    {
        std::lock_guard lock(held_sync::mutex);
        held_sync::released = true;
    }
    held_sync::changed.notify_all();
    running.join();
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(0, first);
    EXPECT_EQ(std::vector<int>(3, EIO), later);
    EXPECT_EQ(2u, batch.syncs());
    EXPECT_EQ(2, held_sync::calls);

    EXPECT_EQ(0, batch.sync(7));
    EXPECT_EQ(3u, batch.syncs());
}

TEST(LockDirectory, OneHolderAtATime) {
    const auto dir = test::make_temp_dir("tw-lock");
    auto first = lock_directory(dir);
    ASSERT_TRUE(first) << first.error();
    auto second = lock_directory(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(dir.string() + " is in use by another tidewren-helper", second.error().message());
    first->reset();  // the holder ends
    EXPECT_TRUE(lock_directory(dir));

    // The lock file is never reached through a link, nor made where nothing is.
    const auto linked = dir / "linked";
    fs::create_directory(linked);
    fs::create_symlink(dir / "elsewhere", linked / "helper.lock");
    const std::vector<std::pair<fs::path, std::string>> refused{
        {linked, "Too many levels of symbolic links"},
        {dir / "missing", "No such file or directory"},
    };
    for (const auto& [path, text] : refused) {
        auto locked = lock_directory(path);
        ASSERT_FALSE(locked) << path;
        EXPECT_EQ(text, locked.error().message()) << path;
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    fs::remove_all(dir);
}

TEST(ClearInbox, RemovesLeftoversAndLeavesWhatARunningHelperHolds) {
    const auto dir = test::make_temp_dir("tw-clear");
    fs::create_directory(dir / "downloads");
    Downloads downloads(dir / "downloads");
    const auto inbox = dir / "downloads" / ".tidewren-inbox";
    write_file(dir / "outside", "x");

    // A helper receiving now holds its file; an earlier run left a file, a link to a file
    // outside, a dangling link and an empty directory.
    auto held = stage(downloads.inbox, "receiving.bin");
    ASSERT_TRUE(held);
    write_staged(*held, "partial");
    write_file(inbox / "left.bin", "old");
    fs::create_symlink(dir / "outside", inbox / "link");
    fs::create_symlink(dir / "nowhere", inbox / "dangling");
    fs::create_directory(inbox / "empty");
    EXPECT_FALSE(clear_inbox(downloads.inbox.download()));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(inbox))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"receiving.bin"}, left);
    EXPECT_EQ("partial", read_file(held->path()));
    EXPECT_EQ("x", read_file(dir / "outside"));

    // Once its holder let go, it goes too, and the inbox with it.
    held = util::Result<StagedFile>(util::Error());
    EXPECT_TRUE(clear_inbox(downloads.inbox.download()));
    EXPECT_FALSE(fs::exists(inbox));
    EXPECT_TRUE(clear_inbox(downloads.inbox.download()));  // nothing there

    // A link in the inbox's place goes, not what it leads to; another user's directory
    // there is left as it is.
    fs::create_directory(dir / "elsewhere");
    write_file(dir / "elsewhere" / "kept", "x");
    fs::create_directory_symlink(dir / "elsewhere", inbox);
    EXPECT_TRUE(clear_inbox(downloads.inbox.download()));
    EXPECT_FALSE(fs::is_symlink(inbox));
    EXPECT_EQ("x", read_file(dir / "elsewhere" / "kept"));
    fs::create_directory(inbox);
    write_file(inbox / "theirs", "x");
    ASSERT_EQ(0, ::chown(inbox.c_str(), 65534, 65534));
    EXPECT_FALSE(clear_inbox(downloads.inbox.download()));
    EXPECT_EQ("x", read_file(inbox / "theirs"));
    fs::remove_all(dir);
}

TEST(Directories, MadeWhereMissing) {
    const auto dir = test::make_temp_dir("tw-dirs");
    EXPECT_FALSE(make_directories(dir / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_FALSE(make_directories(dir / "a" / "b"));  // already there
    write_file(dir / "file", "x");
    EXPECT_TRUE(make_directories(dir / "file" / "sub"));
    EXPECT_EQ("Not a directory", open_directory(dir / "file").error().message());
    fs::remove_all(dir);
}

TEST(SizesOf, WhatTheSystemReportsForEachPath) {
    const auto dir = test::make_temp_dir("tw-sizes");
    write_file(dir / "five", "hello");
    write_file(dir / "empty", "");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "five", dir / "to-five");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"five", 5},
        {"empty", 0},
        {"to-five", 5},
        {"missing", std::nullopt},
        {"dangling", std::nullopt},
        {"five/", std::nullopt},  // a file is no directory
    };
    std::vector<std::string> paths;
    for (const auto& [name, size] : cases)
        paths.push_back((dir / name).string());
    paths.push_back((dir / "sub").string());
    const auto sizes = sizes_of(paths);
    ASSERT_EQ(paths.size(), sizes.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].second, sizes[i]) << cases[i].first;
    // A folder is no file to offer: its "content" would fail on both sides after the accept.
    EXPECT_FALSE(sizes.back().has_value());
    fs::remove_all(dir);
}

TEST(OnTheFilePool, EachOperationDoesWhatItsBlockingFormDoes) {
    runtime::Runtime rt;
    const auto dir = test::make_temp_dir("tw-pool");
    auto& pool = rt.file_pool();
    // Every argument is named first: see docs/development.md on GCC 12 and temporaries
    // inside a co_await expression.
    rt.block_on([&]() -> asio::awaitable<int> {
        const auto downloads = dir / "downloads";
        const auto inbox_path = downloads / ".tidewren-inbox";
        const std::string name = "a.txt";
        const auto made = co_await make_directories(pool, downloads);
        EXPECT_FALSE(made);
        auto lock = co_await lock_directory(pool, dir);
        EXPECT_TRUE(lock);
        auto opened = co_await open_directory(pool, downloads);
        EXPECT_TRUE(opened);
        if (!opened)
            co_return 0;
        const auto download = *opened;
        auto inbox = std::make_shared<Inbox>(download);
        auto one = co_await stage(pool, inbox, name);  // makes the inbox
        auto two = co_await stage(pool, inbox, name);
        EXPECT_TRUE(one && two);
        if (!one || !two)
            co_return 0;
        EXPECT_EQ(inbox_path / "a.txt", one->path());
        EXPECT_EQ(inbox_path / "a (2).txt", two->path());
        write_staged(*one, "new");
        const auto placed = co_await place(pool, *one, download, name);
        EXPECT_TRUE(placed && *placed == downloads / "a.txt");
        EXPECT_EQ("new", read_file(downloads / "a.txt"));
        const auto discarded = co_await discard(pool, *two);
        EXPECT_TRUE(discarded);
        const auto removed = co_await remove_if_empty(pool, inbox);
        EXPECT_TRUE(removed);
        write_file(dir / "left", "x");
        fs::create_directory(inbox_path);
        fs::rename(dir / "left", inbox_path / "left");
        const auto cleared = co_await clear_inbox(pool, download);
        EXPECT_TRUE(cleared);
        const std::vector<std::string> paths{(downloads / "a.txt").string(), (inbox_path / "a.txt").string()};
        const auto sizes = co_await sizes_of(pool, paths);
        EXPECT_EQ((std::vector<std::optional<std::uint64_t>>{3, std::nullopt}), sizes);
        co_return 0;
    }());
    EXPECT_FALSE(fs::exists(dir / "downloads" / ".tidewren-inbox"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tidewren::service::files
