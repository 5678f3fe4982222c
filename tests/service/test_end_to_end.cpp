// Two real helpers, each on a test host of its own, driven over their control ports as a
// front end drives them: discovery, a transfer of several files (one large), declines,
// the refusals of "send", cancellation, and a third party claiming a helper's
// fingerprint without its key.

#include "core/multicast/mod.hpp"
#include "support/certificates.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/helper.hpp"
#include "support/process.hpp"
#include "support/test_hosts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

namespace tidewren::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    for (unsigned i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

class TwoHelpers : public ::testing::Test {
protected:
    // Alpha on host 0, Beta on host 1; host 2 is for a third party, linked to Alpha only
    // where a test asks for it (link_hosts()).
    TestHosts hosts{3};
    fs::path root = make_temp_dir("tw-e2e");
    std::optional<Helper> a;
    std::optional<Helper> b;
    std::string a_fingerprint;
    std::string b_fingerprint;

    // Before the helpers start, so that they use every link from the first.
    virtual void link_hosts() { hosts.link(0, 1); }

    void SetUp() override {
        link_hosts();
        a.emplace(TIDEWREN_HELPER, hosts, 0, "Alpha", root / "a");
        b.emplace(TIDEWREN_HELPER, hosts, 1, "Beta", root / "b");
        ASSERT_TRUE(a->started() && b->started());
        EXPECT_EQ(53318u, a->started()->number("port"));
        // Each lists the other within a few seconds of start.
        auto seen_by_a = a->wait_for_peer("Beta");
        auto seen_by_b = b->wait_for_peer("Alpha");
        ASSERT_TRUE(seen_by_a && seen_by_b);
        b_fingerprint = *seen_by_a;
        a_fingerprint = *seen_by_b;
        fs::create_directories(root / "out");
    }
    void TearDown() override {
        a.reset();
        b.reset();
        fs::remove_all(root);
    }
};

TEST_F(TwoHelpers, FilesArriveIntactAndBothSidesSeeTheirEvents) {
    const auto big = root / "out" / "big.bin";
    write_random_file(big, 300ull << 20, 1);
    std::ofstream(root / "out" / "b.txt") << "second";
    std::ofstream(root / "out" / "a.md") << "# first";

    a->command(R"({"cmd":"status"})");
    auto status = a->next("status");
    ASSERT_TRUE(status);
    EXPECT_EQ(R"({"type":"status","running":true,"alias":"Alpha","port":53318,"localIps":["10.77.0.1"],"multicastError":null,)"
              R"("fingerprint":")" + a_fingerprint + R"("})",
              status->line);

    a->command(send_line(b_fingerprint, {big, root / "out" / "b.txt", root / "out" / "a.md"}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request);
    EXPECT_EQ("Alpha", request->at("sender").find("alias")->as_string());
    EXPECT_EQ((300ull << 20) + 6 + 7, request->number("totalSize"));
    EXPECT_EQ(3u, request->at("files").as_array().size());
    // A second send while this one runs is refused, and the first goes on.
    a->command(send_line(b_fingerprint, {root / "out" / "b.txt"}));
    auto refused = a->next("send_end");
    ASSERT_TRUE(refused);
    EXPECT_EQ(R"({"type":"send_end","sessionId":null,"status":"error","error":"another transfer is in progress","filesSent":0})",
              refused->line);
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");

    std::map<std::string, std::string> stored;  // name → path
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        auto done = b->next("receive_file_done", 600s);
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->at("error").is_null()) << done->line;
        stored[done->text("fileName")] = done->text("path");
        order.push_back(done->text("fileName"));
    }
    // Uploaded one after another in byte-wise order of their names.
    EXPECT_EQ((std::vector<std::string>{"a.md", "b.txt", "big.bin"}), order);
    auto end = b->next("receive_end");
    ASSERT_TRUE(end);
    EXPECT_EQ(R"({"type":"receive_end","sessionId":")" + request->text("sessionId") +
                  R"(","reason":"finished","received":3,"failed":0})",
              end->line);
    for (const auto* name : {"big.bin", "b.txt", "a.md"}) {
        EXPECT_EQ(b->downloads() / name, fs::path(stored[name]));
        EXPECT_EQ(sha256_of(root / "out" / name), sha256_of(b->downloads() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(b->downloads() / ".tidewren-inbox"));

    auto sent = a->next("send_end");
    ASSERT_TRUE(sent);
    EXPECT_EQ(R"({"type":"send_end","sessionId":")" + request->text("sessionId") +
                  R"(","status":"sent","error":null,"filesSent":3})",
              sent->line);
    std::uint64_t last = 0;
    std::size_t progress = 0;
    for (const auto& event : a->seen()) {
        if (event.type() != "send_progress")
            continue;
        ++progress;
        EXPECT_GE(event.number("bytesDone"), last);
        EXPECT_LE(event.number("bytesDone"), event.number("bytesTotal"));
        EXPECT_EQ(3u, event.number("filesTotal"));
        last = event.number("bytesDone");
    }
    EXPECT_LT(0u, progress);

    // The same file again is stored beside the first, which stays as it was.
    a->command(send_line(b_fingerprint, {root / "out" / "b.txt"}));
    request = b->next("receive_request");
    ASSERT_TRUE(request);
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    auto again = b->next("receive_file_done");
    ASSERT_TRUE(again);
    EXPECT_EQ((b->downloads() / "b (2).txt").string(), again->text("path"));
    const auto before = a->seen().size();
    EXPECT_TRUE(a->next("send_end"));
    // A file read in less than 250 ms gives no progress event.
    for (auto i = before; i < a->seen().size(); ++i)
        EXPECT_NE("send_progress", a->seen()[i].type()) << a->seen()[i].line;
}

