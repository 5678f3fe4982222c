// How far an upload has come, as a receiving helper reports it to a front end that asked
// for it: real helpers on test hosts, the sender's link slowed down so that an upload
// takes long enough to be seen under way.

#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/helper.hpp"
#include "support/test_hosts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tidewren::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The big file takes about a second and a half through the slowed link.
constexpr std::uint64_t big_size = 6ull << 20;

class ReceiveProgress : public ::testing::Test {
protected:
    // Alpha sends from host 0; Beta on host 1 asks for progress, Gamma on host 2 does not.
    TestHosts hosts{3};
    fs::path root = make_temp_dir("tw-progress");
    std::optional<Helper> alpha;
    std::optional<Helper> beta;
    std::optional<Helper> gamma;

    void SetUp() override {
        for (const auto& link : {hosts.link(0, 1), hosts.link(0, 2)})
            hosts.exec_checked(0, {"tc", "qdisc", "add", "dev", link.a.interface, "root", "tbf", "rate", "32mbit",
                                   "burst", "64kbit", "latency", "500ms"});
        alpha.emplace(TIDEWREN_HELPER, hosts, 0, "Alpha", root / "alpha");
        beta.emplace(TIDEWREN_HELPER, hosts, 1, "Beta",
                     HelperDirs{root / "beta" / "data", root / "beta" / "downloads", R"("receiveProgress":true)"});
        gamma.emplace(TIDEWREN_HELPER, hosts, 2, "Gamma", root / "gamma");
        ASSERT_TRUE(alpha->started() && beta->started() && gamma->started());
        fs::create_directories(root / "out");
        std::ofstream(root / "out" / "a.txt") << "small, and first";
        write_random_file(root / "out" / "big.bin", big_size);
    }
    void TearDown() override {
        alpha.reset();
        beta.reset();
        gamma.reset();
        fs::remove_all(root);
    }

    // Alpha sends both files to `receiver`, which accepts; true once both sides ended.
    // The request's id of big.bin in `big_id`.
    bool transfer(Helper& receiver, const std::string& alias, std::string& session_id, std::string& big_id) {
        const auto fingerprint = alpha->wait_for_peer(alias);
        if (!fingerprint)
            return false;
        alpha->command(send_line(*fingerprint, {root / "out" / "a.txt", root / "out" / "big.bin"}));
        const auto request = receiver.next("receive_request");
        if (!request)
            return false;
        session_id = request->text("sessionId");
        for (const auto& file : request->at("files").as_array())
            if (file.find("fileName")->as_string() == "big.bin")
                big_id = std::string(file.find("id")->as_string());
        receiver.command(R"({"cmd":"accept","sessionId":")" + session_id + R"("})");
        const auto sent = alpha->next("send_end");
        const auto ended = receiver.next("receive_end");
        return sent && sent->text("status") == "sent" && ended && ended->number("received") == 2;
    }

    static std::vector<Event> progress_of(const Helper& helper) {
        std::vector<Event> events;
        for (const auto& event : helper.seen())
            if (event.type() == "receive_progress")
                events.push_back(event);
        return events;
    }
};

TEST_F(ReceiveProgress, ComesWhileAFileIsUnderWayOnlyWhenAskedFor) {
    std::string session_id;
    std::string big_id;
    ASSERT_TRUE(transfer(*beta, "Beta", session_id, big_id));
    const auto reported = progress_of(*beta);
    ASSERT_FALSE(reported.empty());
    std::uint64_t before = 0;
    for (const auto& event : reported) {
        EXPECT_EQ(session_id, event.text("sessionId")) << event.line;
        EXPECT_EQ(big_id, event.text("fileId")) << event.line;
        EXPECT_EQ("big.bin", event.text("fileName")) << event.line;
        EXPECT_EQ(big_size, event.number("bytesTotal")) << event.line;
        // Never at the start or the end of the file, and only when it moved.
        EXPECT_GT(event.number("bytesDone"), before) << event.line;
        EXPECT_LT(event.number("bytesDone"), big_size) << event.line;
        before = event.number("bytesDone");
        // a.txt was done before big.bin began.
        EXPECT_EQ(1u, event.number("filesDone")) << event.line;
        EXPECT_EQ(2u, event.number("filesTotal")) << event.line;
    }
    // Every report comes before the file's end.
    const auto& seen = beta->seen();
    const auto last_progress = std::find_if(seen.rbegin(), seen.rend(),
                                            [](const Event& e) { return e.type() == "receive_progress"; });
    const auto big_done = std::find_if(seen.rbegin(), seen.rend(), [](const Event& e) {
        return e.type() == "receive_file_done" && e.text("fileName") == "big.bin";
    });
    ASSERT_NE(seen.rend(), big_done);
    EXPECT_LT(big_done - seen.rbegin(), last_progress - seen.rbegin());

    ASSERT_TRUE(transfer(*gamma, "Gamma", session_id, big_id));
    EXPECT_TRUE(progress_of(*gamma).empty());
    EXPECT_EQ(read_file(root / "out" / "big.bin"), read_file(root / "gamma" / "downloads" / "big.bin"));
    EXPECT_EQ(read_file(root / "out" / "big.bin"), read_file(root / "beta" / "downloads" / "big.bin"));
}

}  // namespace
}  // namespace tidewren::test
