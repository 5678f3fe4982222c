// The info, register, nonce and show endpoints, and the JSON body reading they share.
// Requests are built in memory and served through the per-request entry point.

#include "core/http/server/common/collect_to_json.hpp"
#include "core/http/server/routes.hpp"
#include "core/http/server/v3.hpp"
#include "core/identity/certificate.hpp"
#include "core/json/record.hpp"
#include "core/model/wire.hpp"
#include "core/runtime/race.hpp"

#include "http/server/fake_request.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::http::server {
namespace {

namespace asio = boost::asio;
using namespace fake;
using namespace boost::asio::experimental::awaitable_operators;

// The strings below are built from this one. Objects at namespace scope in one source file are
// initialised in the order of their definitions, so it has to stay above them.
const std::string device_fingerprint = test_device().fingerprint;
// Answers are compared with this text byte for byte, so the order of the keys and the absence of
// spaces are part of what is tested.
const std::string own_info_v2 = R"({"alias":"Otter","version":"2.2","deviceModel":"Pixel","deviceType":"mobile",)"
                                R"("fingerprint":")" + device_fingerprint + R"(","download":false})";
const std::string own_info_v2_download =
    R"({"alias":"Otter","version":"2.2","deviceModel":"Pixel","deviceType":"mobile",)"
    R"("fingerprint":")" + device_fingerprint + R"(","download":true})";

// The keys are in the order in which model::to_json writes them, because a test compares this text
// with the parsed record written out again. The fingerprint is inserted without escaping, so it
// must not contain a quote or a backslash.
std::string register_v2_body(std::string_view fingerprint) {
    return R"({"alias":"Heron","version":"2.1","deviceModel":"Desk","deviceType":"desktop","fingerprint":")" +
           std::string(fingerprint) + R"(","port":48000,"protocol":"https","download":false})";
}

// The nonce is inserted without escaping. An empty one gives a record whose key is present with an
// empty string, which is a different case from "{}".
std::string nonce_body(std::string_view nonce) {
    return R"({"nonce":")" + std::string(nonce) + R"("})";
}

// The parameter is an unsigned char because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// `n` bytes that differ from each other.
std::vector<unsigned char> some_bytes(std::size_t n, unsigned seed = 1) {
    std::vector<unsigned char> bytes(n);
    // 37 is odd, so the values modulo 256 repeat only after 256 bytes; up to that length they all
    // differ. With seed 1 they run 1, 38, 75 and so on, and the eighth, 260, wraps to 4.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(seed + i * 37);
    return bytes;
}

// A body of another form gives a text that quotes it, so a failed comparison shows what the server
// really sent.
std::string message_of(const Response& response) {
    auto error = json::read_text<model::ErrorResponse>(body_text(response));
    return error ? error->message : "<not an ErrorResponse: " + body_text(response) + ">";
}

// The events offered to the service so far, taken off the channel.
std::vector<ServerEvent> take_events(ServerEventChannel& channel) {
    std::vector<ServerEvent> events;
    // The loop needs no body: try_receive runs the handler before it returns and gives false once
    // nothing is waiting. It never blocks, so this also works outside a coroutine.
    while (channel.try_receive(
        [&](boost::system::error_code, ServerEvent event) { events.push_back(std::move(event)); })) {
    }
    return events;
}

// A runtime and a server state on it; each test serves its requests in one task. Tests
// that need a fresh runtime per case declare the state after it, so that the state's
// channels go before the runtime they run on.
class Endpoints : public ::testing::Test {
protected:
    // `task` is a function returning an awaitable. The tests read what it stored right after this
    // call, so they rely on run_main returning only when the task has finished.
    template <class F>
    void run(F task) {
        run_main(rt_, std::move(task));
    }

    // The request and the client are taken by value, so they live in the coroutine's frame and
    // callers can pass temporaries. state_ is looked up when the coroutine runs, so a test can
    // replace it between requests.
    asio::awaitable<Response> serve(Request request, RequestClientInfo client) {
        co_return co_await handle_request(std::move(request), state_, std::move(client));
    }

    // The runtime has to be declared before the state: the state's initialiser takes its executor,
    // and members are destroyed in reverse order.
    runtime::Runtime rt_;
    AppState state_ = make_state(rt_.executor());
    // This client has no certificate, as over plain HTTP; tests that need one build their own.
    const RequestClientInfo client_ = peer("192.168.1.20");
};

// --- info and v3 register: this device's records -----------------------------------

