// Routing by method and exact path, the two kinds of 404, and how a ServerError becomes
// an answer and a log line.

#include "core/http/server/error.hpp"
#include "core/http/server/routes.hpp"
#include "core/json/parser.hpp"

#include "http/server/fake_request.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tidewren::http::server {
namespace {

using namespace fake;

// The v3 body carries `token`, spells its enum values in upper case and sends an explicit null
// `deviceModel`. Two adjacent raw literals are joined into one JSON object, so the comma at the
// end of the first half has to stay.
const std::string v3_register_body = R"({"alias":"Heron","version":"2.1","deviceModel":null,"deviceType":"DESKTOP",)"
                                     R"("token":"abc","port":48000,"protocol":"HTTPS"})";
// The v2 counterpart has `fingerprint` where v3 has `token`, uses lower-case `desktop` and
// `https`, and leaves `deviceModel` out entirely. The two bodies are not interchangeable spellings
// of one request.
const std::string v2_register_body =
    R"({"alias":"Heron","version":"2.1","deviceType":"desktop","fingerprint":"abc","port":48000,"protocol":"https"})";

// Serves `requests` one after the other through the per-request entry point.
std::vector<Response> serve_all(std::vector<Request> requests, bool with_receive = true) {
    // Declared before the state, which is built on its executor, so it is destroyed after it. Both
    // are gone when the caller reads the answers, so a Response must be readable without a running
    // runtime.
    runtime::Runtime rt;
    // One state serves the whole batch, so anything an early request changes in it is there for
    // the later ones. Separate calls to serve_all share nothing through it.
    const AppState state = make_state(rt.executor(), WebShareDisabled{}, with_receive);
    const RequestClientInfo client = peer("192.168.1.20");
    std::vector<Response> answers;
    // The coroutine reaches its captures through the lambda object, a temporary that dies at the
    // end of this statement. It therefore relies on run_main driving it to completion before
    // returning, as does the read of `answers` below.
    run_main(rt, [&]() -> boost::asio::awaitable<void> {
        // Each answer is awaited before the next request starts, so answers[i] belongs to
        // requests[i]. Moving out of the elements leaves the caller's data alone, because the
        // vector was taken by value.
        for (auto& request : requests)
            answers.push_back(co_await handle_request(std::move(request), state, client));
    });
    return answers;
}

// Wraps a single request in a batch of one, which gives every call a fresh runtime and state.
// Table cases thus cannot influence each other.
Response serve_one(Request request, bool with_receive = true) {
    // Filled with push_back and a move, since a braced initializer list would copy the request.
    std::vector<Request> requests;
    requests.push_back(std::move(request));
    // front() refers into the temporary vector that serve_all returned. The move builds the return
    // value before that temporary is destroyed, and one request in guarantees one answer, so
    // front() is valid.
    return std::move(serve_all(std::move(requests), with_receive).front());
}

// Tells the two kinds of 404 apart: `empty` is an unmatched route, with neither body nor content
// type, while `json` is a handler that ran and refused. A status check alone would confuse them.
enum class Body { empty, json, html };

struct RouteCase {
    // Becomes the test name through the generator at the end of the table, so it must be unique
    // there and hold only letters, digits and underscores; GoogleTest rejects other names.
    const char* name;
    std::string method;
    // Passed on unaltered, query included, so that it can also be empty or start with a question
    // mark.
    std::string target;
    // An empty string means that no chunk is passed at all, not one chunk of length zero.
    std::string body;
    unsigned status;
    Body kind;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RouteCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.method << ' ' << c.target;
}

class Routing : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routing, ReachesTheRightAnswer) {
    const auto& c = GetParam();
    std::vector<std::string> chunks;
    if (!c.body.empty())
        chunks.push_back(c.body);
    // Runs with receive state present, the default of serve_one. The opposite setup has its own
    // test below the table.
    const Response answer = serve_one(make_request(c.method, c.target, chunks));
    EXPECT_EQ(c.status, answer.status);
    // Compares with nullopt, not with an empty string: the header has to be absent.
    if (c.kind == Body::empty) {
        EXPECT_EQ("", body_text(answer));
        EXPECT_EQ(std::nullopt, content_type(answer));
    } else if (c.kind == Body::html) {
        EXPECT_EQ("text/html; charset=utf-8", content_type(answer));
        // rfind with position 0 can match only at the very start, so the result is 0 for a page
        // that begins with the doctype and npos otherwise. The rest of the page is left open.
        EXPECT_EQ(0u, body_text(answer).rfind("<!DOCTYPE html>", 0));
    } else {
        EXPECT_EQ("application/json", content_type(answer));
        // Only well-formedness is required here, because the table mixes info documents, texts and
        // error messages. Exact error bodies are compared in the tests further down.
        EXPECT_TRUE(json::parse(body_text(answer))) << body_text(answer);
    }
}

