// The client's decisions that need no peer: URLs and the scoped-address resolver, the
// error texts, what each call makes of an answer's status, the reading of refusals, the
// peer-key check, the server-certificate verifier and the building of a client.

#include "core/http/client/mod.hpp"
#include "core/runtime/strand.hpp"
#include "core/http/client/server_cert_verifier.hpp"
#include "core/http/client/v2.hpp"
#include "core/identity/certificate.hpp"
#include "core/runtime/runtime.hpp"
#include "support/certificates.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <future>

namespace tidewren::http::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The verifier's log target, matched in full against the captured warnings, so renaming that class
// or its target breaks the log check in the FingerprintVerifier test.
constexpr std::string_view verifier_target = "tidewren::http::client::server_cert_verifier";

// --- URLs

RequestTarget target_of(std::string host, std::vector<std::pair<std::string, std::string>> query = {},
                        model::ProtocolType protocol = model::ProtocolType::https) {
    // Port, version and path stay the same for every case, which lets the tests compare against
    // one common URL tail and vary just host, query and scheme.
    RequestTarget target;
    target.protocol = protocol;
    target.host = std::move(host);
    target.port = 53317;
    target.api_version = "v2";
    target.path = "/prepare-upload";
    target.query = std::move(query);
    return target;
}

// Failures matter here as much as URLs: a host that cannot be written into a URL must give an
// error, not a URL that leads elsewhere.
TEST(BuildUrl, HostsAndQueries) {
    using Query = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        RequestTarget target;
        std::string url;  // empty: building fails
    };
    // What the fixed fields of target_of turn into: port 53317, then the API prefix, version v2
    // and the path. The scheme and host go in front, the query behind.
    const std::string tail = ":53317/api/tidewren/v2/prepare-upload";
    // Plain IPv6 addresses get brackets, while a zoned one is rewritten: in fe80::1%3 each colon
    // becomes a dash and the percent sign an s, giving fe80--1s3 under the suffix. The upper-case
    // long form with zone +03 must give the same name, since address and number are both
    // normalised. Zone 4294967295 is the largest 32-bit value, and one more is refused. In queries
    // an existing %41 is encoded again to %2541, so the peer reads back the literal text and not
    // the letter A.
    const std::vector<Case> cases{
        {target_of("192.168.1.5"), "https://192.168.1.5" + tail},
        {target_of("192.168.1.5", {}, model::ProtocolType::http), "http://192.168.1.5" + tail},
        {target_of("peer.example"), "https://peer.example" + tail},
        {target_of("fe80::1"), "https://[fe80::1]" + tail},
        {target_of("::1"), "https://[::1]" + tail},
        // A zone becomes a synthetic name, from the compressed form of the address.
        {target_of("fe80::1%3"), "https://fe80--1s3.scoped.invalid" + tail},
        {target_of("FE80:0:0:0:0:0:0:0001%+03"), "https://fe80--1s3.scoped.invalid" + tail},
        {target_of("2001:db8::a:b%4294967295"), "https://2001-db8--a-bs4294967295.scoped.invalid" + tail},
        // Zones that are no 32-bit number, and dotted addresses, cannot be carried.
        {target_of("fe80::1%eth0"), ""},
        {target_of("fe80::1%4294967296"), ""},
        {target_of("fe80::1%"), ""},
        {target_of("::ffff:10.0.0.1%3"), ""},
        {target_of("bad host"), ""},
        // Query pairs in their order, each name and value percent-encoded but for the
        // unreserved characters: a peer's text never changes what the query says.
        {target_of("10.0.0.2", Query{{"sessionId", "s1"}, {"fileId", "0"}, {"token", "t-1_a.b~"}}),
         "https://10.0.0.2" + tail + "?sessionId=s1&fileId=0&token=t-1_a.b~"},
        {target_of("10.0.0.2", Query{{"pin", "12 34"}}), "https://10.0.0.2" + tail + "?pin=12%2034"},
        {target_of("10.0.0.2", Query{{"pin", "100%"}, {"x", "%41"}}), "https://10.0.0.2" + tail + "?pin=100%25&x=%2541"},
        {target_of("10.0.0.2", Query{{"pin", "ä€\"<>"}}),
         "https://10.0.0.2" + tail + "?pin=%C3%A4%E2%82%AC%22%3C%3E"},
        {target_of("10.0.0.2", Query{{"pin", "a+b/c?d=e"}}), "https://10.0.0.2" + tail + "?pin=a%2Bb%2Fc%3Fd%3De"},
        {target_of("10.0.0.2", Query{{"token", "t&sessionId=other#x"}}),
         "https://10.0.0.2" + tail + "?token=t%26sessionId%3Dother%23x"},
        {target_of("10.0.0.2", Query{{"a b", "1"}}), "https://10.0.0.2" + tail + "?a%20b=1"},
    };
    // The ASSERT checks leave the whole test at the first bad case, because the lines after them
    // dereference the result; EXPECT lets the later cases run.
    for (const auto& c : cases) {
        auto url = build_url(c.target);
        if (c.url.empty()) {
            ASSERT_FALSE(url) << c.target.host << " gave " << *url;
            // The failure has to be the Other variant, which carries an error code, and not a
            // transport or status error, as nothing has been sent.
            ASSERT_NE(nullptr, url.error().get<ClientError::Other>());
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means the text begins with the prefix. What follows it is left open.
            EXPECT_EQ(0u, url.error().text().rfind("invalid URL ", 0)) << url.error();
        } else {
            ASSERT_TRUE(url) << c.target.host << ": " << url.error();
            EXPECT_EQ(c.url, *url);
        }
    }
}