TEST_F(Endpoints, InfoV1AndV2GiveTheSameRecordWithDownloadOnlyInDownloadMode) {
    struct Case {
        WebShareMode mode;
        std::string expected;
    };
    const std::vector<Case> cases{{WebShareDisabled{}, own_info_v2},
                                  {WebShareUpload{}, own_info_v2},
                                  {WebShareDownload{std::make_shared<DownloadOffer>()}, own_info_v2_download}};
    // The answers are collected here and checked after the task. A fatal ASSERT_ macro contains a
    // plain return statement, which a coroutine cannot have.
    std::vector<std::vector<Response>> answers;
    run([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            // Replacing the state is possible here because the requests of the previous mode have
            // all been awaited.
            state_ = make_state(rt_.executor(), c.mode);
            std::vector<Response> three;
            three.push_back(co_await serve(make_request("GET", "/api/tidewren/v1/info"), client_));
            three.push_back(co_await serve(make_request("GET", "/api/tidewren/v2/info"), client_));
            // The query and the body are not read.
            auto with_query_and_body =
                make_request("GET", "/api/tidewren/v2/info?pin=1", std::vector<std::string>{"not json"});
            three.push_back(co_await serve(std::move(with_query_and_body), client_));
            answers.push_back(std::move(three));
        }
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The three answers of a mode are held against one text, which also proves that v1 and v2
        // agree.
        for (const auto& answer : answers[i]) {
            EXPECT_EQ(200u, answer.status);
            EXPECT_EQ("application/json", content_type(answer));
            EXPECT_EQ(cases[i].expected, body_text(answer)) << "mode " << cases[i].mode.index();
        }
    }
}

TEST_F(Endpoints, InfoCopiesTheCurrentDeviceInfo) {
    DeviceInfo changed;
    // The quotes in the alias have to come back escaped, or the answer would not be valid JSON.
    changed.alias = "Renamed \"Otter\"";
    changed.fingerprint = "AB";
    Response answer;
    run([&]() -> asio::awaitable<void> {
        // The record is changed after the state was built, so an answer prepared in advance would
        // still carry the old alias.
        state_.device_info->set(changed);
        answer = co_await serve(make_request("GET", "/api/tidewren/v2/info"), client_);
    });
    // No model and no type: the keys are left out.
    EXPECT_EQ(R"({"alias":"Renamed \"Otter\"","version":"2.2","fingerprint":"AB","download":false})",
              body_text(answer));
}

TEST_F(Endpoints, V3RegisterAnswersWithTheFingerprintAsToken) {
    // An explicit null for the model is accepted. The token sent here must not turn up in the
    // answer, which carries this device's own fingerprint.
    const std::string body = R"({"alias":"Heron","version":"2.1","deviceModel":null,"deviceType":"DESKTOP",)"
                             R"("token":"whatever","port":48000,"protocol":"HTTPS","hasWebInterface":true})";
    // The closing brace is left off so that a case can add a key. Unlike v2, v3 writes the device
    // type in upper case and leaves hasWebInterface out when it does not apply, where v2 writes
    // "download":false.
    const std::string base = R"({"alias":"Otter","version":"2.2","deviceModel":"Pixel","deviceType":"MOBILE",)"
                             R"("token":")" + device_fingerprint + "\"";
    struct Case {
        WebShareMode mode;
        std::string expected;
    };
    const std::vector<Case> cases{{WebShareDisabled{}, base + "}"},
                                  {WebShareUpload{}, base + "}"},
                                  {WebShareDownload{std::make_shared<DownloadOffer>()}, base + R"(,"hasWebInterface":true})"}};
    std::vector<Response> answers;
    run([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            // The v3 register needs no receive state.
            state_ = make_state(rt_.executor(), c.mode, /*with_receive=*/false);
            answers.push_back(co_await serve(post("/api/tidewren/v3/register", body), client_));
        }
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(200u, answers[i].status);
        EXPECT_EQ("application/json", content_type(answers[i]));
        EXPECT_EQ(cases[i].expected, body_text(answers[i]));
    }
}

TEST_F(Endpoints, V3RegisterReadsTheRecordStrictly) {
    // The lower-case "desktop" is what the v3 reader refuses; the test above sends "DESKTOP" and
    // is answered with 200. The v2 register uses the lower-case form.
    const std::string lower_case_type = R"({"alias":"Heron","version":"2.1","deviceType":"desktop",)"
                                        R"("token":"t","port":48000,"protocol":"HTTPS"})";
    test::LogCapture log;
    Response answer;
    run([&]() -> asio::awaitable<void> {
        answer = co_await serve(post("/api/tidewren/v3/register", lower_case_type), client_);
    });
    EXPECT_EQ(400u, answer.status);
    EXPECT_EQ("Invalid JSON body", message_of(answer));
    // The expected message comes from running the same reader over the same text, so the test does
    // not fix its wording. The result has to be checked first, as only a failed one holds an
    // error.
    const auto reader_error = json::read_text<model::RegisterDto>(lower_case_type);
    ASSERT_FALSE(reader_error);
    EXPECT_TRUE(log.contains("WARN", "tidewren::http::server::common::collect_to_json",
                             "Failed to parse JSON body: " + reader_error.error().text()))
        << ::testing::PrintToString(log.lines());
}

// --- v2 register --------------------------------------------------------------------

