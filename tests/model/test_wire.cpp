/*
 * Pins the JSON form of the wire records in both directions, down to the exact wording and column
 * of read errors. The table tests send text through read_then_write, which parses it into a record
 * and serialises that record again, so one string comparison covers defaults, skipped keys, key
 * order and failures. Other tests build records by hand to check the written form, or read one
 * text by two routes, json::read_text and json::parse followed by FromJson::read, and require the
 * same outcome from both. The tests share no changing state, so their order does not matter.
 */
#include "core/model/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace tidewren::model {
namespace {

// Reads `text` as R: the written form of the record read, or "error: <text>".
template <class R>
std::string read_then_write(const std::string& text) {
    // The read yields either a record or an error, and the error must be handled first because the
    // writing below dereferences the result.
    auto r = json::read_text<R>(text);
    if (!r)
        return "error: " + r.error().text();
    // A multicast message is written through its RegisterDtoV2 part, so the announce key is left
    // out of the result. That lets texts with different announce values be compared with one
    // expected string.
    if constexpr (std::is_same_v<R, MulticastMessageV2>)
        return to_json(static_cast<const RegisterDtoV2&>(*r));
    else
        return to_json(*r);
}

// One row of a read table. The "error: " prefix is put on by read_then_write, so a row that
// expects a failure must include it in front of the parser's own text.
struct Case {
    std::string input;
    std::string expected;  // written form of what was read, or "error: …"
};

// Three keys with no braces and no comma at either end, so each row supplies its own. The text is
// 49 characters long and the expected error columns count on it: in the row without an alias, 15
// characters come before it and the closing brace after it is column 65. Changing a value's length
// here shifts those columns.
const std::string reg_tail = R"("fingerprint":"F","port":53317,"protocol":"https")";

// Covers the v2 register record: optional keys, defaults, forgiving device types and the limits of
// the port. Protocol words get no such leniency: upper-case HTTPS is an error here, although an
// unknown device type reads as desktop.
TEST(RegisterDtoV2, ReadTable) {
    // Error columns start at 1 and point at the last character of the offending token. For port
    // 70000, 52 characters precede the number, so its fifth digit is column 57. A repeated key is
    // reported at the closing quote of its second occurrence, a missing field at the brace that
    // closes the object.
    const std::vector<Case> cases{
        {R"({"alias":"A","version":"2.1","deviceModel":"M","deviceType":"mobile",)" + reg_tail + R"(,"download":true})",
         R"({"alias":"A","version":"2.1","deviceModel":"M","deviceType":"mobile","fingerprint":"F","port":53317,"protocol":"https","download":true})"},
        // Keys in any order; download defaults to false; unknown keys of any value skipped.
        {R"({"port":1,"protocol":"http","fingerprint":"F","version":"2","alias":"A","x":{"y":[1,null]},"z":[]})",
         R"({"alias":"A","version":"2","fingerprint":"F","port":1,"protocol":"http","download":false})"},
        // Lenient v2 device types.
        {R"({"alias":"A","version":"2","deviceType":"DESKTOP",)" + reg_tail + "}",
         R"({"alias":"A","version":"2","deviceType":"desktop","fingerprint":"F","port":53317,"protocol":"https","download":false})"},
        {R"({"alias":"A","version":"2","deviceType":"",)" + reg_tail + "}",
         R"({"alias":"A","version":"2","deviceType":"desktop","fingerprint":"F","port":53317,"protocol":"https","download":false})"},
        {R"({"alias":"A","version":"2","deviceType":"toaster",)" + reg_tail + "}",
         R"({"alias":"A","version":"2","deviceType":"desktop","fingerprint":"F","port":53317,"protocol":"https","download":false})"},
        {R"({"alias":"A","version":"2","deviceType":"MOBILE",)" + reg_tail + "}",
         R"({"alias":"A","version":"2","deviceType":"mobile","fingerprint":"F","port":53317,"protocol":"https","download":false})"},
        {R"({"alias":"A","version":"2","deviceType":"Headless",)" + reg_tail + "}",
         R"({"alias":"A","version":"2","deviceType":"headless","fingerprint":"F","port":53317,"protocol":"https","download":false})"},
        // null or absent: no device type, written back without the key.
        {R"({"alias":"A","version":"2","deviceType":null,"deviceModel":null,)" + reg_tail + "}",
         R"({"alias":"A","version":"2","fingerprint":"F","port":53317,"protocol":"https","download":false})"},
        // Ports: 0 accepted, 70000 and -1 rejected.
        {R"({"alias":"A","version":"2","fingerprint":"F","port":0,"protocol":"http"})",
         R"({"alias":"A","version":"2","fingerprint":"F","port":0,"protocol":"http","download":false})"},
        {R"({"alias":"A","version":"2","fingerprint":"F","port":70000,"protocol":"http"})",
         "error: invalid value: integer `70000`, expected u16 at line 1 column 57"},
        {R"({"alias":"A","version":"2","fingerprint":"F","port":-1,"protocol":"http"})",
         "error: invalid value: integer `-1`, expected u16 at line 1 column 54"},
        {R"({"alias":"A","version":"2","fingerprint":"F","port":"80","protocol":"http"})",
         "error: invalid type: string \"80\", expected u16 at line 1 column 56"},
        {R"({"alias":"A","version":"2","deviceType":5,)" + reg_tail + "}",
         "error: invalid type: integer `5`, expected a string at line 1 column 41"},
        {R"({"alias":"A","version":"2","fingerprint":"F","port":1,"protocol":"HTTPS"})",
         "error: unknown variant `HTTPS`, expected `http` or `https` at line 1 column 72"},
        {R"({"version":"2",)" + reg_tail + "}", "error: missing field `alias` at line 1 column 65"},
        {R"({"alias":"A","alias":"B","version":"2",)" + reg_tail + "}",
         "error: duplicate field `alias` at line 1 column 20"},
        {R"({"alias":"A","version":"2",)" + reg_tail + "} x", "error: trailing characters at line 1 column 79"},
        {R"(["A","2",null,null,"F",1,"http",false])",
         "error: invalid type: sequence, expected struct RegisterDtoV2 at line 1 column 38"},
        {"{\"alias\":\"\xff\"}", "error: invalid unicode code point at line 1 column 11"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // input tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, read_then_write<RegisterDtoV2>(c.input)) << c.input;
}

// The first half reads messages and compares just the register part; the second writes a whole
// message, where announce follows download.
TEST(MulticastMessageV2, ReadsWithOrWithoutAnnounceAndWritesItLast) {
    // Opens the object but does not close it; each tail in the loop below adds the closing brace,
    // with or without an announce key before it.
    const std::string base = R"({"alias":"A","version":"2.2","deviceModel":"M","deviceType":"web",)" + reg_tail;
    const std::string expected =
        R"({"alias":"A","version":"2.2","deviceModel":"M","deviceType":"web","fingerprint":"F","port":53317,"protocol":"https","download":false})";
    // The last tail gives announce a string instead of a boolean, and the read must still succeed.
    // A bad announce value therefore does not cost the rest of the message.
    for (const std::string tail : {"}", R"(,"announce":true})", R"(,"announce":false})", R"(,"announce":"junk"})"}) {
        EXPECT_EQ(expected, read_then_write<MulticastMessageV2>(base + tail)) << tail;
    }

    // The device model and download are not set, which shows both treatments of an untouched
    // member: the absent model leaves no key, while download is written as false.
    MulticastMessageV2 message;
    message.alias = "Desk";
    // Taken from the constant, while the expected text below spells out 2.2, so a change of
    // protocol_version makes this test fail until that text is updated too.
    message.version = std::string(protocol_version);
    message.device_type = DeviceType::desktop;
    message.fingerprint = "AB";
    message.port = 53318;
    message.protocol = ProtocolType::https;
    message.announce = true;
    EXPECT_EQ(
        R"({"alias":"Desk","version":"2.2","deviceType":"desktop","fingerprint":"AB","port":53318,"protocol":"https","download":false,"announce":true})",
        to_json(message));
}

// In this answer a missing fingerprint is accepted and written back as an empty string, unlike an
// absent device model, whose key is omitted. The alias has no default and its absence is an error.
TEST(RegisterResponseDtoV2, DefaultsAndErrors) {
    const std::vector<Case> cases{
        {R"({"alias":"A","version":"2"})", R"({"alias":"A","version":"2","fingerprint":"","download":false})"},
        {R"({"alias":"A","version":"2","deviceModel":"M","deviceType":"server","fingerprint":"F","download":true})",
         R"({"alias":"A","version":"2","deviceModel":"M","deviceType":"server","fingerprint":"F","download":true})"},
        {R"({"version":"2","fingerprint":"F"})", "error: missing field `alias` at line 1 column 33"},
        {R"({"alias":"A","version":"2","download":"yes"})",
         "error: invalid type: string \"yes\", expected a boolean at line 1 column 43"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, read_then_write<RegisterResponseDtoV2>(c.input)) << c.input;
}

// The v3 record accepts exact upper-case words only. The lower-case "https" and "mobile" that the
// v2 record reads are refused here, and the error lists the accepted spellings.
TEST(RegisterDto, StrictV3Forms) {
    // Has no braces, so that rows can append keys before closing the object. With the opening
    // brace it takes 53 characters, which is why the row that adds nothing reports its missing
    // protocol at column 54.
    const std::string base = R"("alias":"A","version":"2.2","token":"t","port":53317)";
    struct V3Case {
        std::string input;
        std::string error;  // empty when it reads
    };
    // The first two rows are read again by index further down, so they must stay first and in this
    // order.
    const std::vector<V3Case> cases{
        {"{" + base + R"(,"protocol":"HTTPS","deviceType":"MOBILE","hasWebInterface":true})", ""},
        {"{" + base + R"(,"protocol":"HTTP","deviceType":null})", ""},
        {"{" + base + R"(,"protocol":"https"})", "unknown variant `https`, expected `HTTP` or `HTTPS` at line 1 column 72"},
        {"{" + base + R"(,"protocol":"HTTPS","deviceType":"mobile"})",
         "unknown variant `mobile`, expected one of `MOBILE`, `DESKTOP`, `WEB`, `HEADLESS`, `SERVER` at line 1 column 94"},
        {"{" + base + "}", "missing field `protocol` at line 1 column 54"},
    };
    for (const auto& c : cases) {
        auto r = json::read_text<RegisterDto>(c.input);
        // A successful read is mapped to the empty string, so a single comparison catches both an
        // unexpected error and an unexpected success.
        EXPECT_EQ(c.error, r ? "" : r.error().text()) << c.input;
    }
    // The table above shows just that these two texts read. Here the values are checked: the
    // upper-case words become the same enumerators that v2 uses.
    auto full = json::read_text<RegisterDto>(cases[0].input);
    ASSERT_TRUE(full);
    EXPECT_EQ(DeviceType::mobile, full->device_type);
    EXPECT_EQ(ProtocolType::https, full->protocol);
    EXPECT_TRUE(full->has_web_interface);
    auto plain = json::read_text<RegisterDto>(cases[1].input);
    ASSERT_TRUE(plain);
    // An explicit null leaves the device type unset, and a missing hasWebInterface key reads as
    // false.
    EXPECT_FALSE(plain->device_type);
    EXPECT_FALSE(plain->has_web_interface);
}

// A false hasWebInterface leaves no key at all, whereas the v2 records write download even when it
// is false.
TEST(RegisterResponseDto, WritesV3FormsAndHasWebInterfaceOnlyWhenTrue) {
    // The braces fill members by position, so reordering the members of the record changes what
    // this line means. The third value is the device model, left unset until the second half of
    // the test.
    RegisterResponseDto r{"A", "2.2", std::nullopt, DeviceType::headless, "tok", false};
    EXPECT_EQ(R"({"alias":"A","version":"2.2","deviceType":"HEADLESS","token":"tok"})", to_json(r));
    r.device_model = "M";
    r.has_web_interface = true;
    EXPECT_EQ(R"({"alias":"A","version":"2.2","deviceModel":"M","deviceType":"HEADLESS","token":"tok","hasWebInterface":true})",
              to_json(r));
}

// Covers optional keys and the range of size. Null metadata is dropped when written, but an empty
// object is kept as an empty object, so the two states stay distinct.
TEST(FileDto, ReadTable) {
    // The first row holds 18446744073709551615, the largest 64-bit unsigned value, which must
    // survive without rounding. The row with one more no longer fits an integer, so its error
    // speaks of a floating point number instead of a value out of range.
    const std::vector<Case> cases{
        {R"({"id":"1","fileName":"a.txt","size":18446744073709551615,"fileType":"text/plain"})",
         R"({"id":"1","fileName":"a.txt","size":18446744073709551615,"fileType":"text/plain"})"},
        {R"({"id":"1","fileName":"a","size":0,"fileType":"x","sha256":"ab","preview":"p","metadata":{"modified":"2024-01-01T00:00:00Z"}})",
         R"({"id":"1","fileName":"a","size":0,"fileType":"x","sha256":"ab","preview":"p","metadata":{"modified":"2024-01-01T00:00:00Z"}})"},
        {R"({"id":"1","fileName":"a","size":0,"fileType":"x","metadata":{}})",
         R"({"id":"1","fileName":"a","size":0,"fileType":"x","metadata":{}})"},
        {R"({"id":"1","fileName":"a","size":0,"fileType":"x","sha256":null,"metadata":null})",
         R"({"id":"1","fileName":"a","size":0,"fileType":"x"})"},
        {R"({"id":"1","fileName":"a","size":-5,"fileType":"x"})",
         "error: invalid value: integer `-5`, expected u64 at line 1 column 34"},
        {R"({"id":"1","fileName":"a","size":"5","fileType":"x"})",
         "error: invalid type: string \"5\", expected u64 at line 1 column 35"},
        {R"({"id":"1","fileName":"a","size":1.5,"fileType":"x"})",
         "error: invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
        {R"({"id":"1","fileName":"a","size":18446744073709551616,"fileType":"x"})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 52"},
        {R"({"id":"1","fileName":"a","fileType":"x"})", "error: missing field `size` at line 1 column 40"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, read_then_write<FileDto>(c.input)) << c.input;
}

// Follows an upload offer and its answer through reading and writing, including how file entries
// with equal ids are merged.
TEST(PrepareUpload, RequestKeepsTheLaterOfARepeatedIdAndRoundTrips) {
    // The id x comes twice with y between. Two entries must remain, x carrying the second
    // description with size 3, and the written text lists x before y.
    const std::string text =
        R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"https"},"files":{)"
        R"("x":{"id":"x","fileName":"first","size":1,"fileType":"a"},)"
        R"("y":{"id":"y","fileName":"y.bin","size":2,"fileType":"b"},)"
        R"("x":{"id":"x","fileName":"second","size":3,"fileType":"c"}}})";
    auto r = json::read_text<PrepareUploadRequestDtoV2>(text);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(2u, r->files.size());
    EXPECT_EQ("second", r->files.at("x").file_name);
    EXPECT_EQ(
        R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"https","download":false},"files":{)"
        R"("x":{"id":"x","fileName":"second","size":3,"fileType":"c"},"y":{"id":"y","fileName":"y.bin","size":2,"fileType":"b"}}})",
        to_json(*r));

    // The file entry has an id and nothing else. The error names the first key it lacks, and
    // column 107 is the brace closing that inner entry, not the end of the whole text.
    auto bad = json::read_text<PrepareUploadRequestDtoV2>(
        R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","port":1,"protocol":"https"},"files":{"x":{"id":"x"}}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ("missing field `fileName` at line 1 column 107", bad.error().text());

    // The tokens are given as b then a but written as a then b, so the output order comes from the
    // ids and not from insertion.
    PrepareUploadResponseDtoV2 response{"s", {{"b", "t2"}, {"a", "t1"}}};
    EXPECT_EQ(R"({"sessionId":"s","files":{"a":"t1","b":"t2"}})", to_json(response));
    auto back = json::read_text<PrepareUploadResponseDtoV2>(to_json(response));
    ASSERT_TRUE(back);
    EXPECT_EQ(response.files, back->files);
}

// What a peer says of itself is kept to small bounds, whatever it sends: each text is cut
// on a character boundary (never refused), while it is parsed and when a value built
// whole is read, in every record that carries a peer's description.
TEST(PeerTexts, AreCutToTheirBoundsOnACharacterBoundary) {
    const std::string euro = "\xe2\x82\xac";  // three bytes: no bound below is a multiple of 3
    // Repeats a unit, which may be several bytes or a whole escape sequence, so the same helper
    // builds both the raw and the decoded texts.
    auto many = [](const std::string& unit, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += unit;
        return text;
    };
    // The longest prefix of `text` of at most `bound` bytes that is whole characters.
    auto cut = [](const std::string& text, std::size_t bound, std::size_t unit) {
        // Integer division rounds the bound down to whole characters: a bound of 64 with
        // three-byte units would give 64 / 3 * 3 = 63 bytes, or 21 characters.
        return text.substr(0, std::min(text.size(), bound / unit * unit));
    };
    const struct {
        const char* what;
        std::string raw;      // as written in the JSON text
        std::string decoded;  // the text it stands for
        std::size_t unit;     // bytes per character
    } texts[] = {
        {"ascii", std::string(300000, 'a'), std::string(300000, 'a'), 1},
        {"three-byte characters", many(euro, 100000), many(euro, 100000), 3},
        {"unicode escapes", many("\\u20ac", 100000), many(euro, 100000), 3},
        {"escaped quotes", many("\\\"", 100000), std::string(100000, '"'), 1},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.what);
        const std::string q = "\"" + t.raw + "\"";
        // The same huge text fills every string key except protocol, which needs a valid word for
        // the read to succeed. The v2 register record has no use for token, so that key must be
        // skipped however long it is.
        const std::string text = R"({"alias":)" + q + R"(,"version":)" + q + R"(,"deviceModel":)" + q +
                                 R"(,"deviceType":)" + q + R"(,"fingerprint":)" + q +
                                 R"(,"port":1,"protocol":"http","token":)" + q + "}";
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(whole ? "read from a value built whole" : "read while parsed");
            // Shape::any() builds the complete value, so the cutting is left to the read step. The
            // shape of the record lets the parser bound texts as it goes. Both routes must give
            // identical members.
            auto value = json::parse(text, whole ? json::Shape::any() : json::shape_of<RegisterDtoV2>());
            ASSERT_TRUE(value);
            auto reg = json::FromJson<RegisterDtoV2>::read(*value);
            ASSERT_TRUE(reg) << reg.error();
            EXPECT_EQ(cut(t.decoded, alias_max_bytes, t.unit), reg->alias);
            EXPECT_EQ(cut(t.decoded, version_max_bytes, t.unit), reg->version);
            EXPECT_EQ(cut(t.decoded, device_model_max_bytes, t.unit), reg->device_model);
            EXPECT_EQ(cut(t.decoded, fingerprint_max_bytes, t.unit), reg->fingerprint);
            // The oversized word matches no device type, so it falls back to desktop just as a
            // short unknown one does.
            EXPECT_EQ(DeviceType::desktop, reg->device_type);
        }
        // The same text is now read as other records, since a bound applied to one record type
        // alone would leave the others open to huge texts.
        auto multicast = json::read_text<MulticastMessageV2>(text);
        ASSERT_TRUE(multicast);
        EXPECT_EQ(cut(t.decoded, alias_max_bytes, t.unit), multicast->alias);
        EXPECT_EQ(cut(t.decoded, fingerprint_max_bytes, t.unit), multicast->fingerprint);
        auto answer = json::read_text<RegisterResponseDtoV2>(text);
        ASSERT_TRUE(answer);
        EXPECT_EQ(cut(t.decoded, alias_max_bytes, t.unit), answer->alias);
        EXPECT_EQ(cut(t.decoded, device_model_max_bytes, t.unit), answer->device_model);
        EXPECT_EQ(cut(t.decoded, version_max_bytes, t.unit), answer->version);
        EXPECT_EQ(cut(t.decoded, fingerprint_max_bytes, t.unit), answer->fingerprint);
        // Here the description sits one level down, inside info, so the bounds must also reach
        // nested records.
        auto offer = json::read_text<PrepareUploadRequestDtoV2>(R"({"info":)" + text + R"(,"files":{}})");
        ASSERT_TRUE(offer);
        EXPECT_EQ(cut(t.decoded, alias_max_bytes, t.unit), offer->info.alias);
    }
    // A v3 register: its token too, and its strict words stay strict when cut.
    const std::string long_alias(5000, 'b');
    auto v3 = json::read_text<RegisterDto>(R"({"alias":")" + long_alias + R"(","version":"2","token":")" +
                                           long_alias + R"(","port":1,"protocol":"HTTP"})");
    ASSERT_TRUE(v3);
    EXPECT_EQ(std::string(alias_max_bytes, 'b'), v3->alias);
    // The token has no bound of its own in this test: it is held to the fingerprint's limit.
    EXPECT_EQ(std::string(fingerprint_max_bytes, 'b'), v3->token);
    // The word begins with a valid HTTPS followed by 5000 more letters. Cutting it must not
    // shorten it to the accepted word, so the read has to fail.
    auto v3_word = json::read_text<RegisterDto>(R"({"alias":"a","version":"2","token":"t","port":1,"protocol":"HTTPS)" +
                                                long_alias + R"("})");
    ASSERT_FALSE(v3_word);
    EXPECT_NE(std::string::npos, v3_word.error().text().find("unknown variant")) << v3_word.error();
    // ... and name the word alike whether read while parsed or from a value built whole.
    auto v3_whole = json::parse(R"({"alias":"a","version":"2","token":"t","port":1,"protocol":"HTTPS)" + long_alias +
                                R"("})");
    ASSERT_TRUE(v3_whole);
    auto v3_word_whole = json::FromJson<RegisterDto>::read(*v3_whole);
    ASSERT_FALSE(v3_word_whole);
    // Equal messages mean that the word quoted in the error is shortened the same way on both
    // routes.
    EXPECT_EQ(v3_word.error().text(), v3_word_whole.error().text());
    // Texts at their bounds are kept whole; the other keys are read as ever.
    const std::string at_bound(alias_max_bytes, 'c');
    auto kept = json::read_text<RegisterDtoV2>(R"({"alias":")" + at_bound +
                                               R"(","version":"2.2","fingerprint":"F","port":1,"protocol":"https"})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(at_bound, kept->alias);
    EXPECT_EQ(ProtocolType::https, kept->protocol);
}

