// The web share in memory: the page of each mode, the texts, the header rules, and the
// download direction (prepare-download, download) against a scripted service on the
// web share channel.

#include "core/http/server/routes.hpp"
#include "core/http/server/web.hpp"
#include "core/http/server/web/pages.hpp"
#include "core/runtime/race.hpp"
#include "http/server/fake_request.hpp"
#include "http/server/scripted_services.hpp"
#include "support/certificates.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tidewren::http::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace runtime;  // the race operator
using fake::make_request;
using fake::peer;

// Reads a page from the source tree, so the expected text is the file itself and not a copy kept
// here. Four parent_path calls lead from this file to the project root, so moving the test to
// another depth breaks the path. A file that cannot be opened yields an empty string, and the
// comparison with the served page then fails. Binary mode keeps the bytes unchanged.
std::string source_page(std::string_view name) {
    const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
                      "src" / "core" / "http" / "server" / "web" / name;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flattens a result into one comparable string, status first: an error gives "403 Invalid
// sessionId.", a success its status and body text. A streamed body is not read here and shows as
// "200 " with nothing after it.
std::string answer_text(const HandlerResult& r) {
    if (!r)
        return std::to_string(r.error().status_code()) + " " + r.error().message();
    return std::to_string(r->status) + " " + fake::body_text(*r);
}

// Lets the other coroutines on the executor run for 50 ms. This is a grace period and not a
// handshake: work that takes longer is not waited for.
asio::awaitable<void> settle() {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
}

// --- pages and texts ------------------------------------------------------------------

TEST(WebPage, EachModeServesItsPageOrItsOverride) {
    struct Case {
        const char* name;
        WebShareMode mode;
        bool overridden;
        unsigned status;
        std::string body;
    };
    // An empty offer is enough, since the page does not depend on the files offered.
    const auto offer = std::make_shared<DownloadOffer>();
    const std::vector<Case> cases{
        {"disabled", WebShareDisabled{}, false, 403, source_page("refusal.html")},
        {"download", WebShareDownload{offer}, false, 200, source_page("download.html")},
        {"upload", WebShareUpload{}, false, 200, source_page("upload.html")},
        {"disabled, overridden", WebShareDisabled{}, true, 403, "<p>refusal of our own</p>"},
        {"download, overridden", WebShareDownload{offer}, true, 200, "<p>download of our own</p>"},
        {"upload, overridden", WebShareUpload{}, true, 200, "<p>upload of our own</p>"},
    };
    for (const auto& c : cases) {
        runtime::Runtime rt;
        auto state = fake::make_state(rt.executor(), c.mode);
        if (c.overridden) {
            // The current configuration is copied, changed and then put in place as a whole, so
            // the object already published is not edited.
            auto config = std::make_shared<WebShareConfig>(*state.web_share.current());
            config->refusal_page = "<p>refusal of our own</p>";
            config->download_page = "<p>download of our own</p>";
            config->upload_page = "<p>upload of our own</p>";
            state.web_share = config;
        }
        // Declared outside the coroutine because the checks follow after run_main has returned.
        Response answer;
        fake::run_main(rt, [&]() -> asio::awaitable<void> {
            // Goes through handle_request, so routing is covered as well as the page itself.
            answer = co_await handle_request(make_request("GET", "/"), state, peer("10.0.0.2"));
        });
        // The refusal is a full HTML page too, but with status 403.
        EXPECT_EQ(c.status, answer.status) << c.name;
        EXPECT_EQ("text/html; charset=utf-8", fake::content_type(answer)) << c.name;
        // The page arrives byte for byte as it stands in the tree.
        EXPECT_EQ(c.body, fake::body_text(answer)) << c.name;
    }
}

TEST(WebPage, BuiltInPagesAreCompleteDocumentsTitledTidewren) {
    for (const auto page : {web::pages::refusal, web::pages::download, web::pages::upload}) {
        EXPECT_EQ(0u, page.rfind("<!DOCTYPE html>", 0));
        EXPECT_NE(std::string_view::npos, page.find("<meta charset=\"utf-8\">"));
        EXPECT_NE(std::string_view::npos, page.find("<title>Tidewren</title>"));
        EXPECT_NE(std::string_view::npos, page.rfind("</html>"));
    }
    // The refusal page has to work as plain markup, unlike the others, for which no such check is
    // made.
    EXPECT_EQ(std::string_view::npos, web::pages::refusal.find("<script"));
}

TEST(WebTexts, PublishesTheElevenKeysInOrder) {
    EXPECT_EQ("{\"waiting\":\"Waiting for response\xE2\x80\xA6\",\"enterPin\":\"Enter PIN\","
              "\"invalidPin\":\"Invalid PIN\",\"tooManyAttempts\":\"Too many attempts\",\"rejected\":\"Rejected\","
              "\"uploadRejected\":\"The recipient has rejected the request.\","
              "\"busy\":\"The recipient is busy with another request.\",\"files\":\"Files\","
              "\"fileName\":\"File name\",\"size\":\"Size\",\"dropHint\":\"Place items to share.\"}",
              web::i18n_json(WebTexts{}));

    // Two texts are replaced with characters JSON must escape: a quote, a line break and a
    // backslash. The keys not set keep their defaults, as "Enter PIN" shows.
    WebTexts own;
    own.waiting = "Bitte \"warten\"\n";
    own.drop_hint = "Dateien hierher \\ ziehen";
    const auto text = web::i18n_json(own);
    EXPECT_EQ(0u, text.rfind("{\"waiting\":\"Bitte \\\"warten\\\"\\n\",\"enterPin\":\"Enter PIN\",", 0)) << text;
    EXPECT_NE(std::string::npos, text.find(",\"dropHint\":\"Dateien hierher \\\\ ziehen\"}")) << text;
}

TEST(WebTexts, ServedInEveryMode) {
    for (WebShareMode mode : {WebShareMode{WebShareDisabled{}}, WebShareMode{WebShareUpload{}},
                              WebShareMode{WebShareDownload{std::make_shared<DownloadOffer>()}}}) {
        runtime::Runtime rt;
        // Built without a receive context, so the texts must not depend on one.
        auto state = fake::make_state(rt.executor(), mode, /*with_receive=*/false);
        auto config = std::make_shared<WebShareConfig>(*state.web_share.current());
        config->texts.files = "Dateien";
        state.web_share = config;
        Response answer;
        fake::run_main(rt, [&]() -> asio::awaitable<void> {
            answer = co_await handle_request(make_request("GET", "/i18n.json"), state, peer("10.0.0.2"));
        });
        EXPECT_EQ(200u, answer.status);
        EXPECT_EQ("application/json", fake::content_type(answer));
        // Compared with i18n_json for the same texts, so the changed "files" entry has to come
        // through the published configuration.
        EXPECT_EQ(web::i18n_json(config->texts), fake::body_text(answer));
    }
}

// --- header rules -----------------------------------------------------------------------

TEST(WebUserAgent, OnlyVisibleAsciiAndTabsPass) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> passed;
    };
    // No header and a header that fails the rule both give nullopt, while an empty header stays an
    // empty string. The edges are covered closely: 0x1F lies just below the space, 0x7F just above
    // the tilde, and the tab is the one control character let through. The NUL case passes its
    // length of 5, or the string would end at the NUL.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {"", ""},
        {"Mozilla/5.0 (X11; Linux x86_64)", "Mozilla/5.0 (X11; Linux x86_64)"},
        {"tab\there ~!", "tab\there ~!"},
        {"caf\xC3\xA9", std::nullopt},          // UTF-8 is not ASCII
        {"line\nbreak", std::nullopt},
        {std::string("nul\0x", 5), std::nullopt},
        {"del\x7F", std::nullopt},
        {"\x1F", std::nullopt},
    };
    for (const auto& c : cases) {
        // The view points into the case's own string, which outlives the call.
        std::optional<std::string_view> header;
        if (c.header)
            header = *c.header;
        EXPECT_EQ(c.passed, web::usable_user_agent(header)) << (c.header ? *c.header : "<none>");
    }
}