TEST_F(Endpoints, V2RegisterPassesThePeerOnUnlessItsCertificateContradictsIt) {
    const auto good = fixture_certificate("good-cert.pem");
    const auto other = fixture_certificate("other-cert.pem");
    const std::string good_fingerprint = identity::compute_fingerprint(good);
    const std::string other_fingerprint = identity::compute_fingerprint(other);
    // The fingerprint must contain an upper-case letter. Otherwise the case with the claim in
    // lower case would repeat the exact match and prove nothing about ignoring case.
    ASSERT_NE(good_fingerprint, lower(good_fingerprint));

    struct Case {
        const char* name;
        RequestClientInfo client;
        std::string claim;
        bool passed_on;
        bool proven;  // the event says the certificate proved the claim
    };
    // Without a client certificate there is nothing to compare with, so any claim is passed on as
    // unproven. With one, the claim must equal its fingerprint apart from case; a single added ":"
    // already counts as a contradiction.
    const std::vector<Case> cases{
        {"plain HTTP, any claim", peer("192.168.1.20"), "not a fingerprint at all", true, false},
        {"plain HTTP, empty claim", peer("192.168.1.20"), "", true, false},
        {"plain HTTP, a real fingerprint", peer("192.168.1.20"), good_fingerprint, true, false},
        {"certificate matches the claim", peer("192.168.1.21", good), good_fingerprint, true, true},
        {"claim in lower case", peer("192.168.1.22", good), lower(good_fingerprint), true, true},
        {"claim of another certificate", peer("fe80::7%3", good), other_fingerprint, false, false},
        {"claim with a separator", peer("192.168.1.23", good), good_fingerprint + ":", false, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own state, so an event left by one cannot be taken for another's. The
        // runtime comes first because the state is built on its executor.
        runtime::Runtime rt;
        AppState state = make_state(rt.executor());
        test::LogCapture log;
        Response answer;
        run_main(rt, [&]() -> asio::awaitable<void> {
            answer = co_await handle_request(post("/api/tidewren/v2/register", register_v2_body(c.claim)), state,
                                             c.client);
        });
        // The answer is the same whether the peer is passed on or ignored. Only the event and the
        // log line tell the two apart.
        EXPECT_EQ(200u, answer.status);
        EXPECT_EQ("application/json", content_type(answer));
        EXPECT_EQ(own_info_v2, body_text(answer));

        const auto events = take_events(*state.receive->events);
        const std::string warning = "Ignoring register from " + c.client.address.text() +
                                    ": claimed fingerprint does not match the client certificate";
        // This checks both directions: the warning has to be there when the peer is ignored and
        // must be absent when it is passed on.
        EXPECT_EQ(!c.passed_on, log.contains("WARN", "tidewren::http::server::v2", warning))
            << ::testing::PrintToString(log.lines());
        if (!c.passed_on) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(1u, events.size());
        const auto* registered = std::get_if<Register>(&events[0]);
        ASSERT_NE(nullptr, registered);
        EXPECT_EQ(c.client.address, registered->address);
        EXPECT_EQ(c.proven, registered->proven);
        // The body exactly as received: the claim is not rewritten.
        EXPECT_EQ(register_v2_body(c.claim), model::to_json(registered->info));
    }
}

TEST_F(Endpoints, V2RegisterWithAnUnreadableBodySendsNoEvent) {
    Response answer;
    run([&]() -> asio::awaitable<void> {
        // The body is valid JSON but lacks required keys, so it fails while the record is read,
        // before there is anything to send.
        answer = co_await serve(post("/api/tidewren/v2/register", R"({"alias":"Heron"})"), client_);
    });
    EXPECT_EQ(400u, answer.status);
    EXPECT_EQ("Invalid JSON body", message_of(answer));
    EXPECT_TRUE(take_events(*state_.receive->events).empty());
}

TEST_F(Endpoints, V2RegisterAnswersEvenWhenTheEventCannotBeSent) {
    struct Case {
        const char* name;
        bool close;
        std::string logged;
    };
    // The closed case closes a channel that is also full, so its expected line shows that "closed"
    // is the reason given when both apply.
    const std::vector<Case> cases{{"channel full", false, "Dropped a register event: channel full"},
                                  {"channel closed", true, "Dropped a register event: channel closed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt;
        AppState state = make_state(rt.executor());
        auto& events = *state.receive->events;
        // The channel is filled with events of another kind than Register, so a register event
        // that pushed one out could be recognised.
        for (std::size_t i = 0; i < server_event_capacity; ++i)
            ASSERT_TRUE(events.try_send(boost::system::error_code(), ServerEvent(ServerStopped{std::to_string(i)})));
        if (c.close)
            events.close();
        test::LogCapture log;
        Response answer;
        // Nobody receives from this channel, so a handler that waited for room would never answer.
        // The event is therefore dropped and the request still gets its 200.
        run_main(rt, [&]() -> asio::awaitable<void> {
            answer = co_await handle_request(post("/api/tidewren/v2/register", register_v2_body("F")), state, client_);
        });
        EXPECT_EQ(200u, answer.status);
        EXPECT_EQ(own_info_v2, body_text(answer));
        EXPECT_TRUE(log.contains("DEBUG", "tidewren::http::server::v2", c.logged))
            << ::testing::PrintToString(log.lines());
        if (!c.close) {
            // Nothing queued was displaced.
            const auto queued = take_events(events);
            // The number is unchanged and the newest entry is still a filler, so the register
            // event neither joined the queue nor replaced its end.
            ASSERT_EQ(server_event_capacity, queued.size());
            EXPECT_TRUE(std::holds_alternative<ServerStopped>(queued.back()));
        }
    }
}

// --- v3 nonce -----------------------------------------------------------------------

TEST(Base64Url, EncodesWithTheUrlSafeAlphabetAndNoPadding) {
    // The inputs cover each remainder modulo three and both special characters. 0xFB 0xFF splits
    // into the six-bit groups 111110, 111111 and 1111 filled up with two zeros, that is 62, 63 and
    // 60, which gives "-_8".
    const std::vector<std::pair<std::vector<unsigned char>, std::string>> cases{
        {{}, ""},
        {{'f'}, "Zg"},
        {{'f', 'o'}, "Zm8"},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg"},
        {{0xFB, 0xFF}, "-_8"},
        {{0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF}, "----____"},
        {{0x00, 0x10, 0x83}, "ABCD"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(text, v3::encode_base64url(bytes));
        EXPECT_EQ(bytes, v3::decode_base64url(text)) << text;
    }
    // Lengths from 0 to 70 pass through each remainder modulo three many times, and the seed
    // changes the content with the length.
    for (std::size_t n = 0; n <= 70; ++n) {
        const auto bytes = some_bytes(n, static_cast<unsigned>(n));
        EXPECT_EQ(bytes, v3::decode_base64url(v3::encode_base64url(bytes))) << n;
    }
}

TEST(Base64Url, RefusesEverythingButTheCanonicalUnpaddedForm) {
    // Besides padding and foreign characters, two kinds are refused. "Z" and "Zm9vY" leave one
    // character over, six bits, which is less than a byte. "Zh", "Zm9" and "Zm9vYh" have a
    // non-zero bit among those the last byte does not use; "Zg" is the only accepted spelling of
    // "f".
    for (const std::string_view text : {"Zg==", "Zm8=", "Zg=", "=", "Zm+v", "Zm/v", "Zm9v Yg", "Zm9v\n", "Z",
                                        "Zm9vY", "Zh", "Zm9", "Zm9vYh", "Zm\xC3\xA9", "Zm.v"}) {
        EXPECT_EQ(std::nullopt, v3::decode_base64url(text)) << text;
    }
}

TEST_F(Endpoints, NonceIsCheckedForFormAndLength) {
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        std::string message;  // of the error answer
        std::string warning;  // WARN line of target v3, if any
    };
    // Padding fills up to a multiple of four: 16 bytes encode to 22 characters and get two signs,
    // 17 bytes encode to 23 and get one. Both have a valid length once decoded, so only the
    // padding can be the reason for refusal.
    auto padded = [](std::size_t n) {
        auto text = v3::encode_base64url(some_bytes(n));
        while (text.size() % 4 != 0)
            text += '=';
        return text;
    };
    auto replace = [](std::string text, char from, char to) {
        std::replace(text.begin(), text.end(), from, to);
        return text;
    };
    // 0xFBEFBE is four sixes of 62 ("-"); 0xFFFFFF four of 63 ("_").
    std::vector<unsigned char> all_62;
    // Six times three bytes make 18 bytes, or 24 characters. Joined with the underscores that is
    // 48 characters for 36 bytes, well inside the accepted range.
    for (int i = 0; i < 6; ++i)
        all_62.insert(all_62.end(), {0xFB, 0xEF, 0xBE});
    const std::string dashes = v3::encode_base64url(all_62);
    const std::string underscores = v3::encode_base64url(std::vector<unsigned char>(18, 0xFF));
    // The cases below replace these characters with "+" and "/". If the strings held anything
    // else, those cases could pass without testing the other alphabet.
    ASSERT_EQ(std::string(24, '-'), dashes);
    ASSERT_EQ(std::string(24, '_'), underscores);
    // Two refusals are kept apart: this one is for text that cannot be decoded, the next for text
    // that decodes to a wrong number of bytes.
    const std::string format = "Failed to decode nonce from base64";
    const std::string length = "Invalid nonce received";

    // 16 and 128 bytes are the accepted ends, 15 and 129 the first refused on either side. The
    // empty text decodes to no bytes, so it fails for its length and not its format. The 22
    // characters ending in "B" would make 16 bytes, a valid length, but "B" is 1 and sets a bit
    // that has to be zero.
    const std::vector<Case> cases{
        {"16 bytes", nonce_body(v3::encode_base64url(some_bytes(16))), 200, "", ""},
        {"128 bytes", nonce_body(v3::encode_base64url(some_bytes(128))), 200, "", ""},
        {"URL-safe characters", nonce_body(dashes + underscores), 200, "", ""},
        {"15 bytes", nonce_body(v3::encode_base64url(some_bytes(15))), 400, "Invalid nonce", length},
        {"129 bytes", nonce_body(v3::encode_base64url(some_bytes(129))), 400, "Invalid nonce", length},
        {"empty", nonce_body(""), 400, "Invalid nonce", length},
        {"16 bytes padded", nonce_body(padded(16)), 400, "Invalid nonce format", format},
        {"17 bytes padded", nonce_body(padded(17)), 400, "Invalid nonce format", format},
        {"standard plus", nonce_body(replace(dashes, '-', '+')), 400, "Invalid nonce format", format},
        {"standard slash", nonce_body(replace(underscores, '_', '/')), 400, "Invalid nonce format", format},
        {"impossible length", nonce_body(std::string(21, 'A')), 400, "Invalid nonce format", format},
        {"unused bits set", nonce_body(std::string(21, 'A') + "B"), 400, "Invalid nonce format", format},
        {"space inside", nonce_body(dashes + " " + underscores), 400, "Invalid nonce format", format},
        {"not a string", R"({"nonce":16})", 400, "Invalid JSON body", ""},
        {"no nonce", "{}", 400, "Invalid JSON body", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt;
        AppState state = make_state(rt.executor());
        test::LogCapture log;
        Response answer;
        run_main(rt, [&]() -> asio::awaitable<void> {
            answer = co_await handle_request(post("/api/tidewren/v3/nonce", c.body), state, client_);
        });
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ("application/json", content_type(answer));
        if (c.status != 200) {
            EXPECT_EQ(c.message, message_of(answer));
            // A refused request must leave both tables untouched: the client's nonce is not kept,
            // and no nonce of the server's is recorded for it.
            EXPECT_EQ(0u, state.received_nonces->table.size());
            EXPECT_EQ(0u, state.sent_nonces->table.size());
        }
        // A body that is not a readable record fails before the nonce is looked at, so it causes
        // no warning under the v3 target.
        if (c.warning.empty()) {
            EXPECT_EQ(0u, log.count_prefix("WARN tidewren::http::server::v3"));
        } else {
            EXPECT_TRUE(log.contains("WARN", "tidewren::http::server::v3", c.warning))
                << ::testing::PrintToString(log.lines());
        }
    }
}

TEST_F(Endpoints, NonceExchangeRecordsBothNoncesByClient) {
    // The two nonces differ in length as well as content, so the table entry shows clearly which
    // of them was kept.
    const auto first = some_bytes(16, 3);
    const auto second = some_bytes(40, 9);
    test::LogCapture log;
    std::vector<Response> answers;
    run([&]() -> asio::awaitable<void> {
        const std::vector<std::vector<unsigned char>> nonces{first, second};
        for (const auto& nonce : nonces)
            answers.push_back(
                co_await serve(post("/api/tidewren/v3/nonce", nonce_body(v3::encode_base64url(nonce))), client_));
    });

    std::vector<std::vector<unsigned char>> sent;
    for (const auto& answer : answers) {
        ASSERT_EQ(200u, answer.status);
        EXPECT_EQ("application/json", content_type(answer));
        const auto response = json::read_text<model::NonceRequest>(body_text(answer));
        ASSERT_TRUE(response) << body_text(answer);
        // The server's nonce has 32 bytes. Those are 256 bits, which need 43 characters of six
        // bits when no padding is added.
        EXPECT_EQ(43u, response->nonce.size());
        EXPECT_TRUE(std::all_of(response->nonce.begin(), response->nonce.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        })) << response->nonce;
        const auto bytes = v3::decode_base64url(response->nonce);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(32u, bytes->size());
        sent.push_back(*bytes);
    }
    // A repeated exchange by the same client gets a new nonce, not the one already stored for it.
    EXPECT_NE(sent[0], sent[1]);

    // The second exchange replaced what the first stored.
    const std::string identity = "192.168.1.20";
    EXPECT_EQ(1u, state_.received_nonces->table.size());
    EXPECT_EQ(1u, state_.sent_nonces->table.size());
    // The tables hold the decoded bytes, so the comparison is with the raw nonce and not with its
    // text form.
    const auto* received = state_.received_nonces->table.find(identity);
    ASSERT_NE(nullptr, received);
    EXPECT_EQ(second, *received);
    const auto* stored = state_.sent_nonces->table.find(identity);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(sent[1], *stored);
    // Both exchanges are logged as successful, so replacing an entry is normal and not an error.
    // The identity appears twice in the line because a client without a certificate is identified
    // by its address.
    EXPECT_EQ(2u, log.count_prefix("INFO tidewren::http::server::v3: Nonce exchange successful for client: "
                                   "192.168.1.20 (ID: 192.168.1.20)"));
}

TEST_F(Endpoints, NonceClientIdentityIsTheCertificateKeyElseTheAddress) {
    const auto good = fixture_certificate("good-cert.pem");
    const auto other = fixture_certificate("other-cert.pem");
    const std::vector<unsigned char> garbage{0x30, 0x03, 0x02, 0x01, 0x05};
    // This confirms that the key really cannot be read from these bytes, and supplies the message
    // expected in the warning.
    const auto garbage_error = identity::public_key_pem(garbage);
    ASSERT_FALSE(garbage_error);

    struct Case {
        const char* name;
        RequestClientInfo client;
        std::string identity;
        std::string warning;
    };
    // A readable certificate takes precedence over the address, so two certificates behind one
    // address are two clients. If the key cannot be read, the exchange still succeeds under the
    // address, with a warning. The scope of an IPv6 address belongs to the identity.
    const std::vector<Case> cases{
        {"IPv4 without certificate", peer("192.168.1.20"), "192.168.1.20", ""},
        {"scoped IPv6 without certificate", peer("fe80::1%3"), "fe80::1%3", ""},
        {"global IPv6 without certificate", peer("2001:db8::1"), "2001:db8::1", ""},
        {"certificate", peer("192.168.1.20", good), identity::public_key_pem(good).value(), ""},
        {"another certificate, same address", peer("192.168.1.20", other), identity::public_key_pem(other).value(),
         ""},
        {"unreadable certificate", peer("192.168.1.30", garbage), "192.168.1.30",
         "Failed to extract public key from certificate: " + garbage_error.error().message},
    };
    // The indices point at the two rows with a readable certificate and have to follow if rows are
    // moved. With equal keys, those rows could not show that one address can stand for two
    // identities.
    ASSERT_NE(cases[3].identity, cases[4].identity);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt;
        AppState state = make_state(rt.executor());
        test::LogCapture log;
        Response answer;
        run_main(rt, [&]() -> asio::awaitable<void> {
            answer = co_await handle_request(
                post("/api/tidewren/v3/nonce", nonce_body(v3::encode_base64url(some_bytes(32)))), state, c.client);
        });
        EXPECT_EQ(200u, answer.status);
        EXPECT_TRUE(state.received_nonces->table.contains(c.identity));
        EXPECT_TRUE(state.sent_nonces->table.contains(c.identity));
        EXPECT_TRUE(log.contains("INFO", "tidewren::http::server::v3",
                                 "Nonce exchange successful for client: " + c.client.address.text() +
                                     " (ID: " + c.identity + ")"))
            << ::testing::PrintToString(log.lines());
        // A case without an expected warning must log none under any target, not just under v3.
        if (c.warning.empty()) {
            EXPECT_EQ(0u, log.count_prefix("WARN"));
        } else {
            EXPECT_TRUE(log.contains("WARN", "tidewren::http::server::v3", c.warning))
                << ::testing::PrintToString(log.lines());
        }
    }
}

TEST_F(Endpoints, The201stNonceClientEvictsTheFirst) {
    auto address = [](int n) { return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256); };
    const std::string nonce = nonce_body(v3::encode_base64url(some_bytes(16)));
    run([&]() -> asio::awaitable<void> {
        // The requests run one after another, so client 0 is certain to be the oldest entry when
        // the 201st arrives.
        for (int n = 0; n < 201; ++n)
            co_await serve(post("/api/tidewren/v3/nonce", nonce), peer(address(n)));
    });
    // Each exchange adds to both tables, so they fill up together and must drop the same client.
    // That client 1 is still there shows that only one entry was removed.
    for (auto* table : {state_.received_nonces.get(), state_.sent_nonces.get()}) {
        EXPECT_EQ(nonce_table_capacity, table->table.size());
        EXPECT_FALSE(table->table.contains(address(0)));
        EXPECT_TRUE(table->table.contains(address(1)));
        EXPECT_TRUE(table->table.contains(address(200)));
    }
}