TEST_F(TwoHelpers, RefusalsAndDeclines) {
    std::ofstream(root / "out" / "note.txt") << "note";
    struct Case {
        std::string line;
        std::string error;
    };
    const std::vector<Case> cases{
        {send_line(b_fingerprint, {root / "out" / "missing", root / "nowhere" / "x"}), "no valid files to send"},
        {send_line("0000", {root / "out" / "note.txt"}), "device is no longer visible"},
    };
    for (const auto& c : cases) {
        a->command(c.line);
        auto end = a->next("send_end");
        ASSERT_TRUE(end);
        EXPECT_EQ(R"({"type":"send_end","sessionId":null,"status":"error","error":")" + c.error + R"(","filesSent":0})",
                  end->line);
    }

    // Accepting or declining an unknown request does nothing.
    b->command(R"({"cmd":"accept","sessionId":"unknown"})");
    b->command(R"({"cmd":"decline","sessionId":"unknown"})");
    a->command(send_line(b_fingerprint, {root / "out" / "note.txt"}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request);
    b->command(R"({"cmd":"decline","sessionId":")" + request->text("sessionId") + R"("})");
    auto declined = a->next("send_end");
    ASSERT_TRUE(declined);
    EXPECT_EQ(R"({"type":"send_end","sessionId":null,"status":"declined","error":null,"filesSent":0})", declined->line);
    EXPECT_TRUE(fs::is_empty(b->downloads()));
}

// The same over a link of 400 Mbit/s: a file of 256 MiB takes about five seconds, so what
// a test does while it goes happens while it goes, however fast the machine is.
class TwoHelpersOnAMeasuredLink : public TwoHelpers {
protected:
    void link_hosts() override {
        const auto& link = hosts.link(0, 1);
        hosts.exec_checked(0, {"tc", "qdisc", "add", "dev", link.a.interface, "root", "tbf", "rate", "400mbit",
                               "burst", "1mb", "latency", "100ms"});
    }
};

TEST_F(TwoHelpersOnAMeasuredLink, CancellingASendEndsBothSidesAndLeavesNothingHalfReceived) {
    const auto big = root / "out" / "big.bin";
    write_random_file(big, 256ull << 20, 2);
    a->command(send_line(b_fingerprint, {big}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request);
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    ASSERT_TRUE(a->next("send_progress"));
    a->command(R"({"cmd":"cancel_send"})");

    auto sent = a->next("send_end");
    ASSERT_TRUE(sent);
    EXPECT_EQ(R"({"type":"send_end","sessionId":")" + request->text("sessionId") +
                  R"(","status":"cancelled","error":null,"filesSent":0})",
              sent->line);
    auto done = b->next("receive_file_done");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->at("path").is_null());
    EXPECT_FALSE(done->text("error").empty());
    auto end = b->next("receive_end");
    ASSERT_TRUE(end);
    EXPECT_EQ("cancelled", end->text("reason"));
    EXPECT_EQ(1u, end->number("failed"));
    for (const auto& entry : fs::directory_iterator(b->downloads()))
        ADD_FAILURE() << "left in the download directory: " << entry.path();
}