TEST(WebContentDisposition, SlashesBecomeHyphensAndTheNameStaysOneQuotedString) {
    struct Case {
        std::string name;
        std::optional<std::string> value;
    };
    // A slash becomes a hyphen, so docs/2024/plan v2.pdf turns into docs-2024-plan v2.pdf. Quotes
    // and backslashes get a backslash in front, which keeps a name with its own filename= part
    // inside the one quoted value. UTF-8 bytes and tabs pass unchanged. Line breaks and other
    // control characters leave no value at all, so such a name cannot add a header of its own.
    const std::vector<Case> cases{
        {"report.pdf", "attachment; filename=\"report.pdf\""},
        {"docs/2024/plan v2.pdf", "attachment; filename=\"docs-2024-plan v2.pdf\""},
        {"/", "attachment; filename=\"-\""},
        {"", "attachment; filename=\"\""},
        {"caf\xC3\xA9 \xE2\x82\xAC.txt", "attachment; filename=\"caf\xC3\xA9 \xE2\x82\xAC.txt\""},
        {"tab\tname", "attachment; filename=\"tab\tname\""},
        {"say \"hi\".txt", "attachment; filename=\"say \\\"hi\\\".txt\""},
        {"x\"; filename=\"evil.sh", "attachment; filename=\"x\\\"; filename=\\\"evil.sh\""},
        {"back\\slash", "attachment; filename=\"back\\\\slash\""},
        {"a\r\nSet-Cookie: x=1", std::nullopt},
        {"bell\x07", std::nullopt},
        {"del\x7F", std::nullopt},
        {std::string("nul\0.txt", 8), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, web::content_disposition(c.name)) << c.name;
}

// --- the download direction -------------------------------------------------------------

model::FileDto file_dto(std::string id, std::string name, std::uint64_t size) {
    return model::FileDto{std::move(id), std::move(name), size, "application/octet-stream", {}, {}, {}};
}

// Reads a streamed answer to its end.
asio::awaitable<std::string> read_body(Response& response) {
    std::string bytes;
    // A body held as text needs no reading. std::get below throws if the body is neither text nor
    // a stream.
    if (auto* text = std::get_if<std::string>(&response.body))
        co_return *text;
    auto& stream = std::get<model::ContentStream>(response.body);
    // next gives an empty result at the end of the stream, which is what ends the loop.
    while (auto chunk = co_await stream.next())
        bytes.append(chunk->chars());
    co_return bytes;
}

// Sets up download mode with two offered files and a scripted service in the place of the user.
// prepare and download call the handlers directly with a chosen peer address, so one test can play
// several browsers. The offer is shared with the server state, which lets a test change the PIN,
// the files or the channel after construction, and service.decision steers how later questions are
// answered.
class DownloadFlow : public ::testing::Test {
protected:
    runtime::Runtime rt;
    test::LogCapture logs;
    std::shared_ptr<DownloadOffer> offer = std::make_shared<DownloadOffer>();
    AppState state;
    scripted::WebShareService service;

    DownloadFlow() {
        offer->files["a"] = file_dto("a", "a.txt", 5);
        // The slash in this name is kept in the listing.
        offer->files["b"] = file_dto("b", "docs/plan v2.pdf", 6);
        offer->requests = std::make_shared<WebShareChannel>(rt.executor(), 16);
        offer->file_pool = &rt.file_pool();
        // Comes last because the state takes the offer as filled above; both share the one object,
        // so later changes through offer are seen by the handlers.
        state = fake::make_state(rt.executor(), WebShareDownload{offer});
    }

    // Runs a test body with the service listening beside it on the same executor. The service has
    // to be spawned first, or a prepare in the body would find nobody to answer. The closing
    // settle lets clean-up that follows the body finish before run_main returns.
    template <class F>
    void run(F body) {
        fake::run_main(rt, [&]() -> asio::awaitable<void> {
            asio::co_spawn(co_await asio::this_coro::executor, service.run(offer->requests), asio::detached);
            co_await body();
            co_await settle();
        });
    }

    // query brings its own "?" or is empty. It is taken by value so the coroutine owns it; ip is
    // only a view, which works because the callers pass literals.
    asio::awaitable<HandlerResult> prepare(std::string query, std::string_view ip,
                                           std::optional<std::string> user_agent = std::nullopt) {
        // Held in the coroutine frame, so the request lives until the handler has finished.
        auto request = make_request("POST", "/api/tidewren/v2/prepare-download" + query);
        if (user_agent)
            request.headers.add("User-Agent", *user_agent);
        co_return co_await web::prepare_download(request, state, peer(ip));
    }

    asio::awaitable<HandlerResult> download(std::string query, std::string_view ip) {
        auto request = make_request("GET", "/api/tidewren/v2/download" + query);
        co_return co_await web::download(request, state, peer(ip));
    }

    // An empty result means there is no such session, which differs from one that is pending.
    std::optional<DownloadSessionState> session_state(const std::string& id) const {
        auto session = offer->sessions.find(id);
        return session ? std::optional(session->state) : std::nullopt;
    }
};

TEST(WebDownload, OutsideDownloadModeBothEndpointsRefuse) {
    // Both modes lack a download offer, so there is no service here either: the handlers have to
    // answer before they would need one.
    for (WebShareMode mode : {WebShareMode{WebShareDisabled{}}, WebShareMode{WebShareUpload{}}}) {
        runtime::Runtime rt;
        const auto state = fake::make_state(rt.executor(), mode);
        std::vector<std::string> answers;
        fake::run_main(rt, [&]() -> asio::awaitable<void> {
            // The requests name a session and a file, so the refusal is due to the mode and not to
            // an absent parameter.
            auto prepare = make_request("POST", "/api/tidewren/v2/prepare-download?sessionId=10.0.0.2");
            answers.push_back(answer_text(co_await web::prepare_download(prepare, state, peer("10.0.0.2"))));
            auto fetch = make_request("GET", "/api/tidewren/v2/download?sessionId=10.0.0.2&fileId=a");
            answers.push_back(answer_text(co_await web::download(fetch, state, peer("10.0.0.2"))));
        });
        // Both endpoints give the same text. On failure the index tells which mode it was.
        EXPECT_EQ(std::vector<std::string>(2, "403 Web download not initialized."), answers) << mode.index();
    }
}

TEST_F(DownloadFlow, AllowedBrowserGetsTheOfferAndItsSession) {
    std::string answer;
    run([&]() -> asio::awaitable<void> {
        answer = answer_text(co_await prepare("", "10.0.0.2", "Mozilla/5.0 (X11)"));
        // A User-Agent that is not plain ASCII is not passed on.
        co_await prepare("", "10.0.0.3", "Mozilla/5.0 \xC3\xA9");
    });
    // The session id is the browser's own address. "download" is true in this mode, and file b
    // keeps the slash in its name, which is replaced only in the header of the later download.
    EXPECT_EQ("200 {\"info\":{\"alias\":\"Otter\",\"version\":\"2.2\",\"deviceModel\":\"Pixel\",\"deviceType\":\"mobile\","
              "\"fingerprint\":\"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\","
              "\"download\":true},\"sessionId\":\"10.0.0.2\",\"files\":{"
              "\"a\":{\"id\":\"a\",\"fileName\":\"a.txt\",\"size\":5,\"fileType\":\"application/octet-stream\"},"
              "\"b\":{\"id\":\"b\",\"fileName\":\"docs/plan v2.pdf\",\"size\":6,"
              "\"fileType\":\"application/octet-stream\"}}}",
              answer);
    const auto questions = service.questions();
    // Guards the indexing below. The second browser's unusable User-Agent does not stop its
    // request: the question is still asked, just without that value.
    ASSERT_EQ(2u, questions.size());
    EXPECT_EQ("10.0.0.2", questions[0].session_id);
    EXPECT_EQ(peer("10.0.0.2").address, questions[0].address);
    EXPECT_EQ("Mozilla/5.0 (X11)", questions[0].user_agent);
    EXPECT_EQ(std::nullopt, questions[1].user_agent);
    EXPECT_EQ(DownloadSessionState::accepted, session_state("10.0.0.2"));
    EXPECT_TRUE(logs.contains("INFO", "tidewren::http::server::web", "Download session created: 10.0.0.2"));
}

TEST_F(DownloadFlow, PrepareFailures) {
    offer->pin = "4711";
    std::vector<std::string> answers;
    // The state of the session after each kind of failure, read while the coroutine still runs.
    std::vector<std::optional<DownloadSessionState>> after;
    run([&]() -> asio::awaitable<void> {
        // No PIN and a wrong PIN get different texts under the same status 401.
        answers.push_back(answer_text(co_await prepare("", "10.0.0.2")));
        answers.push_back(answer_text(co_await prepare("?pin=1234", "10.0.0.2")));

        // The PIN is right from here on, so the outcome depends on the service.
        service.decision = scripted::Decision::refuse;
        answers.push_back(answer_text(co_await prepare("?pin=4711", "10.0.0.2")));
        after.push_back(session_state("10.0.0.2"));

        // The question is dropped without a decision. That counts as an internal error and not as
        // a refusal by the user, hence 500 instead of 403.
        service.decision = scripted::Decision::drop;
        answers.push_back(answer_text(co_await prepare("?pin=4711", "10.0.0.2")));
        // The entry may be removed slightly after the answer is out, so the state is read after a
        // pause.
        co_await settle();
        after.push_back(session_state("10.0.0.2"));

        // Three wrong guesses: refused before the PIN is looked at.
        answers.push_back(answer_text(co_await prepare("?pin=1", "10.0.0.9")));
        answers.push_back(answer_text(co_await prepare("?pin=2", "10.0.0.9")));
        answers.push_back(answer_text(co_await prepare("?pin=3", "10.0.0.9")));
        answers.push_back(answer_text(co_await prepare("?pin=4711", "10.0.0.9")));

        // Nobody reads the channel any more.
        offer->requests->close();
        // This browser can still get past the PIN check although the other one is locked out:
        // wrong guesses are counted per address. The 500 comes from the closed channel.
        answers.push_back(answer_text(co_await prepare("?pin=4711", "10.0.0.2")));
        co_await settle();
        after.push_back(session_state("10.0.0.2"));
    });
    EXPECT_EQ((std::vector<std::string>{
                  "401 PIN required", "401 Invalid PIN", "403 File transfer rejected.",
                  "500 Status code: 500 Internal Server Error", "401 Invalid PIN", "401 Invalid PIN", "401 Invalid PIN",
                  "429 Too many requests", "500 Status code: 500 Internal Server Error"}),
              answers);
    // No pending session outlives its request.
    EXPECT_EQ((std::vector<std::optional<DownloadSessionState>>{std::nullopt, std::nullopt, std::nullopt}), after);
    // Two questions for nine requests: PIN failures and the lock-out are answered without asking
    // the user, and the last request finds the channel closed.
    EXPECT_EQ((std::vector<std::string>{"download 10.0.0.2", "download 10.0.0.2"}), service.seen());
}

TEST_F(DownloadFlow, ResumeAnswersAtOnceWithoutPinOrQuestion) {
    offer->pin = "4711";
    std::vector<std::string> answers;
    run([&]() -> asio::awaitable<void> {
        // One accepted session to come back to.
        answers.push_back(answer_text(co_await prepare("?pin=4711", "10.0.0.2")));
        // Locked out by wrong guesses since, yet its session still answers.
        for (const char* wrong : {"?pin=1", "?pin=2", "?pin=3"})
            co_await prepare(wrong, "10.0.0.2");
        // The session id from the same address is checked before the PIN and the lock-out, so
        // neither a PIN left out nor a wrong one matters.
        answers.push_back(answer_text(co_await prepare("?sessionId=10.0.0.2", "10.0.0.2")));
        answers.push_back(answer_text(co_await prepare("?sessionId=10.0.0.2&pin=wrong", "10.0.0.2")));
        // Without the session id it is a new request, and the lock-out applies.
        answers.push_back(answer_text(co_await prepare("?pin=4711", "10.0.0.2")));
    });
    ASSERT_EQ(4u, answers.size());
    EXPECT_EQ(0u, answers[0].rfind("200 {", 0)) << answers[0];
    // The resumed answers equal the first one byte for byte, file list included.
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0], answers[2]);
    EXPECT_EQ("429 Too many requests", answers[3]);
    // The user was asked once, for the first request.
    EXPECT_EQ((std::vector<std::string>{"download 10.0.0.2"}), service.seen());
    EXPECT_EQ(DownloadSessionState::accepted, session_state("10.0.0.2"));
}