// The receive state is present, the show settings are not. Routed POSTs without a body
// reach their handler, which refuses the missing JSON with 400.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    ::testing::Values(
        RouteCase{"get_v1_info", "GET", "/api/tidewren/v1/info", "", 200, Body::json},
        RouteCase{"get_v2_info", "GET", "/api/tidewren/v2/info", "", 200, Body::json},
        RouteCase{"get_v2_info_with_query", "GET", "/api/tidewren/v2/info?x=1", "", 200, Body::json},
        RouteCase{"get_v2_info_with_empty_query", "GET", "/api/tidewren/v2/info?", "", 200, Body::json},
        RouteCase{"get_v2_info_query_names_a_path", "GET", "/api/tidewren/v2/info?/api/tidewren/v2/register", "",
                  200, Body::json},
        RouteCase{"post_v2_register", "POST", "/api/tidewren/v2/register", v2_register_body, 200, Body::json},
        RouteCase{"post_v2_register_with_query", "POST", "/api/tidewren/v2/register?pin=1", v2_register_body, 200,
                  Body::json},
        RouteCase{"post_v3_register", "POST", "/api/tidewren/v3/register", v3_register_body, 200, Body::json},
        RouteCase{"post_v3_register_without_body", "POST", "/api/tidewren/v3/register", "", 400, Body::json},
        RouteCase{"post_v3_nonce_without_body", "POST", "/api/tidewren/v3/nonce", "", 400, Body::json},
        RouteCase{"post_show_without_settings", "POST", "/api/tidewren/v2/show?token=t", "{}", 404, Body::json},
        RouteCase{"post_on_info", "POST", "/api/tidewren/v2/info", "", 404, Body::empty},
        RouteCase{"get_on_v2_register", "GET", "/api/tidewren/v2/register", "", 404, Body::empty},
        RouteCase{"get_on_v3_nonce", "GET", "/api/tidewren/v3/nonce", "", 404, Body::empty},
        RouteCase{"put_on_info", "PUT", "/api/tidewren/v2/info", "", 404, Body::empty},
        RouteCase{"head_on_info", "HEAD", "/api/tidewren/v1/info", "", 404, Body::empty},
        RouteCase{"options_on_v3_register", "OPTIONS", "/api/tidewren/v3/register", v3_register_body, 404,
                  Body::empty},
        RouteCase{"delete_on_v2_register", "DELETE", "/api/tidewren/v2/register", v2_register_body, 404,
                  Body::empty},
        RouteCase{"method_in_lower_case", "get", "/api/tidewren/v2/info", "", 404, Body::empty},
        RouteCase{"path_prefix_in_upper_case", "GET", "/API/tidewren/v2/info", "", 404, Body::empty},
        RouteCase{"path_end_in_upper_case", "GET", "/api/tidewren/v2/INFO", "", 404, Body::empty},
        RouteCase{"post_path_in_other_case", "POST", "/api/tidewren/V3/register", v3_register_body, 404,
                  Body::empty},
        RouteCase{"trailing_slash", "GET", "/api/tidewren/v2/info/", "", 404, Body::empty},
        RouteCase{"double_slash", "GET", "//api/tidewren/v2/info", "", 404, Body::empty},
        RouteCase{"path_prefix_only", "GET", "/api/tidewren/v2", "", 404, Body::empty},
        RouteCase{"escaped_path", "GET", "/api/tidewren/v2/%69nfo", "", 404, Body::empty},
        RouteCase{"root", "GET", "/", "", 403, Body::html},
        RouteCase{"empty_path", "GET", "", "", 403, Body::html},
        RouteCase{"empty_path_with_query", "GET", "?x=1", "", 403, Body::html},
        RouteCase{"post_on_root", "POST", "/", "", 404, Body::empty},
        RouteCase{"root_page_by_file_name", "GET", "/index.html", "", 404, Body::empty},
        RouteCase{"texts", "GET", "/i18n.json", "", 200, Body::json},
        RouteCase{"texts_with_query", "GET", "/i18n.json?lang=de", "", 200, Body::json},
        RouteCase{"post_on_texts", "POST", "/i18n.json", "", 404, Body::empty},
        RouteCase{"texts_in_other_case", "GET", "/I18N.json", "", 404, Body::empty},
        RouteCase{"unknown_path", "GET", "/favicon.ico", "", 404, Body::empty},
        RouteCase{"upload_without_parameters", "POST", "/api/tidewren/v2/upload", "", 400, Body::json},
        RouteCase{"get_on_upload", "GET", "/api/tidewren/v2/upload", "", 404, Body::empty},
        RouteCase{"prepare_upload_without_body", "POST", "/api/tidewren/v2/prepare-upload", "", 400, Body::json},
        RouteCase{"cancel_without_session", "POST", "/api/tidewren/v2/cancel", "", 200, Body::empty},
        RouteCase{"prepare_download_outside_download_mode", "POST", "/api/tidewren/v2/prepare-download", "", 403,
                  Body::json},
        RouteCase{"get_on_prepare_download", "GET", "/api/tidewren/v2/prepare-download", "", 404, Body::empty},
        RouteCase{"download_outside_download_mode", "GET", "/api/tidewren/v2/download?sessionId=s&fileId=f", "", 403,
                  Body::json},
        RouteCase{"post_on_download", "POST", "/api/tidewren/v2/download", "", 404, Body::empty}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// A plain TEST may share the name Routing with the fixture, because the table's tests are