// A cancel that comes as a file ends: the sender counts as sent exactly
// the files the receiver kept, so a user who sends the rest again gets no duplicate.
TEST_F(TwoHelpers, ACancelAsAFileEndsLeavesBothCountsAlike) {
    std::vector<fs::path> paths;
    for (int i = 0; i < 24; ++i) {
        paths.push_back(root / "out" / fmt::format("f{:02}.bin", i));
        write_random_file(paths.back(), 48 << 10, 10 + i);
    }
    for (int round = 0; round < 8; ++round) {
        a->command(send_line(b_fingerprint, paths));
        auto request = b->next("receive_request");
        ASSERT_TRUE(request);
        b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
        // The cancel goes out the moment a file is reported stored, a few files further
        // in each round, while the next file's upload is under way or about to end.
        for (int i = 0; i <= round * 2; ++i)
            ASSERT_TRUE(b->next("receive_file_done"));
        a->command(R"({"cmd":"cancel_send"})");
        auto sent = a->next("send_end");
        auto end = b->next("receive_end");
        ASSERT_TRUE(sent && end);
        std::size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(b->downloads()))
            kept += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(end->number("received"), sent->number("filesSent")) << "round " << round << ": " << sent->line
                                                                        << "\n" << end->line;
        EXPECT_EQ(kept, end->number("received")) << "round " << round;
        for (const auto& entry : fs::directory_iterator(b->downloads()))
            fs::remove_all(entry.path());
    }
}

// A receiver started with a PIN: an offer needs it, a wrong one is counted, and three
// wrong ones in a row shut the sender's address out, the right PIN included.
TEST_F(TwoHelpers, AReceiverWithAPinTakesOffersThatGiveIt) {
    b.reset();
    b.emplace(TIDEWREN_HELPER, hosts, 1, "Beta",
              HelperDirs{root / "b" / "data", root / "b" / "downloads", R"("pin":"4711")"});
    ASSERT_TRUE(b->started());
    std::ofstream(root / "out" / "note.txt") << "note";
    const auto send_with = [&](std::optional<std::string> pin) {
        auto line = send_line(b_fingerprint, {root / "out" / "note.txt"});
        if (pin)
            line.insert(line.size() - 1, R"(,"pin":")" + *pin + R"(")");
        return line;
    };
    struct Case {
        std::optional<std::string> pin;
        std::string error;  // empty: offered
    };
    const std::vector<Case> cases{
        {std::nullopt, "PIN protected receivers are not supported yet"},
        {"0000", "the receiver refused the PIN"},
        {"4711", ""},
        {"1", "the receiver refused the PIN"},
        {"2", "the receiver refused the PIN"},
        {"3", "the receiver refused the PIN"},
        {"4711", "too many requests"},
    };
    for (const auto& c : cases) {
        a->command(send_with(c.pin));
        if (c.error.empty()) {
            auto request = b->next("receive_request");
            ASSERT_TRUE(request);
            b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
            auto sent = a->next("send_end");
            ASSERT_TRUE(sent);
            EXPECT_EQ("sent", sent->text("status")) << sent->line;
            continue;
        }
        auto end = a->next("send_end");
        ASSERT_TRUE(end);
        EXPECT_EQ(R"({"type":"send_end","sessionId":null,"status":"error","error":")" + c.error + R"(","filesSent":0})",
                  end->line);
    }
    EXPECT_EQ(1u, std::count_if(b->seen().begin(), b->seen().end(),
                                [](const auto& e) { return e.type() == "receive_request"; }));
    EXPECT_EQ("note", read_file(b->downloads() / "note.txt"));
}

// Sets or clears a directory's immutable attribute: 0, or the system's error.
int set_immutable(const fs::path& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int flags = 0;
    int error = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
    if (error == 0) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        error = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
    }
    ::close(fd);
    return error;
}