TEST_F(DownloadFlow, SessionOfAnotherAddressIsIgnoredAndRefused) {
    std::vector<std::string> answers;
    run([&]() -> asio::awaitable<void> {
        co_await prepare("", "10.0.0.2");
        // Set after the first browser was allowed, so it affects only the newcomer.
        service.decision = scripted::Decision::refuse;
        // A session id from another address does not resume anything. The request is handled as a
        // new one, the user is asked, and here refuses.
        answers.push_back(answer_text(co_await prepare("?sessionId=10.0.0.2", "10.0.0.3")));
        answers.push_back(answer_text(co_await download("?sessionId=10.0.0.2&fileId=a", "10.0.0.3")));
    });
    EXPECT_EQ((std::vector<std::string>{"403 File transfer rejected.", "403 Invalid sessionId."}), answers);
    // The newcomer was asked about under its own address.
    EXPECT_EQ((std::vector<std::string>{"download 10.0.0.2", "download 10.0.0.3"}), service.seen());
    // The newcomer's failure leaves the owner's session untouched.
    EXPECT_EQ(DownloadSessionState::accepted, session_state("10.0.0.2"));
    EXPECT_EQ(std::nullopt, session_state("10.0.0.3"));
}

TEST_F(DownloadFlow, BrowserThatLeavesWhileWaitingLeavesNoSession) {
    // The service keeps the question open, so the session stays pending until release is called.
    service.decision = scripted::Decision::hold;
    std::optional<DownloadSessionState> while_waiting;
    std::optional<DownloadSessionState> after_leaving;
    std::string late;
    run([&]() -> asio::awaitable<void> {
        // Notes the state after 50 ms and then returns, which makes it the side that finishes
        // first.
        auto watch = [&]() -> asio::awaitable<void> {
            co_await settle();
            while_waiting = session_state("10.0.0.2");
        };
        // The request loses the race against the browser going away and is dropped.
        auto abandoned = co_await (prepare("", "10.0.0.2") || watch());
        // Index 1 is the watcher, so prepare was abandoned before it had an answer.
        EXPECT_EQ(1u, abandoned.index());
        co_await settle();
        after_leaving = session_state("10.0.0.2");
        // The user's late allow reaches nobody and creates nothing.
        EXPECT_EQ(1u, service.held());
        // The allow comes after the request has gone. If it still stored a session, the download
        // below would succeed.
        service.release(true);
        co_await settle();
        late = answer_text(co_await download("?sessionId=10.0.0.2&fileId=a", "10.0.0.2"));
    });
    // Pending while the question was open and gone after the browser left: both readings are
    // needed to show that the entry existed and was removed.
    EXPECT_EQ(DownloadSessionState::pending, while_waiting);
    EXPECT_EQ(std::nullopt, after_leaving);
    EXPECT_EQ("403 Invalid sessionId.", late);
}

