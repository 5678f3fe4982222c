/*
 * Checks the text that Writer produces: string escaping, replacement of invalid UTF-8, placement
 * of commas and colons, and integers at their limits. Calls are chained on one Writer, which
 * tracks the nesting, and take() hands over the text and leaves the writer ready for another. The
 * parser serves as a counterpart in one test, where output for arbitrary bytes must parse again.
 */
#include "core/json/writer.hpp"

#include "core/json/parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tidewren::json {
namespace {

using namespace std::string_view_literals;

// Uses a new Writer per call, so a string is written as a whole document with no state from an
// earlier case.
std::string written(std::string_view s) {
    Writer w;
    w.string(s);
    return w.take();
}

TEST(Writer, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\0"sv, R"("\u0000")"},
        {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
        {"/ \x7f ~", "\"/ \x7f ~\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
        {"x\n\xC3\xA9\"", "\"x\\n\xC3\xA9\\\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.output, written(c.input)) << c.input;
}

TEST(Writer, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string_view input;
        std::string_view output;  // between the quotes, '*' standing for U+FFFD
    };
    // The count of marks follows how far a sequence could still have become valid. E2 82 is a good
    // start of a three-byte character, so it gives one mark. ED cannot be followed by A0, so ED A0
    // 80 gives three, one for each byte.
    const Case cases[] = {
        {"\xFF", "*"},
        {"a\xC3(", "a*("},
        {"\xE2\x82", "*"},  // truncated at the end: one subpart
        {"\xE2\x82x", "*x"},
        {"\xF0\x9F\x98", "*"},
        {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80*"},
        {"\xC0\xAF", "**"},          // overlong: no prefix is valid
        {"\xED\xA0\x80", "***"},     // surrogate
        {"\xF4\x90\x80\x80", "****"},  // above U+10FFFF
        {"\xFF\n\"", "*\\n\\\""},
    };
    for (const auto& c : cases) {
        std::string expected = "\"";
        // Each '*' expands to the three bytes of U+FFFD, so no case can expect a literal asterisk.
        for (char ch : c.output)
            expected += ch == '*' ? std::string_view("\xEF\xBF\xBD") : std::string_view(&ch, 1);
        expected += '"';
        EXPECT_EQ(expected, written(c.input)) << c.input;
    }
}

// Whatever the bytes, the output parses, and valid UTF-8 reads back unchanged.
TEST(Writer, EveryTwoByteStringRoundTrips) {
    // Two bytes are valid as two ASCII characters or as one two-byte character. Lead bytes C0 and
    // C1 are left out because they could encode nothing but overlong forms.
    auto is_valid_utf8 = [](unsigned char a, unsigned char b) {
        return (a < 0x80 && b < 0x80) || (a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF);
    };
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // Built from a list of two chars, so a zero byte is kept as content and does not end
            // the string.
            const std::string input{static_cast<char>(a), static_cast<char>(b)};
            const std::string text = written(input);
            auto v = parse(text);
            ASSERT_TRUE(v) << a << " " << b << ": " << v.error().text();
            // Invalid pairs need only parse, since their bytes were replaced and cannot read back
            // equal.
            if (is_valid_utf8(static_cast<unsigned char>(a), static_cast<unsigned char>(b))) {
                ASSERT_EQ(input, v->as_string()) << a << " " << b;
            }
        }
    }
}

TEST(Writer, PlacesCommasAndColons) {
    Writer w;
    w.begin_object().key("a").number(1).key("b").begin_array();
    w.number(-2).string("x").null().boolean(true).boolean(false);
    w.begin_object().end_object().begin_array().end_array().begin_array().number(0).end_array();
    // Keys are escaped like strings: the newline in "e\n" comes out as a backslash and an n.
    w.end_array().key("c").begin_object().key("d").null().end_object().key("e\n").string("").end_object();
    EXPECT_EQ(R"({"a":1,"b":[-2,"x",null,true,false,{},[],[0]],"c":{"d":null},"e\n":""})", w.take());

    // take() starts over: no comma is owed to the previous text.
    w.begin_array().end_array();
    EXPECT_EQ("[]", w.take());
    w.number(1);
    EXPECT_EQ("1", w.take());
}

TEST(Writer, WritesIntegersExactly) {
    Writer w;
    w.begin_array();
    w.number(std::numeric_limits<std::uint64_t>::max()).number(std::numeric_limits<std::int64_t>::min());
    // The narrow types must come out as numbers: an int8_t is a character type to streams, yet
    // -128 is expected in digits.
    w.number(0).number(-5).number(5u).number(std::uint16_t{65535}).number(std::int8_t{-128});
    w.end_array();
    EXPECT_EQ("[18446744073709551615,-9223372036854775808,0,-5,5,65535,-128]", w.take());
}

}  // namespace
}  // namespace tidewren::json