// registered under `Table/Routing`. A filter of `Routing.*` selects this test alone.
TEST(Routing, WithoutReceiveStateItsRoutesAnswerTheJsonNotFound) {
    // The checks below address answers by position, so inserting or reordering requests means
    // renumbering them.
    std::vector<Request> requests;
    requests.push_back(post("/api/tidewren/v2/register", v2_register_body));
    requests.push_back(make_request("GET", "/api/tidewren/v1/info"));
    requests.push_back(make_request("GET", "/api/tidewren/v2/info"));
    requests.push_back(post("/api/tidewren/v3/register", v3_register_body));
    // Wrong method on a path that exists for POST. It sits among the refused routes to show that
    // the lack of receive state does not turn an unmatched route into a JSON 404.
    requests.push_back(make_request("GET", "/api/tidewren/v2/register"));
    requests.push_back(post("/api/tidewren/v2/prepare-upload", "{}"));
    // All three query parameters are given, since an upload without them is answered with 400 when
    // receive state is present.
    requests.push_back(post("/api/tidewren/v2/upload?sessionId=s&fileId=f&token=t", "x"));
    requests.push_back(post("/api/tidewren/v2/cancel", ""));
    const auto answers = serve_all(std::move(requests), /*with_receive=*/false);

    // Leaves out 3 and 4, the v3 register and the GET on the v2 register, which are checked
    // separately below.
    for (std::size_t i : {0, 1, 2, 5, 6, 7}) {
        EXPECT_EQ(404u, answers[i].status) << i;
        EXPECT_EQ("application/json", content_type(answers[i])) << i;
        EXPECT_EQ(R"({"message":"Status code: 404 Not Found"})", body_text(answers[i])) << i;
    }
    EXPECT_EQ(200u, answers[3].status) << "the v3 register needs no receive state";
    EXPECT_EQ(404u, answers[4].status);
    EXPECT_EQ("", body_text(answers[4])) << "an unknown route stays an empty 404";
}

struct RenderCase {
    const char* name;
    ServerError error;
    unsigned status;
    std::string body;
    // The log text, kept apart from `body` because the two differ for internal errors: `disk full`
    // shows up here but must not reach the client.
    std::string display;
};

void PrintTo(const RenderCase& c, std::ostream* os) {
    *os << c.name;
}

class Rendering : public ::testing::TestWithParam<RenderCase> {};

// render() and status_code() are both held to the same number, so the status sent and the status
// reported cannot drift apart. The body is compared byte for byte, which also fixes its spacing.
TEST_P(Rendering, GivesStatusJsonBodyAndLogText) {
    const auto& c = GetParam();
    const Response answer = c.error.render();
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.status, c.error.status_code());
    EXPECT_EQ("application/json", content_type(answer));
    EXPECT_EQ(c.body, body_text(answer));
    EXPECT_EQ(c.display, c.error.display());
}