TEST_F(DownloadFlow, DownloadFailures) {
    // Two files that fail at different points: the first has a name that cannot go into a header,
    // the second is one the service has no content for.
    offer->files["bad"] = file_dto("bad", "two\nlines.txt", 1);
    offer->files["none"] = file_dto("none", "none.txt", 1);
    std::vector<std::string> answers;
    run([&]() -> asio::awaitable<void> {
        service.decision = scripted::Decision::hold;
        auto executor = co_await asio::this_coro::executor;
        // 10.0.0.4 stays pending while the others are tried.
        auto pending = [&]() -> asio::awaitable<void> { co_await prepare("", "10.0.0.4"); };
        asio::co_spawn(executor, pending(), asio::detached);
        // The question has to reach the service while the decision is still hold; without the
        // pause the change below could let this browser in.
        co_await settle();
        service.decision = scripted::Decision::allow;
        co_await prepare("", "10.0.0.2");

        // The checks run in a fixed order: the session id must be present, then name an accepted
        // session of this address, and only then is the file id looked at. An unknown session, a
        // pending one and one of another address share the same text, so the answer does not tell
        // them apart.
        answers.push_back(answer_text(co_await download("", "10.0.0.2")));
        answers.push_back(answer_text(co_await download("?fileId=a", "10.0.0.2")));
        answers.push_back(answer_text(co_await download("?sessionId=10.0.0.7&fileId=a", "10.0.0.7")));
        answers.push_back(answer_text(co_await download("?sessionId=10.0.0.4&fileId=a", "10.0.0.4")));
        answers.push_back(answer_text(co_await download("?sessionId=10.0.0.2&fileId=a", "10.0.0.5")));
        answers.push_back(answer_text(co_await download("?sessionId=10.0.0.2", "10.0.0.2")));
        answers.push_back(answer_text(co_await download("?sessionId=10.0.0.2&fileId=c", "10.0.0.2")));
        answers.push_back(answer_text(co_await download("?sessionId=10.0.0.2&fileId=bad", "10.0.0.2")));
        answers.push_back(answer_text(co_await download("?sessionId=10.0.0.2&fileId=none", "10.0.0.2")));
        service.release(std::nullopt);  // the pending request ends with 500
    });
    // Nine answers in the order of the calls above. The last two look alike to the browser; the
    // list of what the service saw tells them apart.
    EXPECT_EQ((std::vector<std::string>{
                  "400 Missing sessionId.", "400 Missing sessionId.", "403 Invalid sessionId.",
                  "403 Invalid sessionId.", "403 Invalid sessionId.", "400 Missing fileId.", "403 Invalid fileId.",
                  "500 Status code: 500 Internal Server Error", "500 Status code: 500 Internal Server Error"}),
              answers);
    // The unusable name is refused before any content is asked for.
    EXPECT_EQ((std::vector<std::string>{"download 10.0.0.4", "download 10.0.0.2", "content 10.0.0.2 none none.txt"}),
              service.seen());
}