TEST(PrepareUpload, ReadingFromTheTextReadsWhatReadingTheWholeValueReads) {
    // read_text builds only the keys a record reads; reading the fully built value is the
    // reference. Each text is tricky for what is dropped: unknown keys of every kind,
    // repeated keys before and after a bad value, records where a scalar or array is read,
    // a number out of range in an unknown key.
    const std::string_view info = R"("info":{"alias":"a","version":"2.1","fingerprint":"f","port":1,"protocol":"http"})";
    // A complete file entry, reused so that the rows differ just in the part under test.
    const std::string_view file = R"({"id":"1","fileName":"n","size":3,"fileType":"t"})";
    // Rows with a repeated key come in both orders, a bad value before the good one and after it,
    // because the shaped read and the full one must agree on which occurrence counts. The 1e999
    // sits under the unknown key x and is beyond the range of a double. The last row is an array
    // where an object is wanted.
    const std::string texts[] = {
        "{" + std::string(info) + R"(,"files":{"1":)" + std::string(file) + "}}",
        "{" + std::string(info) + R"(,"x":{"files":[{"deep":[1,{"y":null}]}]},"files":{},"x":1e999})",
        "{" + std::string(info) + R"(,"files":{"1":)" + std::string(file) + R"(,"1":{"id":"2"}}})",
        "{" + std::string(info) + R"(,"files":{},"info":[1,2,3]})",
        R"({"info":{"alias":5,"alias":"a"},"files":{}})",
        R"({"info":{"alias":"a","alias":5},"files":{}})",
        R"({"info":{"alias":"a","x":[],"alias":{"deep":{}}},"files":{}})",
        R"({"info":{"alias":[1,[2,{"3":4}]]},"files":{}})",
        R"({"info":{"port":{"a":1}},"files":{}})",
        R"({"info":{"protocol":["http"]},"files":{}})",
        "{" + std::string(info) + R"(,"files":{"1":{"metadata":[],"id":"1"}}})",
        "{" + std::string(info) + R"(,"files":{"1":{"id":"1","fileName":"n","size":3,"fileType":"t","metadata":{"modified":"m","x":[]}}}})",
        "{" + std::string(info) + R"(,"files":{"1":{"id":"1","fileName":"n","size":[3],"fileType":"t"}}})",
        "{" + std::string(info) + R"(,"files":[{"1":2}]})",
        R"([{"alias":"a"},{}])",
    };
    for (const std::string& text : texts) {
        const auto read = json::read_text<PrepareUploadRequestDtoV2>(text);
        // Parsing without a shape gives the full value that serves as the reference.
        auto whole = json::parse(text);
        if (!whole) {  // a dropped value is checked all the same
            ASSERT_FALSE(read) << text;
            EXPECT_EQ(whole.error().text(), read.error().text()) << text;
            // A text that does not parse has no reference value to read, so matching the parse
            // error is all that can be compared.
            continue;
        }
        const auto reference = json::FromJson<PrepareUploadRequestDtoV2>::read(*whole);
        // This must be an ASSERT: the branches below take the value or the error from both
        // results, which is valid only once both are known to have succeeded or both to have
        // failed.
        ASSERT_EQ(reference.has_value(), read.has_value()) << text;
        if (read)
            EXPECT_EQ(to_json(*reference), to_json(*read)) << text;
        else
            EXPECT_EQ(reference.error().text(), read.error().text()) << text;
    }
}