// The reverse of the rewriting in BuildUrl: the resolver gets only the host name from a URL and
// has to recover both the address and its zone from it.
TEST(ScopedAddress, SyntheticNamesAndBack) {
    struct Case {
        std::string host;
        std::optional<std::string> address;  // with "%scope"
    };
    // The last s before the suffix parts address from zone, and no hex digit is an s, so the split
    // is unambiguous. Refused are names without an s, with a zone that is no number or exceeds 32
    // bits, or with another suffix. A single dash fails too: fe80-1 reads back as fe80:1, which is
    // no complete IPv6 address.
    const std::vector<Case> cases{
        {"fe80--1s3.scoped.invalid", "fe80::1%3"},
        {"fe80--1s+3.scoped.invalid", "fe80::1%3"},
        {"--1s1.scoped.invalid", "::1%1"},
        {"2001-db8--a-bs4294967295.scoped.invalid", "2001:db8::a:b%4294967295"},
        {"fe80--1.scoped.invalid", std::nullopt},
        {"fe80--1sx.scoped.invalid", std::nullopt},
        {"fe80--1s.scoped.invalid", std::nullopt},
        {"fe80--1s4294967296.scoped.invalid", std::nullopt},
        {"fe80-1s3.scoped.invalid", std::nullopt},
        {".scoped.invalid", std::nullopt},
        {"fe80--1s3.scoped.example", std::nullopt},
        {"fe80--1s3", std::nullopt},
        {"peer.example", std::nullopt},
    };
    for (const auto& c : cases) {
        auto address = scoped_address_of(c.host);
        // Comparing presence first makes a wrongly accepted name fail as clearly as a wrongly
        // refused one, and makes the dereference of the expected address below valid.
        ASSERT_EQ(c.address.has_value(), address.has_value()) << c.host;
        if (address) {
            const auto expected = asio::ip::make_address_v6(*c.address);
            EXPECT_EQ(expected, *address) << c.host;
            // Checked apart from the address so that a lost zone shows up as a number in the
            // failure output. Without its zone a link-local address does not say which interface
            // to use.
            EXPECT_EQ(expected.scope_id(), address->scope_id()) << c.host;
        }
    }
    // Every scoped address survives the trip through a URL host.
    for (const std::string text : {"fe80::1%3", "fe80::abcd:ef01%17", "::%0", "ff02::fd3a:e420%2"}) {
        // Uses the production rewriting instead of a handwritten name, so a change to just one of
        // the two directions fails here. The samples include zone 0, a multicast address and
        // groups full of hex letters.
        const auto host = url_host(text);
        auto address = scoped_address_of(host);
        ASSERT_TRUE(address.has_value()) << text << " -> " << host;
        EXPECT_EQ(asio::ip::make_address_v6(text), *address);
        EXPECT_EQ(asio::ip::make_address_v6(text).scope_id(), address->scope_id());
    }
}