TEST_F(DownloadFlow, DownloadStreamsTheContentFromEitherKindOfSource) {
    const auto dir = test::make_temp_dir("tw-web");
    // 1 MiB and 7 bytes, so the content does not end on a block boundary. The pattern repeats
    // every 251 bytes, which fits no power of two, so a block that is lost, doubled or out of
    // place changes the result.
    std::string large(1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 31 % 251);
    std::ofstream(dir / "large.bin", std::ios::binary) << large;
    offer->files["big"] = file_dto("big", "large.bin", large.size());
    // One file comes as a stream from the service and the other as a path to read; the browser
    // should see no difference.
    service.stream("a", "hello");
    service.serve_path("big", dir / "large.bin");

    // Keeps copies of what is checked later, since the answer and its stream last for one pass of
    // the loop and have to be read while the runtime is running.
    struct Got {
        unsigned status = 0;
        std::optional<std::string> type;
        std::optional<std::string> disposition;
        std::optional<std::uint64_t> length;
        std::string body;
    };
    std::vector<Got> got;
    run([&]() -> asio::awaitable<void> {
        co_await prepare("", "10.0.0.2");
        for (const char* id : {"a", "big"}) {
            auto answer = co_await download(std::string("?sessionId=10.0.0.2&fileId=") + id, "10.0.0.2");
            EXPECT_TRUE(answer) << id;
            // The failure is already reported, and an error result has no headers or body to read.
            if (!answer)
                continue;
            Got g;
            g.status = answer->status;
            g.type = fake::content_type(*answer);
            if (auto d = answer->headers.get("content-disposition"))
                g.disposition = std::string(*d);
            g.length = answer->content_length;
            g.body = co_await read_body(*answer);
            got.push_back(std::move(g));
        }
    });
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(200u, got[0].status);
    EXPECT_EQ("application/octet-stream", got[0].type);
    EXPECT_EQ("attachment; filename=\"a.txt\"", got[0].disposition);
    // The length is announced with the answer, before the stream is read, and matches the size in
    // the offer.
    EXPECT_EQ(5u, got[0].length);
    EXPECT_EQ("hello", got[0].body);
    EXPECT_EQ(large.size(), got[1].length);
    // A plain truth check with the byte count, so a mismatch does not print a megabyte.
    EXPECT_TRUE(got[1].body == large) << "read " << got[1].body.size() << " bytes";
    EXPECT_EQ((std::vector<std::string>{"download 10.0.0.2", "content 10.0.0.2 a a.txt",
                                        "content 10.0.0.2 big large.bin"}),
              service.seen());
    std::filesystem::remove_all(dir);
}