// --- reading JSON bodies --------------------------------------------------------------

TEST(CollectJson, ReadsTheWholeBodyAsOneRecord) {
    const std::string record = R"({"nonce":"abc"})";
    const auto limit = common::json_body_limit;
    // A record padded with trailing spaces to `size` bytes, in 64 KiB chunks.
    auto padded_to = [&](std::size_t size) {
        // Spaces after the value are legal JSON, so the record stays readable at any size and only
        // the limit decides.
        std::string text = record + std::string(size - record.size(), ' ');
        // The second argument of split is the number of pieces; adding 65535 before dividing
        // rounds it up.
        return split(text, (size + 65535) / 65536);
    };
    // The record with an unknown key whose array of zeros fills the body to the limit:
    // the array is checked and dropped.
    auto with_zeros_to_limit = [&] {
        std::string text = R"({"nonce":"abc","x":[0)";
        // Each round adds two characters and leaves two for the closing "]}". The loop stops at
        // limit - 3 or limit - 2, so the finished text has limit - 1 or limit bytes and never goes
        // over.
        while (text.size() + 4 <= limit)
            text += ",0";
        text += "]}";
        return split(text, limit / 65536);
    };
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<boost::system::error_code> failure;
        unsigned status;  // 0: read as the record
        std::string message;
    };
    // The rows also settle which error wins. A transport failure gives 500 even if a whole record
    // had arrived, and a body over the limit gives 413 although it is nothing but spaces. Only
    // JSON's own whitespace may surround the value, so a form feed is refused.
    const std::vector<Case> cases{
        {"one chunk", {record}, {}, 0, ""},
        {"one byte per chunk", split(record, record.size()), {}, 0, ""},
        {"CR LF after the value", {record, "\r\n"}, {}, 0, ""},
        {"JSON whitespace around", {" \t\r\n", record, " \t\r\n"}, {}, 0, ""},
        {"a letter after the value", {record + "\r\nx"}, {}, 400, "Invalid JSON body"},
        {"a second value", {record, record}, {}, 400, "Invalid JSON body"},
        {"a form feed after the value", {record + "\f"}, {}, 400, "Invalid JSON body"},
        {"empty body", {}, {}, 400, "Invalid JSON body"},
        {"cut short", {R"({"nonce":)"}, {}, 400, "Invalid JSON body"},
        {"body breaks off", {R"({"nonce":)"}, boost::asio::error::connection_reset, 500, "Internal server error"},
        {"body breaks off after a whole record", {record}, boost::asio::error::eof, 500, "Internal server error"},
        {"exactly the limit", padded_to(limit), {}, 0, ""},
        {"one byte over the limit", padded_to(limit + 1), {}, 413, "Request body too large"},
        {"one large chunk over the limit", {std::string(limit + 1, ' ')}, {}, 413, "Request body too large"},
        {"an unknown key's array up to the limit", with_zeros_to_limit(), {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt;
        MemoryBody body(c.chunks, c.failure);
        // A default-constructed result holds a value, here an empty record. The success branch
        // therefore checks the nonce too, since a read that never happened would also look like a
        // success.
        boost::system::result<model::NonceRequest, ServerError> read;
        run_main(rt, [&]() -> asio::awaitable<void> {
            read = co_await common::collect_json<model::NonceRequest>(body);
        });
        if (c.status == 0) {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ("abc", read->nonce);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(c.status, read.error().status_code());
            EXPECT_EQ(c.message, read.error().message());
        }
    }
}

TEST(CollectJson, StopsReadingOnceOverTheLimit) {
    // There are ten chunks more than the limit has room for. A reader that went on to the end
    // before refusing would take more of them than the count below allows.
    std::vector<std::string> chunks(common::json_body_limit / 65536 + 10, std::string(65536, ' '));
    runtime::Runtime rt;
    MemoryBody body(chunks, std::nullopt);
    boost::system::result<std::string, ServerError> read;
    // The raw reader is called directly, so JSON parsing plays no part: the body is all spaces and
    // could not be read as a record.
    run_main(rt, [&]() -> asio::awaitable<void> { read = co_await common::collect_body(body); });
    ASSERT_FALSE(read);
    EXPECT_EQ(413u, read.error().status_code());
    // The chunk that went over is the last one taken.
    EXPECT_EQ(common::json_body_limit / 65536 + 1, *body.taken());
}

TEST(CollectJson, LogsTheReadersMessage) {
    // The record itself is complete; the "x" behind it is what makes the reader fail.
    const std::string text = R"({"nonce":"abc"} x)";
    const auto reader_error = json::read_text<model::NonceRequest>(text);
    ASSERT_FALSE(reader_error);
    test::LogCapture log;
    runtime::Runtime rt;
    MemoryBody body({text}, std::nullopt);
    boost::system::result<model::NonceRequest, ServerError> read;
    run_main(rt, [&]() -> asio::awaitable<void> { read = co_await common::collect_json<model::NonceRequest>(body); });
    EXPECT_FALSE(read);
    // The whole log is compared, so the failure has to produce this one line and nothing else.
    EXPECT_EQ(std::vector<std::string>{"WARN tidewren::http::server::common::collect_to_json: "
                                       "Failed to parse JSON body: " + reader_error.error().text()},
              log.lines());
}

// --- show -----------------------------------------------------------------------------

using ShowChannel = runtime::Channel<std::vector<std::string>>;

// The state the base class builds has no show settings, so the endpoint stays off until enable()
// is called. That has to happen before the request is served.
class Show : public Endpoints {
protected:
    // Show settings with `token` and a channel holding `capacity` lists.
    std::shared_ptr<ShowChannel> enable(std::string token, std::size_t capacity = 4) {
        auto channel = std::make_shared<ShowChannel>(rt_.executor(), capacity);
        // The settings and the caller share one channel, so a test can fill, drain or close the
        // very channel the handler sends to.
        state_.show = std::make_shared<ShowContext>(ShowContext{std::move(token), channel});
        return channel;
    }

    // The lists waiting on `channel`, taken off it.
    static std::vector<std::vector<std::string>> take(ShowChannel& channel) {
        std::vector<std::vector<std::string>> lists;
        while (channel.try_receive(
            [&](boost::system::error_code, std::vector<std::string> args) { lists.push_back(std::move(args)); })) {
        }
        return lists;
    }
};

TEST_F(Show, WithoutSettingsAnswersTheJsonNotFound) {
    Response answer;
    run([&]() -> asio::awaitable<void> {
        // The request carries a token and a readable body, so the 404 comes from the missing
        // settings alone.
        answer = co_await serve(post("/api/tidewren/v2/show?token=secret", "{}"), client_);
    });
    EXPECT_EQ(404u, answer.status);
    EXPECT_EQ("application/json", content_type(answer));
    EXPECT_EQ("Status code: 404 Not Found", message_of(answer));
}

TEST_F(Show, RequiresTheExactTokenBeforeReadingTheBody) {
    // The space in the token makes the test depend on decoding the query: it can arrive as "+" or
    // as "%20".
    auto channel = enable("se cret");
    // A missing, empty or shortened token is refused, and so is one in other letter case or with a
    // trailing space, which "se+cret+" decodes to. The name of the parameter has to match exactly
    // as well.
    const std::vector<std::string> refused{"", "?", "?token=", "?token=se", "?token=se+cret+", "?token=SE+CRET",
                                           "?tok=se+cret", "?Token=se+cret"};
    // When the token is given twice, the last one counts: "no" is followed by the right value and
    // the request is accepted.
    const std::vector<std::string> accepted{"?token=se+cret", "?token=se%20cret", "?x=1&token=no&token=se+cret"};
    std::vector<Response> refused_answers, accepted_answers;
    run([&]() -> asio::awaitable<void> {
        // The body is not JSON. If it were read first, the answer would be 400 and not the 403
        // expected below.
        for (const auto& query : refused)
            refused_answers.push_back(co_await serve(post("/api/tidewren/v2/show" + query, "not json"), client_));
        for (const auto& query : accepted)
            accepted_answers.push_back(co_await serve(post("/api/tidewren/v2/show" + query, "{}"), client_));
    });
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(403u, refused_answers[i].status) << refused[i];
        EXPECT_EQ("Invalid token", message_of(refused_answers[i])) << refused[i];
    }
    for (std::size_t i = 0; i < accepted.size(); ++i)
        EXPECT_EQ(200u, accepted_answers[i].status) << accepted[i];
    // Accepted requests deliver one list each; the refused ones must have left nothing on the
    // channel.
    EXPECT_EQ(accepted.size(), take(*channel).size());
}