// Runs `task` on `runtime` and waits for it; nothing when it does not end in time.
template <class T>
std::optional<T> finish(runtime::Runtime& runtime, asio::awaitable<T> task) {
    // Shared with the completion handler because a timeout returns from here while the task may
    // still be running. A promise on this stack would then be gone when the handler sets it.
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    // The task runs on the runtime's side while the calling thread blocks on the future. The
    // handler receives an exception or a value, and the value means nothing when an exception is
    // present.
    asio::co_spawn(tidewren::runtime::task_strand(runtime.executor()), std::move(task), [done](std::exception_ptr e, T value) {
        if (e)
            done->set_exception(e);
        else
            done->set_value(std::move(value));
    });
    // The limit keeps a hung task from hanging the whole test run. Callers see an empty optional,
    // which they must tell apart from a task that finished with an error.
    if (future.wait_for(30s) != std::future_status::ready)
        return std::nullopt;
    // Ready by now, so this does not block. It rethrows whatever the task threw, which the test
    // framework then reports as a failure of the calling test.
    return future.get();
}

TEST(ResolveHost, SyntheticNamesAndLiteralsNeverReachTheSystemResolver) {
    runtime::Runtime runtime;
    struct Case {
        std::string host;
        std::string endpoint;
    };
    // Each of these hosts already contains its address, so one endpoint with the requested port is
    // the complete answer and no name lookup is needed.
    const std::vector<Case> cases{
        {"fe80--1s3.scoped.invalid", "[fe80::1%3]:53317"},
        {"127.0.0.1", "127.0.0.1:53317"},
        {"::1", "[::1]:53317"},
    };
    for (const auto& c : cases) {
        auto resolved = finish(runtime, resolve_host(c.host, 53317));
        // The result has three layers, checked in turn: the optional says the task ended in time,
        // the result inside says resolving succeeded, and the list inside that holds the
        // endpoints.
        ASSERT_TRUE(resolved.has_value()) << c.host;
        ASSERT_TRUE(*resolved) << c.host << ": " << resolved->error().message();
        // Exactly one endpoint, which also makes the access to element 0 below valid.
        ASSERT_EQ(1u, (*resolved)->size()) << c.host;
        std::ostringstream text;
        // The printed form covers address, zone and port in one comparison, with brackets around
        // IPv6.
        text << (**resolved)[0];
        EXPECT_EQ(c.endpoint, text.str());
    }
    // A name under the synthetic suffix that carries no address is nobody's name.
    auto unknown = finish(runtime, resolve_host("nothing.scoped.invalid", 53317));
    // A timeout must not pass for the expected refusal, so the task has to have finished before
    // its result is looked at.
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(*unknown);
}

// --- Errors

TEST(ClientErrorText, EveryVariant) {
    struct Case {
        ClientError error;
        std::string text;
    };
    const std::vector<Case> cases{
        {ClientError::StatusCode{{403, "Rejected"}}, R"(403;Some("Rejected"))"},
        {ClientError::StatusCode{{500, std::nullopt}}, "500;None"},
        {ClientError::StatusCode{{204, ""}}, R"(204;Some(""))"},
        {ClientError::StatusCode{{409, "say \"no\" \\ now"}}, R"(409;Some("say \"no\" \\ now"))"},
        {ClientError::StatusCode{{400, "a\nb\tc\rd\0e"s}}, R"(400;Some("a\nb\tc\rd\0e"))"},
        {ClientError::StatusCode{{400, "\x01\x1b\x7f|\xc2\x85|\xc2\xa0|é€"}}, "400;Some(\"\\u{1}\\u{1b}\\u{7f}|\\u{85}|\xc2\xa0|é€\")"},
        {ClientError::Transport{"connection failed", asio::error::connection_refused, ""},
         "connection failed: Connection refused"},
        {ClientError::Transport{"TLS handshake failed", asio::error::connection_reset, "because"},
         "TLS handshake failed: Connection reset by peer: because"},
        {ClientError::Json{json::Error("missing field `alias`", json::Position{1, 12})},
         "missing field `alias` at line 1 column 12"},
        {ClientError::Json{json::Error("unexpected end", std::nullopt)}, "unexpected end"},
        {ClientError::Io{make_error_code(boost::system::errc::no_such_file_or_directory)}, "No such file or directory"},
        {ClientError::Other{{Errc::peer_key_refused, "Public key mismatch"}}, "Public key mismatch"},
        {ClientError::Cancelled{}, "Upload cancelled"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.error.text());
}