// The inbox made immutable while a file comes in: the file can be neither placed nor
// removed, and its failure says so, once. Once the inbox lets it go, the next session
// removes it before it stages anything: nothing waits for the next start.
TEST_F(TwoHelpersOnAMeasuredLink, AStagedFileThatCouldNotBeRemovedGoesAsSoonAsTheInboxAllows) {
    const auto big = root / "out" / "big.bin";
    write_random_file(big, 256ull << 20, 4);
    std::ofstream(root / "out" / "small.txt") << "small";
    const auto inbox = b->downloads() / ".tidewren-inbox";
    a->command(send_line(b_fingerprint, {big}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request);
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    ASSERT_TRUE(eventually([&] { return fs::exists(inbox) && !fs::is_empty(inbox); }, 30s));
    if (const int error = set_immutable(inbox, true); error != 0)
        GTEST_SKIP() << "this file system keeps no immutable attribute: " << std::strerror(error);
    struct Writable {
        fs::path dir;
        ~Writable() { set_immutable(dir, false); }
    } writable{inbox};

    auto failed = b->next("receive_file_done", 120s);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->at("path").is_null()) << failed->line;
    const auto error = failed->text("error");
    EXPECT_NE(std::string::npos, error.find("; the partial file " + (inbox / "big.bin").string() +
                                            " could not be removed (Operation not permitted); it is removed as "
                                            "soon as the inbox allows"))
        << error;
    auto end = b->next("receive_end");
    ASSERT_TRUE(end);
    EXPECT_EQ(1u, end->number("failed"));
    ASSERT_TRUE(a->next("send_end"));
    EXPECT_TRUE(fs::exists(inbox / "big.bin"));

    ASSERT_EQ(0, set_immutable(inbox, false));
    a->command(send_line(b_fingerprint, {root / "out" / "small.txt"}));
    request = b->next("receive_request");
    ASSERT_TRUE(request);
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    auto done = b->next("receive_file_done");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->at("error").is_null()) << done->line;
    ASSERT_TRUE(b->next("receive_end"));
    EXPECT_FALSE(fs::exists(inbox));
    for (const auto& event : b->seen())
        if (event.type() == "receive_file_done" && event.line.find("could not be removed") != std::string::npos)
            EXPECT_EQ(failed->line, event.line) << "reported more than once";
}

// The receiving user stops (the receive command's Ctrl-C sends "stop") during an upload:
// the receiver tells the sender before its server goes, and the sender's transfer ends
// cancelled by the receiver, not as a broken upload.
TEST_F(TwoHelpersOnAMeasuredLink, AReceiverThatStopsDuringAnUploadTellsTheSenderItIsCancelled) {
    const auto big = root / "out" / "big.bin";
    write_random_file(big, 256ull << 20, 3);
    a->command(send_line(b_fingerprint, {big}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request);
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    ASSERT_TRUE(a->next("send_progress"));
    b->command(R"({"cmd":"stop"})");

    auto sent = a->next("send_end");
    ASSERT_TRUE(sent);
    EXPECT_EQ(R"({"type":"send_end","sessionId":")" + request->text("sessionId") +
                  R"(","status":"cancelled","error":null,"filesSent":0})",
              sent->line);
    // The receiver's front end has gone: nothing more reaches it, and its helper has ended.
    EXPECT_FALSE(b->next("receive_end", 2s));
    EXPECT_FALSE(fs::exists(b->downloads() / "big.bin"));
}

// How `helper` lists the device with `fingerprint`: alias, host, port, protocol and
// ipv4Host; nothing when it is not listed.
std::optional<std::string> listed(Helper& helper, const std::string& fingerprint) {
    helper.command(R"({"cmd":"list_devices"})");
    auto devices = helper.next("devices");
    if (!devices)
        return std::nullopt;
    for (const auto& device : devices->at("devices").as_array()) {
        if (device.find("fingerprint")->as_string() != fingerprint)
            continue;
        std::string out;
        for (const auto* key : {"alias", "host", "port", "protocol", "ipv4Host"}) {
            const auto* value = device.find(key);
            out += std::string(key) + "=";
            if (value->is_string())
                out += value->as_string();
            else if (value->to_uint64())
                out += std::to_string(*value->to_uint64());
            out += " ";
        }
        return out;
    }
    return std::nullopt;
}