// status() derives its message from the code, so 404 gives `Status code: 404 Not Found`, whereas
// custom() uses the given text alone, even for 418, which has a phrase. In the escaping case the
// body holds a backslash followed by n, while the log text keeps the real line break.
INSTANTIATE_TEST_SUITE_P(
    Variants, Rendering,
    ::testing::Values(
        RenderCase{"internal_keeps_its_cause_out_of_the_body", ServerError::internal("disk full"), 500,
                   R"({"message":"Internal server error"})", "Internal server error: disk full"},
        RenderCase{"status_404", ServerError::status(404), 404, R"({"message":"Status code: 404 Not Found"})",
                   "Status code: 404 Not Found"},
        RenderCase{"status_500", ServerError::status(500), 500,
                   R"({"message":"Status code: 500 Internal Server Error"})",
                   "Status code: 500 Internal Server Error"},
        RenderCase{"status_418", ServerError::status(418), 418, R"({"message":"Status code: 418 I'm a teapot"})",
                   "Status code: 418 I'm a teapot"},
        RenderCase{"status_429", ServerError::status(429), 429, R"({"message":"Status code: 429 Too Many Requests"})",
                   "Status code: 429 Too Many Requests"},
        RenderCase{"status_without_phrase", ServerError::status(599), 599,
                   R"({"message":"Status code: 599 <unknown status code>"})",
                   "Status code: 599 <unknown status code>"},
        RenderCase{"status_unassigned_inside_a_class", ServerError::status(209), 209,
                   R"({"message":"Status code: 209 <unknown status code>"})",
                   "Status code: 209 <unknown status code>"},
        RenderCase{"bad_request", ServerError::bad_request("Invalid nonce"), 400, R"({"message":"Invalid nonce"})",
                   "Invalid nonce"},
        RenderCase{"custom", ServerError::custom(403, "Invalid token"), 403, R"({"message":"Invalid token"})",
                   "Invalid token"},
        RenderCase{"custom_418", ServerError::custom(418, "short and stout"), 418,
                   R"({"message":"short and stout"})", "short and stout"},
        RenderCase{"message_is_json_escaped", ServerError::bad_request("say \"hi\"\\\n"), 400,
                   R"({"message":"say \"hi\"\\\n"})", "say \"hi\"\\\n"}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

TEST(ReasonPhrase, CoversTheRegistry) {
    // Besides known phrases, the list probes the edges: 99 and 512 lie just outside the lowest and
    // highest known entries, 306 is a gap between them, and 0 and 1000 are not three-digit codes.
    // All must yield the placeholder instead of failing.
    const std::vector<std::pair<unsigned, std::string_view>> phrases{
        {100, "Continue"},        {101, "Switching Protocols"}, {200, "OK"},
        {204, "No Content"},      {206, "Partial Content"},     {304, "Not Modified"},
        {308, "Permanent Redirect"}, {400, "Bad Request"},      {401, "Unauthorized"},
        {403, "Forbidden"},       {405, "Method Not Allowed"},  {413, "Content Too Large"},
        {429, "Too Many Requests"}, {451, "Unavailable For Legal Reasons"},
        {503, "Service Unavailable"}, {511, "Network Authentication Required"},
        {0, "<unknown status code>"}, {99, "<unknown status code>"}, {306, "<unknown status code>"},
        {512, "<unknown status code>"}, {1000, "<unknown status code>"}};
    for (const auto& [status, phrase] : phrases)
        EXPECT_EQ(phrase, reason_phrase(status)) << status;
}

TEST(HandleRequest, LogsEachErrorAnswerOnce) {
    // Has to exist before the requests are served, so that their log lines are captured.
    test::LogCapture log;
    std::vector<Request> requests;
    // `{}` parses as JSON but has none of the expected fields, and it still gets the `Invalid JSON
    // body` answer.
    requests.push_back(post("/api/tidewren/v3/nonce", "{}"));
    // The body breaks off after `{"alias":` with a connection reset. The read failure must win
    // over the incomplete JSON, giving 500 and not 400.
    requests.push_back(make_request("POST", "/api/tidewren/v3/register", {"{\"alias\":"},
                                    boost::asio::error::connection_reset));
    requests.push_back(make_request("GET", "/api/tidewren/v2/info"));
    requests.push_back(make_request("PUT", "/api/tidewren/v2/info"));
    const auto answers = serve_all(std::move(requests));

    EXPECT_EQ(400u, answers[0].status);
    EXPECT_EQ(R"({"message":"Invalid JSON body"})", body_text(answers[0]));
    EXPECT_EQ(500u, answers[1].status);
    EXPECT_EQ(R"({"message":"Internal server error"})", body_text(answers[1]));

    EXPECT_TRUE(log.contains("ERROR", "tidewren::http::server", "Error handling request: Invalid JSON body"));
    // Two error answers, two ERROR lines: neither the info answer nor the unknown route logs one.
    EXPECT_EQ(2u, log.count_prefix("ERROR tidewren::http::server: Error handling request: "));
    // Ends with the colon and space that precede the cause, so a line without that separator would
    // not count. The cause itself is not pinned. This line is also one of the two counted above,
    // the other being the invalid JSON.
    const std::string internal_prefix = "ERROR tidewren::http::server: Error handling request: Internal server error: ";
    EXPECT_EQ(1u, log.count_prefix(internal_prefix)) << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace tidewren::http::server