// Each code's text, and a failure's detail where that code's text has it: these are the
// texts the front end shows.
TEST(ClientErrorText, EveryCodeWithAndWithoutDetail) {
    // The detail is the variable part passed along with a code; the text is what the error
    // category makes of both.
    struct Case {
        Errc code;
        std::string detail;
        std::string text;
    };
    // Codes use the detail in different ways. Most of these append it after a fixed phrase,
    // peer_key_refused and unreadable_server_certificate show it alone, and no_answer sets it in
    // the middle, so 10000 becomes "no answer within 10000 ms". A new code with a text of its own
    // needs a row here.
    const std::vector<Case> cases{
        {Errc::tls_configuration_failed, "cannot set ALPN", "TLS configuration failed: cannot set ALPN"},
        {Errc::invalid_certificate_pem, "no start line", "invalid certificate PEM: no start line"},
        {Errc::invalid_private_key_pem, "no start line", "invalid private key PEM: no start line"},
        {Errc::key_not_of_certificate, "", "the private key does not belong to the certificate"},
        {Errc::unreadable_server_certificate, "invalid certificate: no bytes", "invalid certificate: no bytes"},
        {Errc::invalid_server_certificate, "Time validity error", "server certificate is not valid: Time validity error"},
        {Errc::fingerprint_mismatch, "expected AB, got CD", "server certificate fingerprint mismatch: expected AB, got CD"},
        {Errc::tls_info_not_found, "", "TLS info not found"},
        {Errc::certificate_not_found, "", "Certificate not found"},
        {Errc::peer_key_refused, "Public key mismatch", "Public key mismatch"},
        {Errc::invalid_url, "https://a b: bad", "invalid URL https://a b: bad"},
        {Errc::unsupported_scheme, "ftp://10.0.0.1/", "unsupported URL scheme in ftp://10.0.0.1/"},
        {Errc::unsupported_host, "https://[v1.x]/", "unsupported host in URL https://[v1.x]/"},
        {Errc::no_host, "https:///", "no host in URL https:///"},
        {Errc::file_read_failed, "Input/output error", "reading the file failed: Input/output error"},
        {Errc::cancelled, "", "Upload cancelled"},
        {Errc::no_answer, "10000", "no answer within 10000 ms"},
    };
    for (const auto& c : cases) {
        const util::Error error(c.code, c.detail);
        // The code is printed as a number because a scoped enum has no stream output of its own.
        EXPECT_EQ(c.text, error.message()) << static_cast<int>(c.code);
        // Wrapping the error in a ClientError must add nothing: both routes lead to the same text.
        EXPECT_EQ(c.text, ClientError(ClientError::Other{error}).text()) << static_cast<int>(c.code);
        // The category name comes as a C string, so the characters are compared and not the
        // pointers.
        EXPECT_STREQ("tidewren.http.client", error.code.category().name());
    }
}

// --- Status rules

TEST(StatusRules, WhatEachCallMakesOfAStatus) {
    using v2::Answer;
    // One row holds a status and the verdict of each of the three calls on it, which puts their
    // differences side by side.
    struct Case {
        std::uint16_t status;
        Answer register_device;
        Answer prepare_upload;
        Answer upload;
    };
    constexpr auto ok = Answer::accepted;
    constexpr auto no = Answer::refused;
    // Registering and uploading take 200 alone. Preparing an upload takes the listed statuses
    // below 400, redirects included, except 204, which says that the peer wants none of the files.
    // The rows 399 and 400 pin the edge between accepted and refused.
    const std::vector<Case> cases{
        {200, ok, ok, ok},
        {201, no, ok, no},
        {202, no, ok, no},
        {204, no, Answer::nothing_wanted, no},
        {206, no, ok, no},
        {301, no, ok, no},
        {399, no, ok, no},
        {400, no, no, no},
        {401, no, no, no},
        {403, no, no, no},
        {409, no, no, no},
        {429, no, no, no},
        {500, no, no, no},
        {599, no, no, no},
    };
    // The three rules are plain functions of the number, so no connection or response object is
    // needed to check them.
    for (const auto& c : cases) {
        EXPECT_EQ(c.register_device, v2::register_answer(c.status)) << c.status;
        EXPECT_EQ(c.prepare_upload, v2::prepare_upload_answer(c.status)) << c.status;
        EXPECT_EQ(c.upload, v2::upload_answer(c.status)) << c.status;
    }
}