// A third party on a link of its own to Alpha (host 2, tests/service/claimant.py) claims
// Beta's fingerprint without Beta's key: announced over multicast with protocol http, and
// registered at Alpha without a client certificate over IPv4 and IPv6, first with its own
// port, then with port 0. Beta proved its fingerprint to Alpha in TLS handshakes: Alpha
// lists it as before, and a send to it reaches Beta.
class TwoHelpersAndAClaimant : public TwoHelpers {
protected:
    void link_hosts() override {
        hosts.link(0, 1);
        hosts.link(0, 2);
    }
};

TEST_F(TwoHelpersAndAClaimant, ClaimsNobodyProvedNeitherDisplaceNorHideAProvenDevice) {
    const auto before = listed(*a, b_fingerprint);
    ASSERT_TRUE(before);
    EXPECT_NE(std::string::npos, before->find("alias=Beta host=fe80::")) << *before;
    EXPECT_NE(std::string::npos, before->find("protocol=https ipv4Host=10.77.0.2 ")) << *before;

    // Each helper announces three times after it starts and each announcement heard is
    // answered, proving the announcer again. Those proofs are let pass first: one arriving
    // after the claims would cover up what the claims did. (However late they come, they
    // change nothing the checks below look at when claims are kept in their place.)
    const auto schedule = std::accumulate(multicast::announce_schedule.begin(), multicast::announce_schedule.end(),
                                          std::chrono::milliseconds(0));
    std::this_thread::sleep_for(schedule + 1s);

    const auto script = fs::path(__FILE__).parent_path() / "claimant.py";
    const auto claims = hosts.exec(2, {"/usr/bin/python3", script.string(), "--address", "10.77.1.3", "--interface",
                                       "tw1", "--port", "53330", "--target", "10.77.1.1", "--target-ipv6",
                                       hosts.link_local(0, "tw1"), "--fingerprint", b_fingerprint});
    ASSERT_EQ(0, claims.status) << claims.output;
    EXPECT_NE(std::string::npos, claims.output.find("the announcement was answered")) << claims.output;

    // Alpha's service takes registers in order: once it lists the claimant's own device, it
    // has handled every claim.
    ASSERT_TRUE(a->wait_for_peer("Claimant"));
    EXPECT_EQ(before, listed(*a, b_fingerprint));

    std::ofstream(root / "out" / "note.txt") << "for Beta";
    a->command(send_line(b_fingerprint, {root / "out" / "note.txt"}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request) << a->next("send_end", 1s).value_or(Event{}).line;
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    auto sent = a->next("send_end");
    ASSERT_TRUE(sent);
    EXPECT_EQ("sent", sent->text("status")) << sent->line;
    ASSERT_TRUE(b->next("receive_end"));
    std::ifstream received(b->downloads() / "note.txt");
    EXPECT_EQ("for Beta", std::string(std::istreambuf_iterator<char>(received), {}));
}

// A file system of `size` mounted over `path` for as long as it lives.
class SmallDisk {
public:
    SmallDisk(fs::path path, const std::string& size) : path_(std::move(path)) {
        mounted_ = run_command("mount -t tmpfs -o size=" + size + " tidewren-test " + path_.string()).status == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            run_command("umount --lazy " + path_.string());  // a helper may still hold a directory there
    }
    bool mounted() const { return mounted_; }

private:
    fs::path path_;
    bool mounted_ = false;
};

TEST_F(TwoHelpers, AFullDownloadDirectoryFailsTheFileAndKeepsWhatWasThere) {
    const auto big = root / "out" / "big.bin";
    write_random_file(big, 4 << 20, 3);
    // A helper writes into the download directory it opened at start: Beta starts again
    // on the small disk.
    b.reset();
    const SmallDisk disk(root / "b" / "downloads", "1m");
    ASSERT_TRUE(disk.mounted());
    std::ofstream(root / "b" / "downloads" / "big.bin") << "already here";
    b.emplace(TIDEWREN_HELPER, hosts, 1, "Beta", root / "b");
    ASSERT_TRUE(b->started());
    ASSERT_TRUE(b->wait_for_peer("Alpha"));

    a->command(send_line(b_fingerprint, {big}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request);
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    auto done = b->next("receive_file_done");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->at("path").is_null());
    EXPECT_NE(std::string::npos, done->text("error").find("No space left on device")) << done->line;
    auto end = b->next("receive_end");
    ASSERT_TRUE(end);
    EXPECT_EQ(1u, end->number("failed"));

    auto sent = a->next("send_end");
    ASSERT_TRUE(sent);
    EXPECT_EQ("error", sent->text("status"));
    EXPECT_EQ(0u, sent->text("error").find("failed to upload big.bin: ")) << sent->line;
    // Nothing half-received stays, and what was there is untouched.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(b->downloads()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"big.bin"}, left);
    std::ifstream kept(b->downloads() / "big.bin");
    EXPECT_EQ("already here", std::string(std::istreambuf_iterator<char>(kept), {}));
}

// Names already taken by links that lead nowhere, or too long for their number: every
// file is stored under the next free name, shortened where it must be, and the helper
// stays responsive throughout.
TEST_F(TwoHelpers, NamesTakenByDanglingLinksOrTooLongForANumberAreStoredUnderTheNextFreeName) {
    const std::string long_name = std::string(251, 'n') + ".txt";
    for (const auto& name : {std::string("a.txt"), std::string("c.txt"), long_name})
        std::ofstream(root / "out" / name) << "sent " << name.size();
    fs::create_symlink(root / "nowhere", b->downloads() / "a.txt");
    std::ofstream(b->downloads() / "c.txt") << "kept";
    fs::create_symlink(root / "nowhere", b->downloads() / "c (2).txt");
    std::ofstream(b->downloads() / long_name) << "kept";

    a->command(send_line(b_fingerprint, {root / "out" / "a.txt", root / "out" / "c.txt", root / "out" / long_name}));
    auto request = b->next("receive_request");
    ASSERT_TRUE(request);
    b->command(R"({"cmd":"accept","sessionId":")" + request->text("sessionId") + R"("})");
    std::map<std::string, std::string> stored;  // name → path
    for (int i = 0; i < 3; ++i) {
        auto done = b->next("receive_file_done");
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->at("error").is_null()) << done->line;
        stored[done->text("fileName")] = done->text("path");
    }
    b->command(R"({"cmd":"status"})");
    EXPECT_TRUE(b->next("status", 5s));
    auto sent = a->next("send_end");
    ASSERT_TRUE(sent);
    EXPECT_EQ("sent", sent->text("status")) << sent->line;

    const std::map<std::string, fs::path> expected{
        {"a.txt", b->downloads() / "a (2).txt"},
        {"c.txt", b->downloads() / "c (3).txt"},
        {long_name, b->downloads() / (std::string(247, 'n') + " (2).txt")},
    };
    for (const auto& [name, path] : expected) {
        EXPECT_EQ(path.string(), stored[name]) << name;
        EXPECT_EQ(sha256_of(root / "out" / name), sha256_of(path)) << name;
    }
    EXPECT_TRUE(fs::is_symlink(b->downloads() / "a.txt"));
    EXPECT_TRUE(fs::is_symlink(b->downloads() / "c (2).txt"));
}