// One or two checks for each of the smaller records: an error needs its message, a show request
// without args gets an empty list, and the unknown key code is ignored.
TEST(SmallRecords, ReadAndWrite) {
    EXPECT_EQ(R"({"message":"Rejected"})", to_json(ErrorResponse{"Rejected"}));
    EXPECT_EQ("Rejected", json::read_text<ErrorResponse>(R"({"message":"Rejected","code":1})")->message);
    EXPECT_FALSE(json::read_text<ErrorResponse>("{}"));
    EXPECT_EQ(R"({"nonce":"abc"})", to_json(NonceResponse{"abc"}));
    EXPECT_EQ("abc", json::read_text<NonceRequest>(R"({"nonce":"abc"})")->nonce);
    EXPECT_TRUE(json::read_text<ShowRequest>("{}")->args.empty());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), json::read_text<ShowRequest>(R"({"args":["a","b"]})")->args);
    // With neither time set, metadata is written as an empty object, the same form that the file
    // table reads back.
    EXPECT_EQ("{}", to_json(FileMetadata{}));
    EXPECT_EQ(R"({"modified":"m","accessed":"a"})", to_json(FileMetadata{"m", "a"}));

    // Filled by position. The info part carries no port or protocol, unlike a register record, and
    // the three empty braces leave the file's hash, preview and metadata unset, so none of their
    // keys appear below.
    PrepareDownloadResponseDto download{{"A", "2.2", std::nullopt, DeviceType::desktop, "F", true},
                                        "sid",
                                        {{"1", FileDto{"1", "a.txt", 3, "text/plain", {}, {}, {}}}}};
    EXPECT_EQ(
        R"({"info":{"alias":"A","version":"2.2","deviceType":"desktop","fingerprint":"F","download":true},"sessionId":"sid",)"
        R"("files":{"1":{"id":"1","fileName":"a.txt","size":3,"fileType":"text/plain"}}})",
        to_json(download));
}

}  // namespace
}  // namespace tidewren::model