TEST_F(DownloadFlow, LinkLocalBrowserIsKnownByAddressAndScope) {
    service.stream("a", "hello");
    std::vector<std::string> answers;
    run([&]() -> asio::awaitable<void> {
        // The scope after the percent sign is part of the address and so of the session id.
        answers.push_back(answer_text(co_await prepare("", "fe80::1%3")));
        // The id is percent-encoded in the query: %3A stands for a colon and %25 for the percent
        // sign, so 1%253 decodes to 1%3.
        answers.push_back(answer_text(co_await download("?sessionId=fe80%3A%3A1%253&fileId=a", "fe80::1%3")));
        // Unescaped colons are accepted as well, so the id itself is right. The refusal is due to
        // the peer, which has the same address but scope 4.
        answers.push_back(answer_text(co_await download("?sessionId=fe80::1%253&fileId=a", "fe80::1%4")));
        // Without a scope the peer is yet another address, and is refused too.
        answers.push_back(answer_text(co_await download("?sessionId=fe80::1%253&fileId=a", "fe80::1")));
    });
    ASSERT_EQ(4u, answers.size());
    EXPECT_NE(std::string::npos, answers[0].find("\"sessionId\":\"fe80::1%3\"")) << answers[0];
    EXPECT_EQ("200 ", answers[1]);  // a streamed body
    EXPECT_EQ("403 Invalid sessionId.", answers[2]);
    EXPECT_EQ("403 Invalid sessionId.", answers[3]);
    EXPECT_EQ(DownloadSessionState::accepted, session_state("fe80::1%3"));
}

