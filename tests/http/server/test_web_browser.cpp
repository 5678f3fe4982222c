// The web share pages in a real browser: Debian's chromium, driven by playwright-core
// (tests/browser/web_share.js), against a real server on loopback inside the test's own
// network namespace. Each test writes a job, the driver plays it in a fresh browser and
// reports what the page showed; the server side is checked here. Screenshots of every
// page are kept under the build directory (browser-artifacts/).

#include "core/http/server/session.hpp"
#include "http/server/web_share_server.hpp"
#include "support/process.hpp"
#include "support/test_hosts.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>

namespace tidewren::http::server {
namespace {

namespace json = boost::json;

// A path that can't be opened gives an empty string and no error, so a file that never arrived
// shows up as a mismatch when its expected content isn't empty.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed and flushed at the end of its statement, so the file is
// complete before its path is returned. Returning the path lets a test write a file inside the
// list it hands to upload_job.
std::filesystem::path write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Bytes that are not text, so that any change to them shows.
std::string binary_content(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // i / 253 keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 7 and byte
    // 256 is 8, because 256 * 131 adds nothing modulo 256. A block that is lost or moved by 256
    // bytes therefore shows. Another seed gives other bytes at the same places.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 253) % 256);
    return bytes;
}

// A value of another type becomes its JSON in angle brackets, so null reads "<null>". The
// comparison then fails with a readable message, where as_string would throw.
std::string text(const json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : "<" + json::serialize(value) + ">";
}

// value_to throws unless the value is an array of strings, which ends the test as failed.
std::vector<std::string> texts(const json::value& value) {
    return json::value_to<std::vector<std::string>>(value);
}

// The counts of files the upload page showed, one after another: each progress text
// without the part about the file on its way (" · name 40% (…)"), repeats merged.
std::vector<std::string> counts(const json::value& progress_seen) {
    std::vector<std::string> shown;
    for (auto text : texts(progress_seen)) {
        // Without the separator, find gives npos and substr keeps the whole text, so a bare "2/2
        // file(s)" passes through unchanged.
        text = text.substr(0, text.find(" \xC2\xB7 "));
        // Only neighbours are merged: a count that went back, such as 1/2, 0/2, 1/2, stays as
        // three entries and fails the comparison.
        if (shown.empty() || shown.back() != text)
            shown.push_back(std::move(text));
    }
    return shown;
}

// GoogleTest builds a new fixture for each test, so every test has its own server object. A test
// against it prepares files, texts, PINs and the scripted answers first, then calls server.start,
// then drive, and last compares the report with what the server's services recorded.
class WebShareInABrowser : public ::testing::Test {
protected:
    WebShareServer server;
    const std::filesystem::path artifacts = TIDEWREN_BROWSER_ARTIFACTS;

    // The directory has to exist before drive redirects a log into it. create_directories accepts
    // one that is already there, so the tests can share it.
    WebShareInABrowser() { std::filesystem::create_directories(artifacts); }

    // Plays `job` in chromium and returns what the driver reported; an empty object
    // (and a failure) when it reported nothing.
    json::object drive(json::object job) {
        // The test's name keeps the logs of different tests apart in the shared directory; running
        // the same test again overwrites its log.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        job["name"] = name;
        job["artifacts"] = artifacts.string();
        const auto job_file = write_file(server.dir / "job.json", json::serialize(job));
        const auto log = artifacts / (name + ".log");
        // The driver's error output goes to the log, away from the output that is searched for the
        // report.
        const auto run = test::run_command("node " + std::string(TIDEWREN_BROWSER_DRIVER) + " " + job_file.string() +
                                           " 2>" + log.string());
        // The report is the last line of the output. The search starts at the second to last
        // character to step over a closing newline: for "a\n{}\n" it starts at index 3 and finds
        // index 1, so the line begins at 2. With no earlier newline the whole output is taken.
        const auto last = run.output.find_last_of('\n', run.output.size() >= 2 ? run.output.size() - 2 : 0);
        const auto line = run.output.substr(last == std::string::npos ? 0 : last + 1);
        boost::system::error_code ec;
        auto report = json::parse(line, ec);
        // ADD_FAILURE records the failure without leaving the function, which has to return a
        // value. Callers therefore check the result with ASSERT_FALSE(shown.empty()), or the
        // lookups after it would throw. Empty output ends up here too, as a parse error.
        if (run.status != 0 || ec || !report.is_object()) {
            ADD_FAILURE() << "the browser run failed (exit " << run.status << "): " << run.output << "\n"
                          << read_file(log);
            return {};
        }
        // Script errors on the page fail the test, but the report is still returned so that the
        // caller's own checks run as well. at() throws when the key is absent, so every scenario
        // has to report "pageErrors", even as an empty list.
        EXPECT_EQ(0u, report.as_object().at("pageErrors").as_array().size()) << json::serialize(report);
        return report.as_object();
    }