// A peer holding more connections than the helper has descriptors for: the helper serves
// a fresh client and its front end all the same.
TEST(OneHelper, ConnectionsHeldOpenByAPeerLeaveRoomForFreshOnes) {
    TestHosts hosts{1};
    const auto root = make_temp_dir("tw-fds");
    // 128 descriptors in all, hard limit included: room for 64 peer connections.
    Helper helper(TIDEWREN_HELPER, hosts, 0, "Solo", root, {"/usr/bin/prlimit", "--nofile=128:128", "--"});
    ASSERT_TRUE(helper.started());
    std::vector<int> held;
    std::string fresh;
    hosts.run(0, [&] {
        for (int i = 0; i < 150; ++i) {
            held.push_back(connect_loopback(53318));
            ASSERT_GE(held.back(), 0);
        }
        fresh = run_command("curl -sk --max-time 20 -o /dev/null -w '%{http_code}' "
                            "https://127.0.0.1:53318/api/tidewren/v2/info")
                    .output;
    });
    EXPECT_EQ("200", fresh);
    helper.command(R"({"cmd":"status"})");
    EXPECT_TRUE(helper.next("status", 10s));
    for (const int fd : held)
        ::close(fd);
    fs::remove_all(root);
}

}  // namespace
}  // namespace tidewren::test