TEST_F(Show, DeliversTheArgumentsAndAnswersEmpty) {
    auto channel = enable("t");
    std::vector<Response> answers;
    run([&]() -> asio::awaitable<void> {
        answers.push_back(co_await serve(post("/api/tidewren/v2/show?token=t", "{}"), client_));
        answers.push_back(
            co_await serve(post("/api/tidewren/v2/show?token=t", R"({"args":["open","/tmp/a b"]})" "\r\n"), client_));
    });
    for (const auto& answer : answers) {
        EXPECT_EQ(200u, answer.status);
        EXPECT_EQ("", body_text(answer));
    }
    // A body without "args" still delivers a list, an empty one, so the receiver hears of the
    // request. An argument with a space stays one argument.
    const std::vector<std::vector<std::string>> expected{{}, {"open", "/tmp/a b"}};
    EXPECT_EQ(expected, take(*channel));
}

TEST_F(Show, RefusesABadBodyWithItsOwnLogLine) {
    auto channel = enable("t");
    const std::string bad = R"({"args":"open"})";
    const auto reader_error = json::read_text<model::ShowRequest>(bad);
    ASSERT_FALSE(reader_error);
    test::LogCapture log;
    std::vector<Response> answers;
    run([&]() -> asio::awaitable<void> {
        answers.push_back(co_await serve(post("/api/tidewren/v2/show?token=t", bad), client_));
        // This body breaks off with a transport error, which gives 500, while the readable but
        // wrong one above gives 400.
        auto broken = make_request("POST", "/api/tidewren/v2/show?token=t", std::vector<std::string>{"{"},
                                   boost::asio::error::connection_reset);
        answers.push_back(co_await serve(std::move(broken), client_));
    });
    EXPECT_EQ(400u, answers[0].status);
    EXPECT_EQ("Invalid JSON body", message_of(answers[0]));
    EXPECT_TRUE(log.contains("WARN", "tidewren::http::server::internal",
                             "Failed to parse show request body: " + reader_error.error().text()))
        << ::testing::PrintToString(log.lines());
    // This endpoint reports the failure under its own target, so the line of the shared JSON
    // reader must not appear as well.
    EXPECT_EQ(0u, log.count_prefix("WARN tidewren::http::server::common::collect_to_json"));
    EXPECT_EQ(500u, answers[1].status);
    EXPECT_EQ("Internal server error", message_of(answers[1]));
    EXPECT_TRUE(take(*channel).empty());
}

