// The web share on the wire: a real server on loopback (inside the test's own network
// namespace) reached with curl over HTTP/1.1 and HTTP/2, TLS and plain, IPv4, IPv6 and
// a link-local address, and a raw socket for a browser that goes away.

#include "core/http/server/routes.hpp"
#include "core/http/server/web.hpp"
#include "core/model/wire.hpp"
#include "core/http/server/web/pages.hpp"
#include "http/server/web_share_server.hpp"
#include "support/process.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace tidewren::http::server {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string rather than an error. The fetches rely on
// this: when curl fails before it writes anything, the headers and body come back empty.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that are not text, so that any change to them shows.
std::string binary_content(std::size_t size) {
    std::string bytes(size, '\0');
    // The term i / 7 keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
    // is (33536 + 36) % 256 = 36. A block of 256 bytes that is lost or moved therefore shows in a
    // comparison.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) % 256);
    return bytes;
}

// Polls on the test's own thread, up to 500 times with 10 ms between tries, so a condition that
// stays false costs at least five seconds. A true one returns at once. It suits things that will
// happen, not proof that something does not happen.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// What curl got: its exit status, the status code, the HTTP version, headers and body.
struct Fetched {
    // A status of 0 means that no HTTP response came: curl then prints 000 as its code, which
    // reads back as 0.
    int exit = -1;
    unsigned status = 0;
    std::string version;
    std::string headers;
    std::string body;

    // The value of header `name` (lower case); "" without one.
    std::string header(const std::string& name) const {
        // Works on the raw header dump, where the status line has no colon and is passed over.
        // HTTP/2 sends names in lower case and HTTP/1.1 may not, so names are lowered before the
        // comparison and one lookup serves both. The first match wins, and its value starts after
        // the colon and the spaces that follow it.
        std::istringstream lines(headers);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string key = line.substr(0, colon);
            for (auto& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == name)
                return line.substr(line.find_first_not_of(' ', colon + 1));
        }
        return "";
    }
    // The message of a JSON error body.
    std::string message() const {
        // The error code overload keeps a body that is not JSON, such as an HTML page, from
        // throwing. The marked text returned in that case equals no expected message, so the
        // comparison fails and prints what the server really sent.
        boost::system::error_code ec;
        auto value = boost::json::parse(body, ec);
        if (ec || !value.is_object() || !value.as_object().contains("message"))
            return "<no message: " + body + ">";
        return std::string(value.as_object().at("message").as_string());
    }
};

class WebShareOnTheWire : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so sessions, recorded questions and the
    // directory contents of this object are not carried from one test to the next.
    WebShareServer server;

    // `method` on `url`; a POST sends an empty body, as a browser's does.
    Fetched fetch(const std::string& method, const std::string& url, const std::string& options = "") {
        // Both names are the same for each call, so two fetches in one test must not overlap. The
        // old files go first; otherwise a curl that fails would leave the previous response to be
        // read as the new one.
        const auto headers = server.dir / "headers";
        const auto body = server.dir / "body";
        std::filesystem::remove(headers);
        std::filesystem::remove(body);
        // The method is never handed to curl by name. "POST" adds an empty -d, which makes curl
        // send a POST; with any other value the options decide, and without a data option the
        // request is a GET.
        const std::string data = method == "POST" ? "-d '' " : "";
        // The body goes to a file, so standard output holds just the -w line. -k accepts a
        // certificate that curl cannot verify, and -g keeps the brackets of [::1] from being read
        // as a URL pattern. The single quotes keep & and ? in the URL away from the shell, while
        // options go in as they are, so callers quote their own values.
        auto result = test::run_command("curl -sS -k -g --max-time 20 --noproxy '*' " + data + options + " -D " +
                                        headers.string() + " -o " + body.string() +
                                        " -w '%{http_code} %{http_version}' '" + url + "' 2>/dev/null");
        Fetched fetched;
        fetched.exit = result.status;
        // For example "200 1.1" gives status 200 and version "1.1"; over HTTP/2 the version is
        // just "2".
        std::istringstream written(result.output);
        written >> fetched.status >> fetched.version;
        fetched.headers = read_file(headers);
        fetched.body = read_file(body);
        return fetched;
    }
};