// --- Refusals

TEST(StatusCodeError, MessageFromTheBody) {
    // An absent content type and an absent body are cases of their own: the first falls back to
    // UTF-8, the second leaves the error without a message.
    struct Case {
        std::uint16_t status;
        std::optional<std::string> content_type;
        std::optional<std::string> body;  // absent: unreadable
        std::optional<std::string> message;
    };
    const std::string json = "application/json";
    // Explicit lengths and the s suffix keep the NUL bytes of the UTF-16 bodies. D83D DE00 is a
    // surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, the emoji, while D83D alone
    // becomes one replacement character. The Latin-1 labels decode as windows-1252, so byte 80 is
    // the euro sign. The byte-order-mark literal is split in two because a hex escape would
    // otherwise swallow the letters c, a and f. In the last row the mark overrides the JSON
    // default, and {} has no message, so the whole text is kept.
    const std::vector<Case> cases{
        {403, json, R"({"message":"Rejected"})", "Rejected"},
        {409, json, R"({"message":"Blocked by another session","extra":[1]})", "Blocked by another session"},
        {500, std::nullopt, "", std::nullopt},
        {500, json, std::nullopt, std::nullopt},
        {404, "text/plain", "Not here", "Not here"},
        // Not an ErrorResponse: the whole text.
        {400, json, R"({"error":"x"})", R"({"error":"x"})"},
        {400, json, R"({"message":7})", R"({"message":7})"},
        {400, json, R"({"message":""})", std::nullopt},
        // Charsets: UTF-8 by default and for unknown labels; a byte-order mark wins.
        {400, "text/plain", "caf\xc3\xa9", "café"},
        {400, "text/plain", "caf\xe9!", "caf\xef\xbf\xbd!"},
        {400, "text/plain; charset=ISO-8859-1", "caf\xe9", "café"},
        {400, "text/plain;charset=\"latin1\"", "\x80 \x9f", "€ Ÿ"},
        {400, "text/plain; format=flowed; Charset=UTF-16LE", std::string("h\0i\0", 4), "hi"},
        {400, "text/plain; charset=utf-16be", std::string("\0h\xd8\x3d\xde\x00", 6), "h😀"},
        {400, "text/plain; charset=utf-16be", std::string("\xd8\x3d", 2), "\xef\xbf\xbd"},
        {400, "text/plain; charset=x-nothing", "caf\xc3\xa9", "café"},
        {400, "text/plain; charset=iso-8859-1", "\xef\xbb\xbf" "caf\xc3\xa9", "café"},
        {400, json, "\xff\xfe{\0}\0"s, "{}"},
    };
    for (const auto& c : cases) {
        // Views into the case's own strings, which outlive the call. The optional stays empty for
        // a missing value, so missing and empty text are not mixed up.
        std::optional<std::string_view> type;
        if (c.content_type)
            type = *c.content_type;
        std::optional<std::string_view> body;
        if (c.body)
            body = *c.body;
        const auto error = status_code_error(c.status, type, body);
        // Even an unreadable or undecodable body has to yield the StatusCode variant, so the
        // caller never loses the status itself.
        const auto* status = error.get<ClientError::StatusCode>();
        ASSERT_NE(nullptr, status) << error;
        EXPECT_EQ(c.status, status->error.status);
        EXPECT_EQ(c.message, status->error.message) << (c.body ? *c.body : "(unreadable)");
    }
}

// --- Peer key and fingerprint

