// The service's disk work: numbered names, staging reservations, no-clobber durable
// moves, the directories made and removed, the sizes of offered files; the blocking
// functions directly, and their file-pool forms on a runtime.

#include "service/files.hpp"

#include "core/runtime/runtime.hpp"
#include "core/util/utf8.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tidewren::service::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::read_file;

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

TEST(StagingAndMoving, NeverShareOrReplaceAFile) {
    const auto dir = test::make_temp_dir("tw-staging");
    // Two uploads of one name reserve two staging files.
    const auto first = reserve_unique_path(dir / "inbox-missing", "a.txt");  // cannot be created: path all the same
    EXPECT_EQ(dir / "inbox-missing" / "a.txt", first);
    fs::create_directory(dir / "inbox");
    const auto one = reserve_unique_path(dir / "inbox", "a.txt");
    const auto two = reserve_unique_path(dir / "inbox", "a.txt");
    EXPECT_EQ(dir / "inbox" / "a.txt", one);
    EXPECT_EQ(dir / "inbox" / "a (2).txt", two);
    EXPECT_TRUE(fs::exists(one));
    EXPECT_TRUE(fs::exists(two));

    // Moving next to an existing file of the name keeps both.
    fs::create_directory(dir / "downloads");
    write_file(dir / "downloads" / "a.txt", "kept");
    write_file(one, "new");
    auto moved = move_without_replacing(one, dir / "downloads", "a.txt");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(dir / "downloads" / "a (2).txt", *moved);
    EXPECT_EQ("kept", read_file(dir / "downloads" / "a.txt"));
    EXPECT_EQ("new", read_file(*moved));
    EXPECT_FALSE(fs::exists(one));

    // Anything under a name takes it, a link that leads nowhere too: the next number is
    // tried, and the link is left as it is.
    fs::create_symlink(dir / "nowhere", dir / "downloads" / "b.txt");
    fs::create_symlink(dir / "nowhere", dir / "downloads" / "a (3).txt");
    write_file(two, "second");
    moved = move_without_replacing(two, dir / "downloads", "a.txt");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(dir / "downloads" / "a (4).txt", *moved);
    const auto staged = reserve_unique_path(dir / "downloads", "b.txt");
    EXPECT_EQ(dir / "downloads" / "b (2).txt", staged);
    EXPECT_TRUE(fs::is_symlink(dir / "downloads" / "b.txt"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // A staging file that vanished is an error with the system's text.
    auto missing = move_without_replacing(dir / "inbox" / "gone", dir / "downloads", "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ("No such file or directory", missing.error().message());
    fs::remove_all(dir);
}

TEST(Place, MovesBesideWhatIsThereOrRemovesTheStagingFile) {
    const auto dir = test::make_temp_dir("tw-place");
    fs::create_directory(dir / "inbox");
    fs::create_directory(dir / "downloads");
    write_file(dir / "downloads" / "a.txt", "kept");

    // Under the next free name, and the staging file is gone.
    write_file(dir / "inbox" / "a.txt", "new");
    auto placed = place(dir / "inbox" / "a.txt", dir / "downloads", "a.txt");
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(dir / "downloads" / "a (2).txt", *placed);
    EXPECT_EQ("new", read_file(*placed));
    EXPECT_EQ("kept", read_file(dir / "downloads" / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "inbox" / "a.txt"));

    // A move that fails (the download directory went) leaves no staging file behind.
    write_file(dir / "inbox" / "b.txt", "lost");
    placed = place(dir / "inbox" / "b.txt", dir / "gone", "b.txt");
    ASSERT_FALSE(placed);
    EXPECT_EQ("No such file or directory", placed.error().message());
    EXPECT_FALSE(fs::exists(dir / "inbox" / "b.txt"));
    fs::remove_all(dir);
}

TEST(SyncDirectory, ZeroOrTheSystemsError) {
    const auto dir = test::make_temp_dir("tw-sync");
    write_file(dir / "file", "x");
    const std::vector<std::pair<fs::path, int>> cases{
        {dir, 0},
        {dir / "missing", ENOENT},
        {dir / "file", ENOTDIR},
    };
    for (const auto& [path, error] : cases)
        EXPECT_EQ(error, sync_directory(path)) << path;
    fs::remove_all(dir);
}

TEST(Directories, MadeWhereMissingAndRemovedOnlyAsAsked) {
    const auto dir = test::make_temp_dir("tw-dirs");
    EXPECT_FALSE(make_directories(dir / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_FALSE(make_directories(dir / "a" / "b"));  // already there
    write_file(dir / "file", "x");
    EXPECT_TRUE(make_directories(dir / "file" / "sub"));

    // The inbox goes at the end of a session only when nothing is left in it.
    write_file(dir / "a" / "b" / "left", "x");
    EXPECT_FALSE(remove_if_empty(dir / "a" / "b"));
    EXPECT_TRUE(fs::exists(dir / "a" / "b" / "left"));
    EXPECT_TRUE(discard(dir / "a" / "b" / "left"));
    EXPECT_FALSE(discard(dir / "a" / "b" / "left"));
    EXPECT_TRUE(remove_if_empty(dir / "a" / "b"));
    EXPECT_FALSE(fs::exists(dir / "a" / "b"));
    EXPECT_FALSE(remove_if_empty(dir / "a" / "b"));

    // Leftovers of an earlier run go whole; a link there goes, not what it leads to.
    fs::create_directories(dir / "old" / "deep");
    write_file(dir / "old" / "deep" / "part", "x");
    EXPECT_FALSE(remove_tree(dir / "old"));
    EXPECT_FALSE(fs::exists(dir / "old"));
    fs::create_directory_symlink(dir / "a", dir / "link");
    write_file(dir / "a" / "kept", "x");
    EXPECT_FALSE(remove_tree(dir / "link"));
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ("x", read_file(dir / "a" / "kept"));
    EXPECT_FALSE(remove_tree(dir / "nothing"));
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
        const auto inbox = dir / "inbox";
        const auto downloads = dir / "downloads";
        const std::string name = "a.txt";
        const auto made = co_await make_directories(pool, downloads);
        EXPECT_FALSE(made);
        const auto one = co_await reserve_unique_path(pool, inbox, name);  // creates the inbox
        const auto two = co_await reserve_unique_path(pool, inbox, name);
        EXPECT_EQ(inbox / "a.txt", one);
        EXPECT_EQ(inbox / "a (2).txt", two);
        write_file(one, "new");
        const auto placed = co_await place(pool, one, downloads, name);
        EXPECT_TRUE(placed && *placed == downloads / "a.txt");
        EXPECT_EQ("new", read_file(downloads / "a.txt"));
        const auto discarded = co_await discard(pool, two);
        EXPECT_TRUE(discarded);
        const auto removed = co_await remove_if_empty(pool, inbox);
        EXPECT_TRUE(removed);
        const std::vector<std::string> paths{(downloads / "a.txt").string(), (inbox / "a.txt").string()};
        const auto sizes = co_await sizes_of(pool, paths);
        EXPECT_EQ((std::vector<std::optional<std::uint64_t>>{3, std::nullopt}), sizes);
        const auto tree = co_await remove_tree(pool, dir);
        EXPECT_FALSE(tree);
        co_return 0;
    }());
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace tidewren::service::files
