// Real helpers and what else runs on their machine: a second helper on the same data
// directory, another helper sharing the download directory, and another local user (uid
// 65534, through setpriv) who may write into a download directory open to all and tries
// to redirect what the helper stages there.

#include "support/eventually.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/helper.hpp"
#include "support/process.hpp"
#include "support/test_hosts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tidewren::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string attacker = "/usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups ";

struct stat status_of(const fs::path& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st;
}

// The regular files in `dir` (none when it is missing).
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            found.push_back(it->path());
    return found;
}

TEST(OneHelperPerDataDirectory, ASecondHelperOnTheSameDataDirectoryFailsItsStart) {
    TestHosts hosts{2};
    const auto root = make_temp_dir("tw-one-data");
    Helper first(TIDEWREN_HELPER, hosts, 0, "First", root / "first");
    ASSERT_TRUE(first.started());

    Helper second(TIDEWREN_HELPER, hosts, 1, "Second", HelperDirs{root / "first" / "data", root / "second"});
    EXPECT_FALSE(second.started());
    ASSERT_FALSE(second.seen().empty());
    EXPECT_EQ(R"({"type":"error","message":"dataDir: )" + (root / "first" / "data").string() +
                  R"( is in use by another tidewren-helper"})",
              second.seen().back().line);
    EXPECT_EQ(1, second.exit_status());
    EXPECT_FALSE(fs::exists(root / "second"));  // it stopped before anything else

    // The first runs on, and holds its directory still.
    first.command(R"({"cmd":"status"})");
    auto status = first.next("status", 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ("First", status->text("alias"));
    Helper third(TIDEWREN_HELPER, hosts, 1, "Third", HelperDirs{root / "first" / "data", root / "third"});
    EXPECT_FALSE(third.started());
    fs::remove_all(root);
}

// Alpha (host 0) sends to Beta (host 1), whose download directory is open to all, as a
// shared one often is. Host 2 runs whatever else a test starts on the same file system.
class LocalMachine : public ::testing::Test {
protected:
    TestHosts hosts{3};
    fs::path root = make_temp_dir("tw-local");
    fs::path downloads = root / "b" / "downloads";
    std::optional<Helper> a;
    std::optional<Helper> b;
    std::string b_fingerprint;