TEST_F(Show, WaitsForRoomOnTheChannel) {
    // With room for one list and that place taken, the handler's send cannot complete at once and
    // has to wait for a receiver.
    auto channel = enable("t", 1);
    const std::vector<std::string> queued{"queued"};
    ASSERT_TRUE(channel->try_send(boost::system::error_code(), queued));
    std::vector<std::string> first;
    Response answer;
    std::vector<std::vector<std::string>> rest;
    run([&]() -> asio::awaitable<void> {
        // The lambda is a named local because its coroutine reaches the captures through the
        // closure, which has to exist until the wait below is over.
        auto receive = [&]() -> asio::awaitable<std::vector<std::string>> {
            co_return co_await channel->async_receive(asio::use_awaitable);
        };
        // The request can only finish once the receiver made room for its list.
        auto both = co_await (serve(post("/api/tidewren/v2/show?token=t", R"({"args":["later"]})"), client_) &&
                              receive());
        // The operator && gives its results in the order of the operands, whichever finished
        // first: the answer, then the received list.
        answer = std::move(std::get<0>(both));
        first = std::move(std::get<1>(both));
        // The receiver got the older list. The request's own list moved into the freed place and
        // is taken off here, so the order was kept.
        rest = take(*channel);
    });
    EXPECT_EQ(200u, answer.status);
    EXPECT_EQ(queued, first);
    const std::vector<std::vector<std::string>> expected{{"later"}};
    EXPECT_EQ(expected, rest);
}

TEST_F(Show, DropsTheListWhenNobodyReceives) {
    auto channel = enable("t");
    // A closed channel refuses the send, so the handler does not wait for room. The list is lost,
    // yet the client still gets its 200.
    channel->close();
    Response answer;
    run([&]() -> asio::awaitable<void> {
        answer = co_await serve(post("/api/tidewren/v2/show?token=t", R"({"args":["x"]})"), client_);
    });
    EXPECT_EQ(200u, answer.status);
}

}  // namespace
}  // namespace tidewren::http::server