// Tests the session store alone, without requests. An entry is pending after begin and accepted
// after accept, and it counts as accepted only for the address it was stored with.
TEST(DownloadSessions, StatesAndAddresses) {
    DownloadSessions sessions;
    const auto me = peer("10.0.0.2").address;
    const auto other = peer("10.0.0.3").address;
    sessions.begin("s", me);
    EXPECT_FALSE(sessions.is_accepted("s", me));
    sessions.accept("s", me);
    EXPECT_TRUE(sessions.is_accepted("s", me));
    EXPECT_FALSE(sessions.is_accepted("s", other));
    // Clean-up after a request may run once the user has allowed it, so it must leave an accepted
    // entry in place.
    sessions.remove_unless_accepted("s");
    EXPECT_TRUE(sessions.is_accepted("s", me));
    // A new request from the same browser asks again: pending until allowed.
    sessions.begin("s", me);
    EXPECT_FALSE(sessions.is_accepted("s", me));
    // The same call now removes the entry, because begin has set it back to pending.
    sessions.remove_unless_accepted("s");
    EXPECT_EQ(std::nullopt, sessions.find("s"));
    // Allowed after an abandoned earlier request removed the entry: stored anew.
    sessions.accept("s", me);
    EXPECT_TRUE(sessions.is_accepted("s", me));
    // Accepting one id says nothing about another from the same address.
    EXPECT_FALSE(sessions.is_accepted("t", me));
}

}  // namespace
}  // namespace tidewren::http::server
