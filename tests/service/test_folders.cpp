// Received files kept in their folders: the folders an offered name leads through, and the
// placement of each file in the folders its session makes below the download directory.

#include "service/folders.hpp"

#include "support/certificates.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace tidewren::service::files {
namespace {

namespace fs = std::filesystem;
using test::read_file;

TEST(ReceivedFolders, EveryUsablePieceBeforeTheNameMadeSafe) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"photo.jpg", {}},
        {"album/", {}},
        {"album/sub/b.txt", {"album", "sub"}},
        {"album\\sub\\b.txt", {"album", "sub"}},
        {"../../etc/passwd", {"etc"}},
        {"/a//./b/../c.txt", {"a", "b"}},
        {"a\xE2\x80\xAE" "b/c:d/x", {"a_b", "c_d"}},
        {"con/ends with dots../x", {"_", "ends with dots_"}},
    };
    for (const auto& [offered, folders] : cases)
        EXPECT_EQ(folders, received_folders(offered)) << offered;

    // However deep a name leads, a file is kept in as many folders at most.
    std::string deep;
    for (std::size_t i = 0; i < max_folder_depth + 8; ++i)
        deep += std::to_string(i) + "/";
    const auto kept = received_folders(deep + "x.txt");
    ASSERT_EQ(max_folder_depth, kept.size());
    EXPECT_EQ("0", kept.front());
    EXPECT_EQ(std::to_string(max_folder_depth - 1), kept.back());
}

// A download directory with its inbox, and an incoming session's folders in it.
class Folders : public ::testing::Test {
protected:
    fs::path dir = test::make_temp_dir("tw-folders");
    fs::path downloads = dir / "downloads";
    fs::path outside = dir / "outside";
    Inbox inbox{make_downloads()};
    SessionFolders session;

    Directory make_downloads() {
        fs::create_directories(downloads);
        fs::create_directories(outside);
        return open_directory(downloads).value();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Stages `content` as the server writes it and places it under `folders`.
    Placed receive(const std::vector<std::string>& folders, const std::string& name, const std::string& content,
                   SessionFolders& in) {
        auto staged = stage(inbox, name);
        EXPECT_TRUE(staged) << staged.error();
        EXPECT_EQ(static_cast<ssize_t>(content.size()), ::write(staged->file->get(), content.data(), content.size()));
        auto placed = place_in_folders(*staged, inbox.download(), folders, name, in);
        EXPECT_FALSE(fs::exists(staged->path()));
        return placed;
    }
    Placed receive(const std::vector<std::string>& folders, const std::string& name, const std::string& content) {
        return receive(folders, name, content, session);
    }
};

TEST_F(Folders, ASessionsFilesShareItsFoldersAndASecondSessionLandsBeside) {
    struct Case {
        std::vector<std::string> folders;
        std::string name;
        fs::path placed;
    };
    const std::vector<Case> first{
        {{"album"}, "a.txt", "album/a.txt"},
        {{"album", "sub"}, "b.txt", "album/sub/b.txt"},
        {{"album", "sub"}, "b.txt", "album/sub/b (2).txt"},
        {{"album", "sub", "deeper"}, "a.txt", "album/sub/deeper/a.txt"},
        {{"other"}, "a.txt", "other/a.txt"},
    };
    for (const auto& c : first) {
        auto placed = receive(c.folders, c.name, c.placed.string());
        ASSERT_TRUE(placed) << placed.error().error.message();
        EXPECT_EQ(downloads / c.placed, *placed);
        EXPECT_EQ(c.placed.string(), read_file(*placed));
    }
    // The same folder in another session: whole, beside the first, nothing mixed into it.
    SessionFolders again;
    const std::vector<Case> second{
        {{"album"}, "a.txt", "album (2)/a.txt"},
        {{"album", "sub"}, "b.txt", "album (2)/sub/b.txt"},
    };
    for (const auto& c : second) {
        auto placed = receive(c.folders, c.name, "again", again);
        ASSERT_TRUE(placed) << placed.error().error.message();
        EXPECT_EQ(downloads / c.placed, *placed);
    }
    EXPECT_EQ("album/a.txt", read_file(downloads / "album/a.txt"));
    EXPECT_FALSE(fs::exists(downloads / "album/sub/b (3).txt"));
}

// Whatever holds a folder's name (a link, a file, a folder the session did not make, at
// the start or between two files) is left as it is, and nothing lands outside.
TEST_F(Folders, NoLinkIsFollowedAndNothingLeavesTheDownloadDirectory) {
    fs::create_directory_symlink(outside, downloads / "album");
    std::ofstream(downloads / "docs") << "a file";
    fs::create_directory(downloads / "mine");
    struct Case {
        std::vector<std::string> folders;
        fs::path placed;
    };
    const std::vector<Case> cases{
        {{"album"}, "album (2)/a.txt"},
        {{"docs"}, "docs (2)/a.txt"},
        {{"mine"}, "mine (2)/a.txt"},
        {{"photos", "sub"}, "photos/sub/a.txt"},
    };
    for (const auto& c : cases) {
        auto placed = receive(c.folders, "a.txt", "a");
        ASSERT_TRUE(placed) << placed.error().error.message();
        EXPECT_EQ(downloads / c.placed, *placed);
    }
    // Between two files: a link in place of a folder the session made, at either depth.
    fs::remove_all(downloads / "photos/sub");
    fs::create_directory_symlink(outside, downloads / "photos/sub");
    auto placed = receive({"photos", "sub"}, "b.txt", "b");
    ASSERT_TRUE(placed) << placed.error().error.message();
    EXPECT_EQ(downloads / "photos/sub (2)/b.txt", *placed);
    fs::rename(downloads / "photos", dir / "photos moved");
    fs::create_directory_symlink(outside, downloads / "photos");
    placed = receive({"photos", "sub"}, "c.txt", "c");
    ASSERT_TRUE(placed) << placed.error().error.message();
    EXPECT_EQ(downloads / "photos (2)/sub/c.txt", *placed);

    // A piece that is no single folder name is refused, whoever passes it.
    for (const auto& bad : std::vector<std::vector<std::string>>{{".."}, {"a", "../../outside"}, {""}, {"."}}) {
        placed = receive(bad, "x.txt", "x");
        ASSERT_FALSE(placed) << bad.back();
        EXPECT_EQ(EINVAL, placed.error().cause.value());
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(downloads / "album"));
    EXPECT_EQ("a file", read_file(downloads / "docs"));
    EXPECT_TRUE(fs::is_empty(downloads / "mine"));
}

// A folder that cannot be made fails the file, names the folder, and leaves no staged file.
TEST_F(Folders, AFolderThatCannotBeMadeFailsTheFile) {
    fs::create_directory(dir / "went");
    auto went = open_directory(dir / "went").value();
    fs::remove(dir / "went");
    auto staged = stage(inbox, "a.txt");
    ASSERT_TRUE(staged);
    const auto placed = place_in_folders(*staged, went, {"album"}, "a.txt", session);
    ASSERT_FALSE(placed);
    EXPECT_EQ("Failed to create " + (dir / "went" / "album").string() + ": No such file or directory (os error 2)",
              placed.error().error.message());
    EXPECT_EQ(ENOENT, placed.error().cause.value());
    EXPECT_FALSE(fs::exists(staged->path()));
}

}  // namespace
}  // namespace tidewren::service::files