    void SetUp() override {
        hosts.link(0, 1);
        // The other user may pass through the test's directories, and write only where a
        // test opens a directory to all.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(downloads);
        fs::permissions(root / "b", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(downloads, fs::perms::all);
        a.emplace(TIDEWREN_HELPER, hosts, 0, "Alpha", root / "a");
        b.emplace(TIDEWREN_HELPER, hosts, 1, "Beta", HelperDirs{root / "b" / "data", downloads});
        ASSERT_TRUE(a->started() && b->started());
        auto seen = a->wait_for_peer("Beta");
        ASSERT_TRUE(seen);
        b_fingerprint = *seen;
        fs::create_directories(root / "out");
    }
    void TearDown() override {
        a.reset();
        b.reset();
        fs::remove_all(root);
    }

    // Sends `path` from Alpha and has Beta accept it; Beta's "receive_file_done".
    std::optional<Event> send_and_accept(const fs::path& path) {
        a->command(send_line(b_fingerprint, {path}));
        auto request = b->next("receive_request");
        if (!request)
            return std::nullopt;
        b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
        return b->next("receive_file_done", 120s);
    }
};

TEST_F(LocalMachine, AnotherHelperSharingTheDownloadDirectoryLeavesATransferUnderWayAlone) {
    // Alpha's link carries 16 Mbit/s: the transfer is under way for seconds.
    hosts.exec_checked(0, {"tc", "qdisc", "add", "dev", "tw0", "root", "tbf", "rate", "16mbit", "burst", "64kb",
                           "latency", "1s"});
    const auto big = root / "out" / "big.bin";
    write_random_file(big, 8 << 20, 7);
    a->command(send_line(b_fingerprint, {big}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request);
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    const auto inbox = downloads / ".tidewren-inbox";
    std::vector<fs::path> staged;
    ASSERT_TRUE(eventually([&] {
        staged = files_in(inbox);
        return staged.size() == 1 && fs::file_size(staged[0]) > 0;
    }));
    const auto before = status_of(staged[0]);

    // Gamma starts on the same download directory with a data directory of its own: its
    // clean-up of the inbox passes over the file Beta is writing.
    Helper c(TIDEWREN_HELPER, hosts, 2, "Gamma", HelperDirs{root / "c" / "data", downloads});
    ASSERT_TRUE(c.started());
    const auto after = status_of(staged[0]);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_LT(after.st_size, 8 << 20) << "the transfer was over before Gamma started";

    auto done = b->next("receive_file_done", 120s);
    ASSERT_TRUE(done);
    EXPECT_EQ((downloads / "big.bin").string(), done->text("path")) << done->line;
    EXPECT_TRUE(read_file(big) == read_file(downloads / "big.bin"));  // not printed: megabytes
    auto sent = a->next("send_end", 60s);
    ASSERT_TRUE(sent);
    EXPECT_EQ("sent", sent->text("status")) << sent->line;
}

TEST_F(LocalMachine, AnInboxLinkPlantedByAnotherUserIsRefused) {
    const auto private_dir = root / "private";
    fs::create_directory(private_dir);
    fs::permissions(private_dir, fs::perms::owner_all);
    const auto inbox = downloads / ".tidewren-inbox";
    ASSERT_FALSE(fs::exists(inbox));  // emptied at start, made at the first file
    const auto planted = run_command(attacker + "ln -s " + private_dir.string() + " " + inbox.string());
    ASSERT_EQ(0, planted.status) << planted.output;
    const auto untouched = status_of(private_dir);

    std::ofstream(root / "out" / "note.txt") << "for Beta";
    auto done = send_and_accept(root / "out" / "note.txt");
    ASSERT_TRUE(done);
    EXPECT_EQ(R"({"type":"receive_file_done","sessionId":")" + done->text("sessionId") +
                  R"(","fileName":"note.txt","path":null,"error":"Refusing the staging directory )" + inbox.string() +
                  R"(: it is a symbolic link"})",
              done->line);
    auto sent = a->next("send_end");
    ASSERT_TRUE(sent);
    EXPECT_EQ("error", sent->text("status")) << sent->line;
    EXPECT_TRUE(fs::is_empty(private_dir));
    const auto now = status_of(private_dir);
    EXPECT_EQ(untouched.st_mtim.tv_sec, now.st_mtim.tv_sec);
    EXPECT_EQ(untouched.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(downloads / "note.txt"));
}

TEST_F(LocalMachine, AStagedFileSwappedForALinkNeverRedirectsTheContent) {
    const auto secret = root / "secret";
    std::ofstream(secret) << "root's own";
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const auto den = root / "attacker";
    fs::create_directory(den);
    fs::permissions(den, fs::perms::all);
    const auto script = fs::path(__FILE__).parent_path() / "local_attacker.py";
    auto attack = std::async(std::launch::async, [&] {
        return run_command(attacker + "/usr/bin/python3 " + script.string() + " --inbox " +
                           (downloads / ".tidewren-inbox").string() + " --target " + secret.string() + " --stop " +
                           (den / "stop").string() + " --ready " + (den / "ready").string());
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(den / "ready"); }));

    const auto big = root / "out" / "big.bin";
    write_random_file(big, 32 << 20, 9);
    auto done = send_and_accept(big);
    std::ofstream(den / "stop") << "";
    const auto attacked = attack.get();
    ASSERT_TRUE(done);
    EXPECT_EQ(0, attacked.status) << attacked.output;

    EXPECT_TRUE(read_file(secret) == "root's own") << attacked.output;  // not printed: it may hold megabytes
    EXPECT_EQ(0600u, status_of(secret).st_mode & 07777);
    auto sent = a->next("send_end");
    ASSERT_TRUE(sent);
    // Kept intact, or failed on both sides: never "sent" for what was not kept.
    if (done->at("error").is_null()) {
        const fs::path path = done->text("path");
        EXPECT_FALSE(fs::is_symlink(path)) << done->line;
        EXPECT_TRUE(read_file(big) == read_file(path)) << done->line;
        EXPECT_EQ("sent", sent->text("status")) << sent->line;
    } else {
        EXPECT_NE("sent", sent->text("status")) << sent->line;
        EXPECT_FALSE(fs::exists(downloads / "big.bin"));
    }
}

}  // namespace
}  // namespace tidewren::test