TEST_F(WebShareOnTheWire, UploadModeServesItsPageAndTextsButNoDownload) {
    server.start(web_share_config(WebShareUpload{}));
    const auto page = fetch("GET", server.url("/"));
    EXPECT_EQ(0, page.exit);
    EXPECT_EQ(200u, page.status);
    EXPECT_EQ("text/html; charset=utf-8", page.header("content-type"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pages.
    EXPECT_TRUE(page.body == web::pages::upload);

    const auto texts = fetch("GET", server.url("/i18n.json"));
    EXPECT_EQ(200u, texts.status);
    EXPECT_EQ("application/json", texts.header("content-type"));
    EXPECT_EQ(web::i18n_json(WebTexts{}), texts.body);

    // The download URL carries both of its parameters, so the refusal comes from the mode and not
    // from a missing sessionId or fileId, which would be a 400 in download mode.
    for (const auto& [method, path] : {std::pair<std::string, std::string>{"POST", "/api/tidewren/v2/prepare-download"},
                                       {"GET", "/api/tidewren/v2/download?sessionId=127.0.0.1&fileId=a"}}) {
        const auto refused = fetch(method, server.url(path));
        EXPECT_EQ(403u, refused.status) << path;
        EXPECT_EQ("application/json", refused.header("content-type")) << path;
        EXPECT_EQ("Web download not initialized.", refused.message()) << path;
    }
}

TEST_F(WebShareOnTheWire, DisabledModeRefusesWithItsPage) {
    server.start(web_share_config(WebShareDisabled{}), /*with_tls=*/false);
    // The query is there to show that it does not affect which page is answered.
    const auto page = fetch("GET", server.url("/?anything=1"));
    EXPECT_EQ(403u, page.status);
    EXPECT_EQ("text/html; charset=utf-8", page.header("content-type"));
    EXPECT_TRUE(page.body == web::pages::refusal);
    EXPECT_EQ(std::to_string(web::pages::refusal.size()), page.header("content-length"));
}

TEST_F(WebShareOnTheWire, DownloadsOverHttp1AndHttp2WithTheFileNameRule) {
    // The size is 3145733 bytes. The odd five bytes make the last piece a short one for any power
    // of two block size above one, so a lost or padded tail would show in the length and the
    // content.
    const auto content = binary_content(3 * 1024 * 1024 + 5);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server can read it.
    std::ofstream(server.dir / "summary.pdf", std::ios::binary) << content;
    auto offer = server.make_offer();
    // The name holds folders on purpose: a slash cannot stay in a download's file name, and the
    // expected header below has dashes in its place.
    offer->files["doc"] = model::FileDto{"doc", "reports/2024/summary.pdf", content.size(), "application/pdf", {}, {}, {}};
    // The size must match the text streamed for this id: "hello there" is 11 bytes.
    offer->files["note"] = model::FileDto{"note", "note.txt", 11, "text/plain", {}, {}, {}};
    server.web_service.serve_path("doc", server.dir / "summary.pdf");
    server.web_service.stream("note", "hello there");
    server.start(web_share_config(WebShareDownload{offer}));

    const auto prepared = fetch("POST", server.url("/api/tidewren/v2/prepare-download"), "-A 'tidewren-test/1.0'");
    ASSERT_EQ(200u, prepared.status) << prepared.body;
    EXPECT_EQ("application/json", prepared.header("content-type"));
    const auto answer = boost::json::parse(prepared.body).as_object();
    // The session id is the browser's address as text, which is why the download URLs in these
    // tests can be written out in advance.
    EXPECT_EQ("127.0.0.1", answer.at("sessionId").as_string());
    EXPECT_TRUE(answer.at("info").as_object().at("download").as_bool());
    EXPECT_EQ(2u, answer.at("files").as_object().size());
    // The user agent set with -A must reach the front end along with the address, since this is
    // what the question to the user is made from.
    const auto questions = server.web_service.questions();
    ASSERT_EQ(1u, questions.size());
    EXPECT_EQ("tidewren-test/1.0", questions[0].user_agent);
    EXPECT_EQ("127.0.0.1", questions[0].address.text());

    const std::string doc = "/api/tidewren/v2/download?sessionId=127.0.0.1&fileId=doc";
    // One accepted session serves both rounds and the note after them: a download does not use the
    // session up, and the HTTP version may change between requests.
    for (const std::string options : {"", "--http2-prior-knowledge"}) {
        const auto file = fetch("GET", server.url(doc), options);
        EXPECT_EQ(0, file.exit) << options;
        EXPECT_EQ(200u, file.status) << options;
        EXPECT_EQ(options.empty() ? "1.1" : "2", file.version);
        // The type offered was application/pdf, but the answer is a plain byte stream marked as an
        // attachment, so a browser saves the file instead of showing it.
        EXPECT_EQ("application/octet-stream", file.header("content-type")) << options;
        EXPECT_EQ("attachment; filename=\"reports-2024-summary.pdf\"", file.header("content-disposition")) << options;
        EXPECT_EQ(std::to_string(content.size()), file.header("content-length")) << options;
        EXPECT_TRUE(file.body == content) << options << ": " << file.body.size() << " bytes";
    }
    const auto note = fetch("GET", server.url("/api/tidewren/v2/download?sessionId=127.0.0.1&fileId=note"));
    EXPECT_EQ(200u, note.status);
    EXPECT_EQ("hello there", note.body);
}

TEST_F(WebShareOnTheWire, FailureTable) {
    auto offer = server.make_offer();
    offer->pin = "4711";
    offer->files["a"] = model::FileDto{"a", "a.txt", 3, "text/plain", {}, {}, {}};
    // A carriage return cannot stand in a header value, so this name cannot go into
    // Content-Disposition and its download is expected to end in a 500. The record checked at the
    // end of the test has no content entry for this id, so the front end was not asked for its
    // bytes.
    offer->files["bad"] = model::FileDto{"bad", "two\rlines", 1, "text/plain", {}, {}, {}};
    server.web_service.stream("a", "abc");
    server.start(web_share_config(WebShareDownload{offer}));

    const std::string prepare = "/api/tidewren/v2/prepare-download";
    const std::string download = "/api/tidewren/v2/download";
    const std::string internal_error = "Status code: 500 Internal Server Error";
    struct Row {
        // What the front end will answer if this row leads to a question. Rows that fail earlier,
        // or that resume a session, never use it.
        scripted::Decision decision;
        std::string method;
        std::string target;
        std::string host;
        unsigned status;
        std::string message;  // "" for a 200
    };
    using scripted::Decision;
    const std::vector<Row> rows{
        {Decision::allow, "POST", prepare, "127.0.0.1", 401, "PIN required"},
        {Decision::allow, "POST", prepare + "?pin=0000", "127.0.0.1", 401, "Invalid PIN"},
        {Decision::refuse, "POST", prepare + "?pin=4711", "127.0.0.1", 403, "File transfer rejected."},
        {Decision::drop, "POST", prepare + "?pin=4711", "127.0.0.1", 500, internal_error},
        {Decision::allow, "GET", download, "127.0.0.1", 400, "Missing sessionId."},
        {Decision::allow, "GET", download + "?sessionId=127.0.0.1&fileId=a", "127.0.0.1", 403, "Invalid sessionId."},
        {Decision::allow, "POST", prepare + "?pin=4711", "127.0.0.1", 200, ""},
        {Decision::allow, "GET", download + "?sessionId=127.0.0.1", "127.0.0.1", 400, "Missing fileId."},
        {Decision::allow, "GET", download + "?sessionId=127.0.0.1&fileId=zzz", "127.0.0.1", 403, "Invalid fileId."},
        {Decision::allow, "GET", download + "?sessionId=127.0.0.1&fileId=bad", "127.0.0.1", 500, internal_error},
        {Decision::allow, "GET", download + "?sessionId=127.0.0.1&fileId=a", "127.0.0.1", 200, ""},
        // Another address with the same session id: ignored here, refused there.
        {Decision::allow, "GET", download + "?sessionId=127.0.0.1&fileId=a", "[::1]", 403, "Invalid sessionId."},
        {Decision::allow, "POST", prepare + "?sessionId=127.0.0.1", "[::1]", 401, "PIN required"},
        {Decision::allow, "POST", prepare + "?pin=1", "[::1]", 401, "Invalid PIN"},
        {Decision::allow, "POST", prepare + "?pin=2", "[::1]", 401, "Invalid PIN"},
        {Decision::allow, "POST", prepare + "?pin=3", "[::1]", 401, "Invalid PIN"},
        {Decision::allow, "POST", prepare + "?pin=4711", "[::1]", 429, "Too many requests"},
        // The allowed browser comes back: at once, without its PIN.
        {Decision::refuse, "POST", prepare + "?sessionId=127.0.0.1", "127.0.0.1", 200, ""},
    };
    for (const auto& row : rows) {
        // Must be set before the request goes out, because the question is put while curl is still
        // waiting for its answer.
        server.web_service.decision = row.decision;
        const auto got = fetch(row.method, server.url(row.target, row.host));
        const auto name = row.method + " " + row.host + " " + row.target;
        EXPECT_EQ(row.status, got.status) << name << ": " << got.body;
        if (row.status != 200) {
            EXPECT_EQ("application/json", got.header("content-type")) << name;
            EXPECT_EQ(row.message, got.message()) << name;
        }
    }
    // Asked three times: refused, dropped, allowed; the resume asked nothing.
    EXPECT_EQ((std::vector<std::string>{"download 127.0.0.1", "download 127.0.0.1", "download 127.0.0.1",
                                        "content 127.0.0.1 a a.txt"}),
              server.web_service.seen());
}

// Connects to the server on 127.0.0.1; -1 on failure.
int connect_loopback() {
    // A failed socket call needs no check of its own: connect then fails on the bad descriptor and
    // the function returns -1. On success the caller owns the descriptor and has to close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(WebShareServer::port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(WebShareOnTheWire, BrowserGoneWhileAskedLeavesNoSessionAndAnAllowedOneStays) {
    auto offer = server.make_offer();
    offer->files["a"] = model::FileDto{"a", "a.txt", 3, "text/plain", {}, {}, {}};
    server.web_service.stream("a", "abc");
    server.start(web_share_config(WebShareDownload{offer}), /*with_tls=*/false);
    // Folds two facts into one value: nullopt when the address has no session, otherwise the
    // session's state. The offer is still the one the server works on, so this looks straight at
    // live sessions.
    const auto state = [&] {
        auto session = offer->sessions.find("127.0.0.1");
        return session ? std::optional(session->state) : std::nullopt;
    };

    // With hold the question stays open until release is called, which gives the test time to drop
    // the connection in between.
    server.web_service.decision = scripted::Decision::hold;
    const int fd = connect_loopback();
    ASSERT_GE(fd, 0);
    // A raw socket is used so that the test picks the moment of closing. Content-Length: 0
    // completes the request at the blank line, and plain text works because the server was started
    // without TLS.
    const std::string request = "POST /api/tidewren/v2/prepare-download HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The connection may be closed only after the question is open; closed sooner, the server
    // might never have asked, and the pending session would not be tested.
    ASSERT_TRUE(eventually([&] { return server.web_service.held() == 1; }));
    EXPECT_EQ(DownloadSessionState::pending, state());
    ::close(fd);
    // The server notices the closed connection in its own time, so the removal is polled for.
    EXPECT_TRUE(eventually([&] { return !state().has_value(); }));
    // The user's answer comes too late to create anything.
    server.web_service.release(true);
    // A fixed wait, because eventually would succeed on its first look, before a late answer had
    // any chance to create a session.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(std::nullopt, state());

    server.web_service.decision = scripted::Decision::allow;
    EXPECT_EQ(200u, fetch("POST", server.url("/api/tidewren/v2/prepare-download")).status);
    // curl has closed its connection; the allowed session outlives it.
    std::this_thread::sleep_for(100ms);
    // The counterpart of the case above: a closed connection removes a session that is still
    // pending, but not one that was accepted. The download below then works over a new connection.
    EXPECT_EQ(DownloadSessionState::accepted, state());
    const auto file = fetch("GET", server.url("/api/tidewren/v2/download?sessionId=127.0.0.1&fileId=a"));
    EXPECT_EQ(200u, file.status);
    EXPECT_EQ("abc", file.body);
}

TEST_F(WebShareOnTheWire, LinkLocalBrowserGetsAScopedSession) {
    // A link-local address on loopback stands in for a browser on the local link.
    const auto added = test::run_command("ip addr replace fe80::1/64 dev lo 2>&1");
    // The command needs the right to change addresses in this network namespace. Using replace
    // instead of add lets it succeed when the address is already there. Without the address no
    // request below could connect, so the test stops here.
    ASSERT_EQ(0, added.status) << added.output;
    const auto lo = std::to_string(if_nametoindex("lo"));
    auto offer = server.make_offer();
    offer->files["a"] = model::FileDto{"a", "a.txt", 3, "text/plain", {}, {}, {}};
    server.web_service.stream("a", "abc");
    server.start(web_share_config(WebShareDownload{offer}));

    // In a URL the percent sign before the zone is itself written as %25. With interface index 1
    // the host is [fe80::1%251], which means fe80::1%1.
    const std::string link_local = "[fe80::1%25" + lo + "]";
    const auto prepared = fetch("POST", server.url("/api/tidewren/v2/prepare-download", link_local));
    ASSERT_EQ(200u, prepared.status) << prepared.body;
    // The zone belongs to the session id, since the same link-local address can exist on several
    // interfaces.
    const std::string session_id = "fe80::1%" + lo;
    EXPECT_EQ(session_id, boost::json::parse(prepared.body).as_object().at("sessionId").as_string());
    EXPECT_EQ((std::vector<std::string>{"download " + session_id}), server.web_service.seen());

    // The id is percent-encoded for the query: with index 1, fe80%3A%3A1%251 decodes to fe80::1%1.
    // An escape takes exactly two digits, so the last 1 is left as the index.
    const std::string target = "/api/tidewren/v2/download?sessionId=fe80%3A%3A1%25" + lo + "&fileId=a";
    const auto same = fetch("GET", server.url(target, link_local));
    EXPECT_EQ(200u, same.status);
    EXPECT_EQ("abc", same.body);
    // Knowing the id is not enough: the same URL requested from ::1 is refused, because the
    // session is bound to the address it was made for.
    const auto other = fetch("GET", server.url(target, "[::1]"));
    EXPECT_EQ(403u, other.status);
    EXPECT_EQ("Invalid sessionId.", other.message());
}

// A page of another site may POST text/plain anywhere without asking first: every
// endpoint that changes state refuses a request whose Origin is not the server's own,
// over HTTP/1.1 and HTTP/2, while the server's own pages and native peers (no Origin)
// are answered as before.
TEST_F(WebShareOnTheWire, CrossSiteRequestsAreRefusedWhereTheyChangeState) {
    server.start(web_share_config(WebShareUpload{}));
    // An origin is scheme, host and port together. The scheme is https because this server runs
    // with TLS.
    const std::string own = "https://127.0.0.1:" + std::to_string(WebShareServer::port);
    const std::vector<std::pair<std::string, std::string>> changing{
        {"POST", "/api/tidewren/v2/prepare-upload"},
        {"POST", "/api/tidewren/v2/upload?sessionId=s&fileId=f&token=t"},
        {"POST", "/api/tidewren/v2/cancel?sessionId=s"},
        {"POST", "/api/tidewren/v2/register"},
        {"POST", "/api/tidewren/v3/register"},
        {"POST", "/api/tidewren/v3/nonce"},
        {"POST", "/api/tidewren/v2/prepare-download"},
        {"GET", "/api/tidewren/v2/download?sessionId=127.0.0.1&fileId=a"},
        {"POST", "/api/tidewren/v2/show?token=t"},
    };
    // The last three differ from the server's own origin in one part each: scheme, port, then
    // host. localhost is refused although it leads to the same machine, so names are not resolved
    // for the check. Browsers send "null" for pages without a usable origin, such as sandboxed
    // frames.
    const std::vector<std::string> foreign{
        "https://attacker.example",
        "null",
        "http://127.0.0.1:" + std::to_string(WebShareServer::port),
        "https://127.0.0.1:" + std::to_string(WebShareServer::port + 1),
        "https://localhost:" + std::to_string(WebShareServer::port),
    };
    for (const std::string http2 : {"", "--http2-prior-knowledge "}) {
        for (const auto& [method, path] : changing) {
            const auto native = fetch(method, server.url(path), http2);
            const auto same = fetch(method, server.url(path), http2 + "-H 'Origin: " + own + "'");
            // The status alone would not do here: in upload mode the download endpoints answer 403
            // for a reason of their own, so the message has to tell the two refusals apart.
            EXPECT_FALSE(native.status == 403u && native.message() == cross_site_refused) << path;
            // What the endpoint answers does not matter, as long as the server's own Origin
            // changes neither status nor body compared with a request that has none.
            EXPECT_EQ(native.status, same.status) << http2 << path;
            EXPECT_EQ(native.body, same.body) << http2 << path;
            for (const auto& origin : foreign) {
                const auto refused = fetch(method, server.url(path), http2 + "-H 'Origin: " + origin + "'");
                EXPECT_EQ(403u, refused.status) << http2 << path << " from " << origin;
                EXPECT_EQ(cross_site_refused, refused.message()) << http2 << path << " from " << origin;
            }
        }
        // What only reads is served to any page.
        for (const std::string path : {"/", "/i18n.json", "/api/tidewren/v2/info", "/api/tidewren/v1/info"})
            EXPECT_EQ(200u, fetch("GET", server.url(path), http2 + "-H 'Origin: https://attacker.example'").status)
                << http2 << path;
    }

    // A whole offer, as another site's page would make it: the front end never sees it;
    // the same offer from the server's own page reaches it.
    model::PrepareUploadRequestDtoV2 offer;
    offer.info = model::RegisterDtoV2{"Web Browser", "2.1", {}, model::DeviceType::web, "web-1", 0,
                                      model::ProtocolType::https, false};
    offer.files["0"] = model::FileDto{"0", "a.txt", 1, "text/plain", {}, {}, {}};
    // The name must differ from "headers" and "body", which fetch deletes before it runs curl.
    const auto body = server.dir / "offer.json";
    std::ofstream(body) << model::to_json(offer);
    const auto post_offer = [&](const std::string& origin) {
        // "GET" merely keeps fetch from adding its empty -d; --data-binary makes curl send a POST
        // with the file's bytes unchanged.
        return fetch("GET", server.url("/api/tidewren/v2/prepare-upload"),
                     "-H 'Content-Type: text/plain' -H 'Origin: " + origin + "' --data-binary @" + body.string());
    };
    EXPECT_EQ(403u, post_offer("https://attacker.example").status);
    // Gives a wrongly accepted offer time to reach the front end before the record is checked for
    // being empty.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server.receive_service.seen().empty());
    EXPECT_EQ(200u, post_offer(own).status);
    EXPECT_TRUE(eventually([&] { return !server.receive_service.seen().empty(); }));
    EXPECT_EQ("transfer 1", server.receive_service.seen().at(0));
}

// The pages may be shown in no other site's frame, and run nothing but their own script.
TEST_F(WebShareOnTheWire, PagesForbidFramingAndForeignScript) {
    const std::vector<std::pair<WebShareMode, std::string_view>> modes{
        {WebShareDisabled{}, web::pages::refusal},
        {WebShareUpload{}, web::pages::upload},
        {WebShareDownload{server.make_offer()}, web::pages::download},
    };
    for (const auto& [mode, page] : modes) {
        // A server takes its mode from the config at start, so each mode needs a restart. In the
        // first round stop is called with nothing started yet.
        server.stop();
        server.start(web_share_config(mode), /*with_tls=*/false);
        for (const std::string http2 : {"", "--http2-prior-knowledge "}) {
            const auto fetched = fetch("GET", server.url("/"), http2);
            // Fatal, because the policy is worked out from the page: with the wrong page the
            // comparisons below would mean nothing.
            ASSERT_TRUE(fetched.body == page);
            EXPECT_EQ("DENY", fetched.header("x-frame-options")) << http2;
            const auto policy = fetched.header("content-security-policy");
            EXPECT_NE(std::string::npos, policy.find("default-src 'none'")) << policy;
            EXPECT_NE(std::string::npos, policy.find("frame-ancestors 'none'")) << policy;
            // Covers keywords such as 'unsafe-inline' and 'unsafe-eval'. These literal checks
            // stand beside the comparison with content_security_policy because that one would
            // still pass if the function itself became too lax.
            EXPECT_EQ(std::string::npos, policy.find("unsafe")) << policy;
            EXPECT_EQ(web::content_security_policy(page), policy);
        }
    }
    // An override loads what it likes, but is framed by no one either.
    auto config = web_share_config(WebShareUpload{});
    // Changed before start. The page loads an outside script, which the strict policy of the
    // built-in pages would block, so an override gets the framing rule alone.
    config->upload_page = "<!DOCTYPE html><script src=\"/x.js\"></script>";
    server.stop();
    server.start(config, /*with_tls=*/false);
    const auto fetched = fetch("GET", server.url("/"));
    EXPECT_EQ("DENY", fetched.header("x-frame-options"));
    EXPECT_EQ("frame-ancestors 'none'", fetched.header("content-security-policy"));
}

TEST(PagePolicy, AllowsEachInlineScriptAndStyleByItsHash) {
    // sha256("a") and sha256("b"), base64.
    const std::string a = "'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='";
    const std::string b = "'sha256-PiPoFgA5WUoziU9lZOGxNIu9egCI1CxKy3PurtWcAJ0='";
    // In the third case the style gives one hash, b, while the two scripts give a and b in page
    // order, joined by a space. A script with src adds no hash, and neither does one that is never
    // closed; a list without hashes becomes 'none'.
    const struct {
        std::string page;
        std::string scripts;
        std::string styles;
    } cases[] = {
        {"<p>no script</p>", "'none'", "'none'"},
        {"<script>a</script>", a, "'none'"},
        {"<style>b</style><script>a</script><script>b</script>", a + " " + b, b},
        {"<script src=\"/x.js\"></script><script>a</script>", a, "'none'"},
        {"<script>a", "'none'", "'none'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ("default-src 'none'; script-src " + c.scripts + "; style-src " + c.styles +
                      "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                      "frame-ancestors 'none'",
                  web::content_security_policy(c.page))
            << c.page;
}

}  // namespace
}  // namespace tidewren::http::server