TEST(PeerKey, CheckAndFingerprint) {
    // One reading of the clock serves the whole test, so the validity periods are all measured
    // from the same moment.
    const auto now = std::chrono::system_clock::now();
    const auto peer = test::make_valid_certificate();
    const auto other = test::make_valid_certificate();
    // Valid from 48 to 24 hours ago, so it ended a full day before the test and small clock
    // differences do not matter.
    const auto expired = test::make_certificate(now - 48h, now - 24h);
    const auto peer_key = identity::public_key_pem(peer.certificate_der).value();
    const auto other_key = identity::public_key_pem(other.certificate_der).value();

    // The known key is what was remembered from an earlier contact; without one there is nothing
    // to compare and the presented key is returned.
    struct Case {
        std::string name;
        std::optional<TlsDetails> tls;
        std::optional<std::string> known_key;
        std::string outcome;  // the key, or the error text
    };
    // The first two rows separate a connection without TLS from one with TLS that brought no
    // certificate. The expired row has no known key, which shows that validity is checked even on
    // first contact. The last row requires only a failure, as the text for an unparsable key is
    // not fixed.
    const std::vector<Case> cases{
        {"no TLS", std::nullopt, std::nullopt, "TLS info not found"},
        {"no certificate", TlsDetails{std::nullopt}, std::nullopt, "Certificate not found"},
        {"first contact", TlsDetails{peer.certificate_der}, std::nullopt, peer_key},
        {"same key", TlsDetails{peer.certificate_der}, peer_key, peer_key},
        {"other key", TlsDetails{peer.certificate_der}, other_key, "Public key mismatch"},
        {"expired", TlsDetails{expired.certificate_der}, std::nullopt, "Time validity error"},
        {"unreadable key", TlsDetails{peer.certificate_der}, "not a key", ""},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> known;
        if (c.known_key)
            known = *c.known_key;
        auto key = check_peer_key(c.tls, known);
        // The outcome field serves as key and as error text. A PEM key cannot equal one of the
        // error texts, so this comparison tells which is meant.
        if (c.outcome == peer_key) {
            ASSERT_TRUE(key) << c.name << ": " << key.error();
            EXPECT_EQ(peer_key, *key) << c.name;
        } else {
            ASSERT_FALSE(key) << c.name;
            ASSERT_NE(nullptr, key.error().get<ClientError::Other>()) << c.name;
            if (!c.outcome.empty()) {
                EXPECT_EQ(c.outcome, key.error().text()) << c.name;
            }
        }
    }

    // The fingerprint lookup reports a missing connection detail in the same words as the key
    // check above.
    EXPECT_EQ("TLS info not found", peer_fingerprint(std::nullopt).error().text());
    EXPECT_EQ("Certificate not found", peer_fingerprint(TlsDetails{std::nullopt}).error().text());
    EXPECT_EQ(peer.fingerprint, peer_fingerprint(TlsDetails{peer.certificate_der}).value());
}

// --- Server certificates