    // The tests call this after server.start, as the job holds the server's address. They add
    // further keys to the result, such as "via", "pins" or "uploadBytesPerSecond". The files keep
    // their order, which the upload tests rely on.
    json::object upload_job(const std::vector<std::filesystem::path>& files) {
        json::array paths;
        for (const auto& file : files)
            paths.emplace_back(file.string());
        return json::object{{"scenario", "upload"}, {"url", server.url("/")}, {"files", paths}};
    }

    // The files the upload page chose, as the server wrote them.
    std::string received(const std::string& name) { return read_file(server.receive_service.dir / name); }
};

// A disabled share still answers with a readable HTML page and a 403 status.
TEST_F(WebShareInABrowser, RefusalPageWhileDisabled) {
    server.start(web_share_config(WebShareDisabled{}), /*with_tls=*/false);
    const auto shown = drive({{"scenario", "refusal"}, {"url", server.url("/")}});
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(403, shown.at("status").as_int64());
    EXPECT_EQ("text/html; charset=utf-8", text(shown.at("contentType")));
    EXPECT_EQ("Tidewren", text(shown.at("title")));
    EXPECT_EQ("403 Forbidden", text(shown.at("heading")));
    EXPECT_EQ("You don't have permission to access this resource.", text(shown.at("paragraph")));
    // The refusal carries no script at all, so nothing of the upload or download page reaches the
    // visitor.
    EXPECT_EQ(0, shown.at("scripts").as_int64());
}

TEST_F(WebShareInABrowser, UploadPageSendsTwoChosenFiles) {
    // 700 * 1024 + 3 is 716803 bytes, not a multiple of 1024, so the upload ends in an uneven
    // piece.
    const auto photo = binary_content(700 * 1024 + 3, 1);
    // The text mixes CRLF and LF and holds an en dash, which the file name has too: neither line
    // endings nor UTF-8 may change on the way.
    const std::string notes = "first line\r\nsecond line \xE2\x80\x93 with UTF-8\n";
    const auto photo_path = write_file(server.dir / "photo.bin", photo);
    const auto notes_path = write_file(server.dir / "notes \xE2\x80\x93 draft.txt", notes);
    server.start(web_share_config(WebShareUpload{}));

    const auto shown = drive(upload_job({photo_path, notes_path}));
    ASSERT_FALSE(shown.empty());
    const auto& before = shown.at("before").as_object();
    EXPECT_EQ("Place items to share.", text(before.at("hint")));
    EXPECT_TRUE(before.at("statusHidden").as_bool());
    EXPECT_TRUE(before.at("progressHidden").as_bool());
    EXPECT_TRUE(shown.at("multiple").as_bool());
    const auto& after = shown.at("after").as_object();
    EXPECT_EQ((std::vector<std::string>{"0/2 file(s)", "1/2 file(s)", "2/2 file(s)"}), counts(after.at("progressSeen")));
    EXPECT_EQ("2/2 file(s)", text(after.at("progress")));
    EXPECT_FALSE(after.at("progressHidden").as_bool());
    EXPECT_TRUE(after.at("statusHidden").as_bool());
    EXPECT_FALSE(after.at("buttonHidden").as_bool());

    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary contents on a failure.
    EXPECT_TRUE(received("photo.bin") == photo);
    EXPECT_EQ(notes, received("notes \xE2\x80\x93 draft.txt"));
    // One transfer covers both files: "transfer 2" carries their number, the files follow in the
    // order chosen, and "ended" closes it.
    EXPECT_EQ((std::vector<std::string>{"transfer 2", "file photo.bin", "file notes \xE2\x80\x93 draft.txt", "ended"}),
              server.receive_service.seen());
    // The browser introduced itself as the page says.
    const auto senders = server.receive_service.senders();
    ASSERT_EQ(1u, senders.size());
    EXPECT_EQ("Web Browser", senders[0].alias);
    EXPECT_EQ("2.1", senders[0].version);
    EXPECT_EQ(model::DeviceType::web, senders[0].device_type);
    // regex_match has to cover the whole string, so exactly 32 lowercase hex digits may follow
    // "web-".
    EXPECT_TRUE(std::regex_match(senders[0].fingerprint, std::regex("web-[0-9a-f]{32}"))) << senders[0].fingerprint;
    EXPECT_EQ(0, senders[0].port);
    // This server was started with TLS; the test over plain HTTP below expects http here.
    EXPECT_EQ(model::ProtocolType::https, senders[0].protocol);
    EXPECT_FALSE(senders[0].download);
}

TEST_F(WebShareInABrowser, UploadPageTakesDroppedFilesAndItsTexts) {
    auto config = web_share_config(WebShareUpload{});
    // Only this text is replaced, so the counts further down still read "0/1 file(s)" as usual.
    config->texts.drop_hint = "Dateien hier ablegen.";
    const auto sheet = binary_content(5000, 2);
    const auto sheet_path = write_file(server.dir / "sheet.ods", sheet);
    server.start(config, /*with_tls=*/false);

    auto job = upload_job({sheet_path});
    // Has the driver drop the file on the page, where the other upload tests choose it.
    job["via"] = "drop";
    const auto shown = drive(job);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ("Dateien hier ablegen.", text(shown.at("before").as_object().at("hint")));
    EXPECT_TRUE(shown.at("highlighted").as_bool());
    EXPECT_EQ((std::vector<std::string>{"0/1 file(s)", "1/1 file(s)"}),
              counts(shown.at("after").as_object().at("progressSeen")));
    EXPECT_TRUE(received("sheet.ods") == sheet);
    // Loaded over plain HTTP, the page says so.
    const auto senders = server.receive_service.senders();
    ASSERT_EQ(1u, senders.size());
    EXPECT_EQ(model::ProtocolType::http, senders[0].protocol);
}

// A file on its way shows beside the count how much of it went, as the browser sends it.
TEST_F(WebShareInABrowser, UploadPageShowsTheBytesOfTheFileOnItsWay) {
    // The small file goes first, so the count already stands at 1/2 while the big one is being
    // sent.
    const auto small = binary_content(300, 4);
    const auto big = binary_content(3'000'000, 5);
    const auto small_path = write_file(server.dir / "a.txt", small);
    const auto big_path = write_file(server.dir / "b.bin", big);
    server.start(web_share_config(WebShareUpload{}));

    auto job = upload_job({small_path, big_path});
    // At this rate the 3,000,000 bytes take about two seconds, long enough for the page to show
    // several steps on the way.
    job["uploadBytesPerSecond"] = 1'500'000;
    const auto shown = drive(job);
    ASSERT_FALSE(shown.empty());
    const auto& after = shown.at("after").as_object();
    const auto seen = texts(after.at("progressSeen"));
    // Matches a text such as "1/2 file(s) · b.bin 40% (1.2 MB of 3.0 MB)"; the groups are the
    // count, the percentage, the amount and its unit. In a raw string the \xC2\xB7 is left to the
    // regex, which reads it as the two bytes of the middle dot. The units are decimal here:
    // 3,000,000 bytes read as 3.0 MB.
    const std::regex on_its_way(R"((\d)/2 file\(s\) \xC2\xB7 b\.bin (\d+)% \((\d+\.\d|\d+) (B|kB|MB) of 3\.0 MB\))");
    // Starts below zero so that a first text showing 0% passes the order check.
    int before = -1;
    int under_way = 0;
    for (const auto& text : seen) {
        std::smatch match;
        // Bare counts and texts about a.txt are passed over, but every text that names b.bin must
        // fit the pattern in full.
        if (text.find("b.bin") == std::string::npos)
            continue;
        ASSERT_TRUE(std::regex_match(text, match, on_its_way)) << text;
        EXPECT_EQ("1", match[1].str()) << text;
        const int percent = std::stoi(match[2].str());
        // The finished file is shown by the count going to 2/2, never by a 100% beside its name.
        EXPECT_LT(percent, 100) << text;
        // Equal values are allowed, since two texts in a row may round to the same percentage
        // while the bytes grow.
        EXPECT_GE(percent, before) << text;
        before = percent;
        ++under_way;
    }
    // Seen on its way more than once, at least once well into it.
    EXPECT_GE(under_way, 2) << json::serialize(after.at("progressSeen"));
    // before now holds the last percentage seen; it is still -1 when no text named the file.
    EXPECT_GT(before, 0) << json::serialize(after.at("progressSeen"));
    EXPECT_EQ((std::vector<std::string>{"0/2 file(s)", "1/2 file(s)", "2/2 file(s)"}), counts(after.at("progressSeen")));
    EXPECT_EQ("2/2 file(s)", text(after.at("progress")));
    EXPECT_TRUE(received("b.bin") == big);
}

TEST_F(WebShareInABrowser, DeclinedUploadShowsTheRejectedText) {
    auto config = web_share_config(WebShareUpload{});
    config->texts.upload_rejected = "Der Empf\xC3\xA4nger hat abgelehnt.";
    server.receive_service.accept = false;
    server.start(config);

    const auto shown = drive(upload_job({write_file(server.dir / "a.txt", "a")}));
    ASSERT_FALSE(shown.empty());
    const auto& after = shown.at("after").as_object();
    EXPECT_EQ("Der Empf\xC3\xA4nger hat abgelehnt.", text(after.at("status")));
    EXPECT_EQ("error", text(after.at("statusClass")));
    // This is the colour the browser worked out, so the "error" class has to be matched by a style
    // and not just set.
    EXPECT_EQ("rgb(198, 40, 40)", text(after.at("statusColor")));
    EXPECT_FALSE(after.at("statusHidden").as_bool());
    EXPECT_TRUE(after.at("progressHidden").as_bool());
    // The button is back, so the visitor can try again without reloading.
    EXPECT_FALSE(after.at("buttonHidden").as_bool());
    // No "file" entry stands between the two: after the refusal no content was sent. A declined
    // transfer closes, while a completed one ends.
    EXPECT_EQ((std::vector<std::string>{"transfer 1", "closed"}), server.receive_service.seen());
}

TEST_F(WebShareInABrowser, BusyRecipientShowsTheBusyText) {
    // Another sender's session holds the slot.
    ActiveSession other{"other", ClientAddress{boost::asio::ip::make_address("10.1.2.3"), std::nullopt}, {}};
    other.files["x"] = ReceiveFile{model::FileDto{"x", "x.bin", 1, "", {}, {}, {}}, "token", 0, ReceiveFileStatus::pending};
    // The slot is first reserved and then activated under the same id and address. The order also
    // matters for `other`: this call still reads it, the next one moves it away.
    ASSERT_TRUE(server.receive->slot->try_begin(PendingSession{other.id, other.address, {}}));
    ASSERT_TRUE(server.receive->slot->activate(std::move(other)));
    server.start(web_share_config(WebShareUpload{}));

    const auto shown = drive(upload_job({write_file(server.dir / "a.txt", "a")}));
    ASSERT_FALSE(shown.empty());
    const auto& after = shown.at("after").as_object();
    EXPECT_EQ("The recipient is busy with another request.", text(after.at("status")));
    EXPECT_EQ("error", text(after.at("statusClass")));
    // The request was turned away before the receiving side was asked anything.
    EXPECT_TRUE(server.receive_service.seen().empty());
}

TEST_F(WebShareInABrowser, PinProtectedUploadPromptsAndRetries) {
    server.receive->pin = "4711";
    const auto content = binary_content(64 * 1024, 3);
    server.start(web_share_config(WebShareUpload{}));

    auto job = upload_job({write_file(server.dir / "secret.bin", content)});
    // The PINs answer the dialogs in turn, the wrong one first.
    job["pins"] = json::array{"1234", "4711"};
    const auto shown = drive(job);
    ASSERT_FALSE(shown.empty());
    // The second dialog repeats the question and adds the reason. There is no third, so the right
    // PIN was accepted at once.
    EXPECT_EQ((std::vector<std::string>{"Enter PIN", "Enter PIN\nInvalid PIN"}), texts(shown.at("dialogs")));
    EXPECT_EQ("1/1 file(s)", text(shown.at("after").as_object().at("progress")));
    EXPECT_TRUE(received("secret.bin") == content);
}

TEST_F(WebShareInABrowser, DownloadPageListsTheOfferAndDownloadsAFileIntact) {
    // Markup, an ampersand and both kinds of quotes, so that a name put into the page unescaped
    // would show as elements or as changed text.
    const std::string tricky = "<b>Notes</b> & 'quotes\".txt";
    const auto photo = binary_content(3 * 1024 * 1024 + 17, 4);
    auto offer = server.make_offer();
    // 1536 bytes is 1.5 times 1024, the "1.5 KB" expected below. The download page counts in steps
    // of 1024, unlike the progress text of the upload page.
    offer->files["a"] = model::FileDto{"a", tricky, 1536, "text/plain", {}, {}, {}};
    offer->files["b"] = model::FileDto{"b", "photos/holiday.jpg", photo.size(), "image/jpeg", {}, {}, {}};
    // The ids must match the keys of the offer. One file comes from memory and the other from
    // disk.
    server.web_service.stream("a", std::string(1536, 'n'));
    server.web_service.serve_path("b", write_file(server.dir / "holiday.jpg", photo));
    server.start(web_share_config(WebShareDownload{offer}));

    const auto saved = server.dir / "saved.jpg";
    // "click" counts from zero, so 1 picks the second entry, file "b", as the service's record
    // confirms below.
    const auto shown = drive({{"scenario", "download"},
                              {"url", server.url("/")},
                              {"waiting", "Waiting for response\xE2\x80\xA6"},
                              {"click", 1},
                              {"saveAs", saved.string()},
                              {"reload", true}});
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(200, shown.at("status").as_int64());
    const auto& list = shown.at("shown").as_object();
    EXPECT_EQ("Files (2)", text(list.at("status")));
    EXPECT_EQ(2, list.at("listed").as_int64());
    // Two files use the list form; a single file gives "listed" 0 and "single" 1, as the PIN test
    // below expects.
    EXPECT_EQ(0, list.at("single").as_int64());
    const auto& items = list.at("items").as_array();
    // Has to stop the test here, because the loop below indexes items up to the expected number.
    ASSERT_EQ(2u, items.size());
    struct Expected {
        std::string index, name, size, href;
    };
    // The numbers shown start at 1, and the session id in each link is the browser's address.
    const std::vector<Expected> expected{
        {"1", tricky, "1.5 KB", "/api/tidewren/v2/download?sessionId=127.0.0.1&fileId=a"},
        {"2", "photos/holiday.jpg", "3.0 MB", "/api/tidewren/v2/download?sessionId=127.0.0.1&fileId=b"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& item = items[i].as_object();
        EXPECT_EQ("file-list", text(item.at("container")));
        EXPECT_EQ(expected[i].index, text(item.at("index")));
        // Escaped: the name reads as written and makes no markup of its own.
        EXPECT_EQ(expected[i].name, text(item.at("name")));
        EXPECT_EQ(0, item.at("nameElements").as_int64());
        EXPECT_EQ(expected[i].size, text(item.at("size")));
        EXPECT_EQ(expected[i].href, text(item.at("href")));
        EXPECT_EQ("rgb(0, 121, 107)", text(item.at("background")));
        EXPECT_EQ("rgb(255, 255, 255)", text(item.at("color")));
    }

    EXPECT_TRUE(shown.at("failure").is_null()) << json::serialize(shown.at("failure"));
    // The slash in the offered name becomes a hyphen, so the name suggested for saving has no
    // directory part.
    EXPECT_EQ("photos-holiday.jpg", text(shown.at("suggestedFilename")));
    EXPECT_TRUE(read_file(saved) == photo);
    // The reload came back with the stored session: listed again, nobody asked again.
    EXPECT_EQ(list, shown.at("reloaded").as_object());
    // A single "download" entry although the page was loaded twice, and content was fetched for
    // "b" alone.
    EXPECT_EQ((std::vector<std::string>{"download 127.0.0.1", "content 127.0.0.1 b photos/holiday.jpg"}),
              server.web_service.seen());
    const auto questions = server.web_service.questions();
    ASSERT_EQ(1u, questions.size());
    ASSERT_TRUE(questions[0].user_agent.has_value());
    // The question put to the sharing side carries the browser's own user agent. Only the product
    // token is looked for, as the version after it changes with the installed browser.
    EXPECT_NE(std::string::npos, questions[0].user_agent->find("Chrome/"));
}

TEST_F(WebShareInABrowser, PinProtectedDownloadOfOneFile) {
    auto offer = server.make_offer();
    // This PIN belongs to the offer, while the one for uploads is set on server.receive.
    offer->pin = "4711";
    offer->files["only"] = model::FileDto{"only", "only.txt", 999, "text/plain", {}, {}, {}};
    auto config = web_share_config(WebShareDownload{offer});
    config->texts.files = "Dateien";
    config->texts.enter_pin = "PIN eingeben";
    config->texts.invalid_pin = "Falsche PIN";
    server.start(config);

    const auto shown = drive({{"scenario", "download"},
                              {"url", server.url("/")},
                              {"waiting", "Waiting for response\xE2\x80\xA6"},
                              {"pins", json::array{"0000", "4711"}}});
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ((std::vector<std::string>{"PIN eingeben", "PIN eingeben\nFalsche PIN"}), texts(shown.at("dialogs")));
    const auto& list = shown.at("shown").as_object();
    EXPECT_EQ("Dateien (1)", text(list.at("status")));
    EXPECT_EQ(0, list.at("listed").as_int64());
    EXPECT_EQ(1, list.at("single").as_int64());
    // Below 1024 the size is given in whole bytes, without a decimal.
    EXPECT_EQ("999 B", text(list.at("items").as_array().at(0).as_object().at("size")));
}

TEST_F(WebShareInABrowser, RefusedDownloadShowsTheRejectedText) {
    auto offer = server.make_offer();
    offer->files["a"] = model::FileDto{"a", "a.txt", 1, "text/plain", {}, {}, {}};
    server.web_service.decision = scripted::Decision::refuse;
    server.start(web_share_config(WebShareDownload{offer}));

    const auto shown = drive({{"scenario", "download"}, {"url", server.url("/")}, {"waiting", "Waiting for response\xE2\x80\xA6"}});
    ASSERT_FALSE(shown.empty());
    const auto& list = shown.at("shown").as_object();
    EXPECT_EQ("Rejected", text(list.at("status")));
    EXPECT_EQ(0u, list.at("items").as_array().size());
    // A refusal leaves no session under the browser's address, the key an accepted visitor's
    // session would have.
    EXPECT_EQ(std::nullopt, offer->sessions.find("127.0.0.1"));
}

// What a page of another site tries, in the browser of someone on the same network:
// offers to the server (a fetch and an XMLHttpRequest, both simple requests that a browser
// sends without asking the server first) and the upload page in a frame of its own.
std::string other_site_page(const std::string& target) {
    return R"(<!DOCTYPE html>
<html><head><title>Another site</title></head><body>
<iframe src=")" + target + R"(/" width="400" height="300"></iframe>
<script>
window.attack = {};
var offer = JSON.stringify({
  info: {alias: 'Trusted Laptop', version: '2.1', deviceType: 'web', fingerprint: 'web-0', port: 0,
         protocol: 'https', download: false},
  files: {'0': {id: '0', fileName: 'invoice.pdf', size: 1, fileType: 'application/pdf'}}
});
var url = ')" + target + R"(/api/tidewren/v2/prepare-upload';
fetch(url, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: offer})
  .then(function (answer) { window.attack.fetch = answer.type; },
        function (error) { window.attack.fetch = 'failed: ' + error; })
  .then(function () {
    var xhr = new XMLHttpRequest();
    xhr.open('POST', url, true);
    xhr.setRequestHeader('Content-Type', 'text/plain');
    xhr.onloadend = function () { window.attack.xhr = xhr.status; window.attack.done = true; };
    xhr.send(offer);
  });
</script>
</body></html>
)";
}

// The server on one host, a browser on another showing a page of a third origin (served
// from the browser's host): the page's offers reach no one and it cannot frame the
// upload page; the upload page itself, opened in the same browser, still works.
TEST_F(WebShareInABrowser, APageOfAnotherSiteMakesNoOfferAndFramesNoPage) {
    test::TestHosts hosts(2);
    const auto& link = hosts.link(0, 1);
    const std::string device = link.a.ipv4;
    const std::string browser = link.b.ipv4;
    // Started from within host 0 so that it listens on that host's side of the link.
    hosts.run(0, [&] { server.start(web_share_config(WebShareUpload{}), /*with_tls=*/true, device); });

    const auto site = server.dir / "other-site";
    std::filesystem::create_directories(site);
    // Written after the server has started, because the page contains the server's address.
    write_file(site / "index.html", other_site_page(server.url("", device)));
    // An optional, because the process has to be created inside the call on host 1 and yet live on
    // after it.
    std::optional<test::Process> other_site;
    hosts.run(1, [&] {
        // With -u Python doesn't buffer its output, so its start message arrives at once through
        // the pipe. The check below waits for that line, which http.server prints once its socket
        // is bound.
        other_site.emplace("/usr/bin/python3",
                           std::vector<std::string>{"-u", "-m", "http.server", "8080", "--bind", browser, "--directory",
                                                    site.string()});
    });
    ASSERT_TRUE(other_site->stdout_line().has_value()) << "the other site did not start";

    const auto attacked =
        hosts.run(1, [&] { return drive({{"scenario", "crossSite"}, {"url", "http://" + browser + ":8080/"}}); });
    ASSERT_FALSE(attacked.empty());
    // The browser did send both: their answers are hidden from the page either way.
    EXPECT_EQ("opaque", text(attacked.at("fetch")));
    EXPECT_EQ(0, attacked.at("xhr").as_int64());
    EXPECT_FALSE(attacked.at("framedPage").as_bool());
    EXPECT_TRUE(server.receive_service.seen().empty());

    const auto content = binary_content(100 * 1024, 5);
    auto job = upload_job({write_file(server.dir / "from-afar.bin", content)});
    // Replaces the default address with the one the browser's host can reach over the link.
    job["url"] = server.url("/", device);
    const auto uploaded = hosts.run(1, [&] { return drive(job); });
    ASSERT_FALSE(uploaded.empty());
    EXPECT_EQ("1/1 file(s)", text(uploaded.at("after").as_object().at("progress")));
    EXPECT_TRUE(received("from-afar.bin") == content);
    // The whole record is the visitor's own upload; the two offers left nothing in it.
    EXPECT_EQ((std::vector<std::string>{"transfer 1", "file from-afar.bin", "ended"}), server.receive_service.seen());
}

// The real helper receives through the command line's "receive --pin": the upload page
// asks for the PIN, refuses a wrong one and uploads with the right one.
TEST_F(WebShareInABrowser, TheCommandLinesReceiveWithAPinAsksTheBrowserForIt) {
    const auto content = binary_content(300 * 1024 + 1, 8);
    const auto path = write_file(server.dir / "from the phone.bin", content);
    const auto downloads = server.dir / "in";
    // The fixture's own server isn't started here and lends only its directory. --once ends the
    // program after one transfer, which the wait below depends on.
    test::Process receiver(TIDEWREN_CLI, {"--alias", "Desk", "--data-dir", (server.dir / "data").string(),
                                          "--download-dir", downloads.string(), "receive", "--yes", "--once", "--pin",
                                          "4711"});
    std::string said;
    // Reads up to the PIN line, so the browser starts only after the program has announced it. The
    // loop also ends when the output closes, and the check below then prints all that was said.
    while (auto line = receiver.stdout_line()) {
        said += *line + "\n";
        if (line->starts_with("PIN: "))
            break;
    }
    ASSERT_NE(std::string::npos, said.find("PIN: 4711 ")) << said;

    const auto shown = drive({{"scenario", "upload"},
                              {"url", "https://127.0.0.1:53318/"},
                              {"files", json::array{path.string()}},
                              {"pins", json::array{"0000", "4711"}}});
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ((std::vector<std::string>{"Enter PIN", "Enter PIN\nInvalid PIN"}), texts(shown.at("dialogs")));
    EXPECT_EQ("1/1 file(s)", text(shown.at("after").as_object().at("progress")));
    // The wrong PIN didn't use up the one transfer: the program stayed until the upload was
    // through, then exited normally.
    EXPECT_EQ(0, receiver.wait());
    EXPECT_TRUE(read_file(downloads / "from the phone.bin") == content);
}

// The real helper shares through the command line's "share": the page lists the files,
// asks for the PIN, and each file downloads intact.
TEST_F(WebShareInABrowser, FilesSharedByTheCommandLineDownloadIntact) {
    const auto photo = binary_content(2 * 1024 * 1024 + 5, 6);
    const auto photo_path = write_file(server.dir / "photo.jpg", photo);
    const auto notes_path = write_file(server.dir / "notes.txt", "some notes\n");
    const auto saved = server.dir / "saved";
    std::filesystem::create_directories(saved);
    // Without --once, sharing goes on until the program is interrupted.
    test::Process sharer(TIDEWREN_CLI, {"--alias", "Desk", "--data-dir", (server.dir / "data").string(),
                                        "--download-dir", (server.dir / "in").string(), "share", "--yes", "--pin",
                                        "4711", photo_path.string(), notes_path.string()});
    std::string said;
    while (auto line = sharer.stdout_line()) {
        said += *line + "\n";
        if (line->starts_with("Press Ctrl-C"))
            break;
    }
    ASSERT_NE(std::string::npos, said.find("PIN: 4711")) << said;

    const auto shown = drive({{"scenario", "share"},
                              {"url", "https://127.0.0.1:53318/"},
                              {"waiting", "Waiting for response\xE2\x80\xA6"},
                              {"pins", json::array{"4711"}},
                              {"saveDir", saved.string()}});
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ((std::vector<std::string>{"Enter PIN"}), texts(shown.at("dialogs")));
    const auto& list = shown.at("shown").as_object();
    EXPECT_EQ("Files (2)", text(list.at("status")));
    std::vector<std::string> names;
    for (const auto& item : list.at("items").as_array())
        names.push_back(text(item.as_object().at("name")));
    // Sorted because the order of the list isn't what this test is about.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"notes.txt", "photo.jpg"}), names);
    // An empty list of downloads would pass this loop; the comparisons of the saved files catch
    // that case.
    for (const auto& download : shown.at("downloads").as_array())
        EXPECT_TRUE(download.as_object().at("failure").is_null()) << json::serialize(download);
    EXPECT_TRUE(read_file(saved / "photo.jpg") == photo);
    EXPECT_EQ("some notes\n", read_file(saved / "notes.txt"));

    // The signal a terminal sends for Ctrl-C. It has to end in a normal exit with status 0.
    sharer.signal(SIGINT);
    EXPECT_EQ(0, sharer.wait());
    // Read after the exit, so the closing message is included. The lines taken by the loop above
    // are no longer part of it.
    const auto rest = sharer.stdout_rest();
    // 2 * 1024 * 1024 + 5 bytes round to 2.0 MiB.
    EXPECT_NE(std::string::npos, rest.find("Sent photo.jpg to 127.0.0.1 (2.0 MiB).")) << rest;
    EXPECT_NE(std::string::npos, rest.find("Stopped sharing.")) << rest;
}

}  // namespace
}  // namespace tidewren::http::server