TEST(FingerprintVerifier, AcceptsOnlySoundPinnedCertificates) {
    // Has to exist before the first verification, since the checks below count the lines it has
    // captured.
    test::LogCapture logs;
    const auto now = std::chrono::system_clock::now();
    const auto server = test::make_valid_certificate();
    const auto other = test::make_valid_certificate();
    const auto expired = test::make_certificate(now - 48h, now - 24h);
    const auto not_yet = test::make_certificate(now + 24h, now + 48h);
    // Currently valid but signed with the other certificate's key, so the signature alone is what
    // makes it fail.
    const auto signed_by_other = test::make_certificate(now - 24h, now + 24h, &other);
    // Same digits as the real fingerprint in another case. It serves to show that the comparison
    // is exact and that callers must pass the form the certificate code produces.
    std::string lower = server.fingerprint;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct Case {
        std::string name;
        std::optional<std::string> expected;
        const test::TestCertificate* certificate;
        std::string refusal;  // empty: accepted; else the refusal's start
        bool logged;
        // Compared only for refusals; accepted rows leave the default.
        Errc code = {};
    };
    // The expected part varies, but the part after "got" is fixed to the server's fingerprint, so
    // this helper fits only rows that present that certificate.
    const auto mismatch = [&](const std::string& expected) {
        return "server certificate fingerprint mismatch: expected " + expected + ", got " + server.fingerprint;
    };
    // Without a pin, any certificate that is sound in itself passes. A pin adds a condition and
    // replaces none: the expired certificate is refused even when its own fingerprint is pinned.
    // Validity failures also win over the pin in the reported code.
    const std::vector<Case> cases{
        {"pinned", server.fingerprint, &server, "", false},
        {"nothing pinned", std::nullopt, &server, "", false},
        {"nothing pinned, any sound certificate", std::nullopt, &other, "", false},
        {"other fingerprint", other.fingerprint, &server, mismatch(other.fingerprint), true, Errc::fingerprint_mismatch},
        {"lower case", lower, &server, mismatch(lower), true, Errc::fingerprint_mismatch},
        {"empty fingerprint", std::string(), &server, mismatch(""), true, Errc::fingerprint_mismatch},
        {"expired", std::nullopt, &expired, "server certificate is not valid: Time validity error", true,
         Errc::invalid_server_certificate},
        {"expired though pinned", expired.fingerprint, &expired, "server certificate is not valid: Time validity error",
         true, Errc::invalid_server_certificate},
        {"not yet valid", std::nullopt, &not_yet, "server certificate is not valid: Time validity error", true,
         Errc::invalid_server_certificate},
        {"signed by another key", std::nullopt, &signed_by_other, "server certificate is not valid: ", true,
         Errc::invalid_server_certificate},
    };
    for (const auto& c : cases) {
        const FingerprintVerifier verifier(c.expected);
        // Captured lines pile up over the cases, so each case is judged by the growth from here
        // on.
        const auto before = logs.lines().size();
        auto verdict = verifier.verify(c.certificate->certificate_der);
        if (c.refusal.empty()) {
            EXPECT_TRUE(verdict) << c.name << ": " << verdict.error();
        } else {
            ASSERT_FALSE(verdict) << c.name;
            EXPECT_EQ(c.code, verdict.error().code) << c.name;
            EXPECT_EQ(0u, verdict.error().message().rfind(c.refusal, 0)) << c.name << ": " << verdict.error();
        }
        const auto lines = logs.lines();
        // One warning for a logged refusal and none for an acceptance. The exact count also
        // catches a refusal that is logged twice, and it guarantees a last line for the check
        // below.
        ASSERT_EQ(before + (c.logged ? 1 : 0), lines.size()) << c.name;
        if (c.logged) {
            // The warning repeats the returned error word for word, so the log and the caller's
            // message can be matched.
            EXPECT_EQ("WARN " + std::string(verifier_target) + ": " + verdict.error().message(), lines.back()) << c.name;
        }
    }

    // Bytes that are no certificate: the parser's error, and no warning.
    const FingerprintVerifier verifier(std::nullopt);
    const std::vector<unsigned char> garbage{0x30, 0x03, 0x01, 0x02, 0x03};
    const auto before = logs.lines().size();
    auto verdict = verifier.verify(garbage);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(Errc::unreadable_server_certificate, verdict.error().code);
    // The other refusals begin with these words. Their absence shows that the parser's message is
    // passed on without that prefix.
    EXPECT_EQ(std::string::npos, verdict.error().message().find("server certificate"));
    EXPECT_FALSE(verdict.error().message().empty());
    EXPECT_EQ(before, logs.lines().size());
}

// --- Building a client

TEST(PeerClientCreate, RefusesUnusableIdentities) {
    // Declared before the clients, which are built on its executor, so it is destroyed after them.
    runtime::Runtime runtime;
    // Two sound identities are needed: crossing the certificate of one with the key of the other
    // gives PEM texts that both parse but do not belong together.
    const auto mine = test::make_valid_certificate();
    const auto other = test::make_valid_certificate();
    struct Case {
        std::string certificate_pem;
        std::string private_key_pem;
        std::string error;  // empty: built; else its start
    };
    // Each failing row spoils one thing compared with the first. The prefixes tell which of the
    // two PEM texts was unreadable, and the last row is reached only when both can be read.
    const std::vector<Case> cases{
        {mine.certificate_pem, mine.private_key_pem, ""},
        {"not PEM", mine.private_key_pem, "invalid certificate PEM: "},
        {mine.certificate_pem, "not PEM", "invalid private key PEM: "},
        {mine.certificate_pem, other.private_key_pem, "the private key does not belong to the certificate"},
    };
    for (const auto& c : cases) {
        identity::Identity identity;
        identity.certificate_pem = c.certificate_pem;
        identity.private_key_pem = c.private_key_pem;
        // Creation happens without any connection, so an unusable identity is found here and not
        // at the first handshake.
        auto client = PeerClient::create(runtime.executor(), identity, mine.fingerprint);
        if (c.error.empty()) {
            ASSERT_TRUE(client) << client.error();
            // The pinned fingerprint has to come back unchanged from the built client.
            EXPECT_EQ(mine.fingerprint, client->expected_fingerprint());
        } else {
            ASSERT_FALSE(client);
            // Only the start is compared, since the rest of a PEM error is the detail reported
            // from parsing.
            EXPECT_EQ(0u, client.error().message().rfind(c.error, 0)) << client.error();
        }
    }
}

}  // namespace
}  // namespace tidewren::http::client
