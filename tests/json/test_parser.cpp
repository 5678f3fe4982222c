/*
 * Runs parse() over short JSON texts and compares the outcome with exact expectations: the wording
 * and position of an error, or the content, kind and end position of a value. Mostly this is
 * table-driven, with a local Case struct per test and a loop that parses each row afresh, so rows
 * and tests share no state. The last two tests derive their inputs instead, cutting or altering
 * one document byte by byte. Inside the loops an ASSERT guards what is dereferenced next and ends
 * the test at the first bad row, while an EXPECT lets the remaining rows run.
 */
#include "core/json/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidewren::json {
namespace {

using namespace std::string_view_literals;

// Gives success a text of its own, so a row that wrongly parses shows up as a mismatch with
// "(parsed)" and error() is not called on a result that holds a value.
std::string error_text(std::string_view text) {
    auto v = parse(text);
    return v ? "(parsed)" : v.error().text();
}

TEST(Parse, SyntaxErrorsSayWhatAndWhere) {
    // Inputs are views so that they can hold a NUL byte, but such a row needs the sv suffix: a
    // plain literal converts through its terminator, and "[1]\0" would shrink to the valid text
    // "[1]".
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Columns count bytes from 1 and name the last byte consumed. In {"a" 1} the digit is the
    // sixth byte, hence column 6. A number out of range is reported at its own last digit: in the
    // row with the twenty nines that is 1 + 5 + 20 = 26, without the closing bracket.
    const Case cases[] = {
        // end of input: the column is the length of the last line
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n\n ", "EOF while parsing a value at line 3 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"("\)", "EOF while parsing a string at line 1 column 2"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        // an unexpected byte counts as consumed
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
        {"trUe", "expected ident at line 1 column 3"},
        {"[fals]", "expected ident at line 1 column 6"},
        {"x", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\U0041")", "invalid escape at line 1 column 3"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {"-x", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e99999999999999999999]", "number out of range at line 1 column 26"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\0\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        // a raw newline is consumed like any other, so it ends its line
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1, \n ]", "trailing comma at line 2 column 2"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[]]", "trailing characters at line 1 column 3"},
        {"1x", "trailing characters at line 1 column 2"},
        {"nullnull", "trailing characters at line 1 column 5"},
        {"[1]\0"sv, "trailing characters at line 1 column 4"},
        {"{}\f", "trailing characters at line 1 column 3"},
        // surrogate escapes must pair up
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        // lines are counted by LF only
        {"\r\n[1 2]", "expected `,` or `]` at line 2 column 4"},
        {"{\n  \"a\" 1\n}", "expected `:` at line 2 column 7"},
    };
    // The messages are compared whole, so rewording an error or moving its position by one byte in
    // the parser breaks rows here.
    for (const auto& c : cases)
        EXPECT_EQ(c.error, error_text(c.text)) << "input: " << c.text;
}

TEST(Parse, StringsMustBeValidUtf8) {
    // The bytes are the bare string content; the loop puts the quotes around them.
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    // Rows sit on both sides of each limit. ED 9F BF is the last code point before the surrogates
    // and ED A0 80 the first surrogate; F4 8F BF BF is the last code point of all and F4 90 80 80
    // is one past it. Overlong rows spell a small code point with more bytes than it needs.
    const Case cases[] = {
        {"\x7F", true},
        {"\xC2\x80", true},              // U+0080
        {"\xC3\xA9", true},              // é
        {"\xE0\xA0\x80", true},          // U+0800
        {"\xE2\x82\xAC", true},          // €
        {"\xED\x9F\xBF", true},          // U+D7FF, below the surrogates
        {"\xEE\x80\x80", true},          // U+E000, above them
        {"\xEF\xBF\xBF", true},          // U+FFFF
        {"\xF0\x90\x80\x80", true},      // U+10000
        {"\xF0\x9F\x98\x80", true},      // 😀
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\x80", false},                 // continuation byte alone
        {"\xBF", false},
        {"\xC0\x80", false},             // overlong U+0000
        {"\xC1\xBF", false},             // overlong U+007F
        {"\xE0\x80\x80", false},         // overlong
        {"\xE0\x9F\xBF", false},         // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", false},     // overlong U+FFFF
        {"\xED\xA0\x80", false},         // U+D800 encoded
        {"\xED\xBF\xBF", false},         // U+DFFF encoded
        {"\xF4\x90\x80\x80", false},     // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFE", false},
        {"\xFF", false},
        {"\xC3(", false},                // lead byte without its continuation
        {"\xE2\x82", false},             // cut short by the closing quote
        {"\xF0\x9F\x98", false},
        {"\xC3\xA9\xA9", false},         // one continuation too many
    };
    for (const auto& c : cases) {
        // The closing quote matters to the cut-short rows: after E2 82 the parser meets a quote
        // where a continuation byte belongs, which is an encoding error and not the end of the
        // input.
        std::string text = "\"";
        text += c.bytes;
        text += '"';
        auto v = parse(text);
        if (c.valid) {
            ASSERT_TRUE(v) << v.error().text();
            // Valid bytes must come back unchanged, with no normalising or replacement.
            EXPECT_EQ(c.bytes, v->as_string());
        } else {
            ASSERT_FALSE(v) << "accepted " << text;
            // The error points at the first byte of the bad sequence, not at the byte that
            // revealed it. The opening quote is column 1, so that is normally column 2. Only C3 A9
            // A9 starts with a complete two-byte character, which fills columns 2 and 3 and leaves
            // the stray byte at 4.
            const auto column = std::to_string(c.bytes.starts_with("\xC3\xA9") ? 4 : 2);
            EXPECT_EQ("invalid unicode code point at line 1 column " + column, v.error().text()) << text;
        }
        // The same rules hold for keys.
        EXPECT_EQ(c.valid, parse("{" + text + ":1}").has_value()) << text;
    }
}

TEST(Parse, TruncatedUtf8AtEndOfInputIsEof) {
    // E2 82 could still become a valid character if more input followed, so this counts as a cut
    // text, and the column is the full length of three bytes.
    EXPECT_EQ("EOF while parsing a string at line 1 column 3", error_text("\"\xE2\x82"));
    // FF cannot start any character, so more input would not help: the encoding error wins even
    // though this is also the last byte.
    EXPECT_EQ("invalid unicode code point at line 1 column 2", error_text("\"\xFF"));
}

TEST(Parse, EscapesDecode) {
    struct Case {
        std::string_view text;
        std::string_view decoded;
    };
    // The left column uses raw literals so that the backslashes reach the parser; on the right the
    // compiler resolves them. A surrogate pair joins into one code point: D83D DE00 gives 0x10000
    // + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8. An escaped NUL stays inside the
    // string, so that row expects three bytes.
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("ab\ncd\tef")", "ab\ncd\tef"},
        {R"("\u0041")", "A"},
        {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {R"("\u07FF\u0800")", "\xDF\xBF\xE0\xA0\x80"},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("\uFFFF")", "\xEF\xBF\xBF"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("a\u0000b")", "a\0b"sv},
        {R"("é\u00e9é")", "\xC3\xA9\xC3\xA9\xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        EXPECT_EQ(c.decoded, v->as_string()) << c.text;
    }
}

TEST(Parse, NumbersAreIntegersOnlyWhenExactIn64Bits) {
    using Expected = std::variant<std::uint64_t, std::int64_t, double>;
    // The alternative held by `expected` also selects which checks the loop runs, so the explicit
    // types in the rows matter: a bare 0 would not say which kind is meant.
    struct Case {
        std::string_view text;
        Expected expected;
    };
    // The spelling decides first: a fraction or exponent makes a floating value even when it is
    // whole, as in 1.0 or 1e2. Plain digits stay an integer while they fit, so
    // 18446744073709551615 is exact and one more becomes a double. The integer -0 has no sign to
    // keep, but -0.0 does. Too small a number becomes a zero with its sign, whereas too large a
    // one is an error.
    const Case cases[] = {
        {"0", std::uint64_t{0}},
        {"-0", std::uint64_t{0}},
        {"42", std::uint64_t{42}},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"-1", std::int64_t{-1}},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1.5", 1.5},
        {"-1.5", -1.5},
        {"1.0", 1.0},
        {"0.0", 0.0},
        {"-0.0", -0.0},
        {"1e2", 100.0},
        {"1E+2", 100.0},
        {"25e-2", 0.25},
        {"0.1", 0.1},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9e-324", 4.9e-324},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0e999999", 0.0},
        {"0.000001e-99999999999", 0.0},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        if (const auto* u = std::get_if<std::uint64_t>(&c.expected)) {
            ASSERT_TRUE(v->is_integer()) << c.text;
            EXPECT_FALSE(v->is_negative_integer()) << c.text;
            EXPECT_EQ(*u, v->to_uint64()) << c.text;
        } else if (const auto* i = std::get_if<std::int64_t>(&c.expected)) {
            ASSERT_TRUE(v->is_negative_integer()) << c.text;
            EXPECT_EQ(*i, v->to_int64()) << c.text;
            // A negative must be refused here rather than wrapped: -1 may not come out as
            // 18446744073709551615.
            EXPECT_FALSE(v->to_uint64()) << c.text;
        } else {
            const double d = std::get<double>(c.expected);
            ASSERT_TRUE(v->is_floating()) << c.text;
            // Exact comparison is intended: the parser has to round to the same double as the
            // compiler does for the literal, also at the extremes such as 4.9e-324.
            EXPECT_EQ(d, v->as_floating()) << c.text;
            // Needed because 0.0 == -0.0 holds, so the comparison above cannot notice a lost sign.
            EXPECT_EQ(std::signbit(d), std::signbit(v->as_floating())) << c.text;
        }
    }
}

TEST(Parse, KeepsMembersInOrderWithDuplicatesAndPositions) {
    auto v = parse("{\"a\": [1, \"x\"],\n \"b\": {\"c\": null}, \"a\": true} \n");
    ASSERT_TRUE(v) << v.error().text();
    // The end is the closing brace in column 29 of the second line; the space and newline after it
    // are accepted but not counted.
    EXPECT_EQ((Position{2, 29}), v->end());
    const auto& members = v->as_object();
    // Both members named "a" are kept, so the count is three and not two.
    ASSERT_EQ(3u, members.size());

    EXPECT_EQ("a", members[0].key);
    // A key ends at its closing quote, before the colon: the brace is column 1 and "a" takes
    // columns 2 to 4.
    EXPECT_EQ((Position{1, 4}), members[0].key_end);
    EXPECT_EQ((Position{1, 14}), members[0].value.end());
    const auto& items = members[0].value.as_array();
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ((Position{1, 8}), items[0].end());
    EXPECT_EQ((Position{1, 13}), items[1].end());

    EXPECT_EQ("b", members[1].key);
    EXPECT_EQ((Position{2, 4}), members[1].key_end);
    EXPECT_EQ((Position{2, 17}), members[1].value.end());
    const auto& inner = members[1].value.as_object();
    ASSERT_EQ(1u, inner.size());
    EXPECT_EQ((Position{2, 10}), inner[0].key_end);
    EXPECT_TRUE(inner[0].value.is_null());
    EXPECT_EQ((Position{2, 16}), inner[0].value.end());

    EXPECT_EQ("a", members[2].key);
    EXPECT_EQ((Position{2, 22}), members[2].key_end);
    EXPECT_TRUE(members[2].value.as_boolean());
    EXPECT_EQ((Position{2, 28}), members[2].value.end());

    // find() gives the first of duplicated members.
    ASSERT_NE(nullptr, v->find("a"));
    // The first "a" holds an array and the last one `true`, so the type alone tells which was
    // found.
    EXPECT_TRUE(v->find("a")->is_array());
    // "c" exists only inside the object under "b": the lookup does not descend.
    EXPECT_EQ(nullptr, v->find("c"));
}

TEST(Parse, WhitespaceAroundTheValueIsAllowed) {
    // Space, tab, CR and LF are covered; the form feed is refused in the table of syntax errors.
    for (std::string_view text : {" \t\r\n{}\n\r\t ", "[ 1 , 2 ]", "{ \"a\" : 1 , \"b\" :\n2 }", "\n\n\"x\"\n"})
        EXPECT_TRUE(parse(text)) << text;
}

TEST(Parse, DescribesValuesForTypeErrors) {
    struct Case {
        std::string_view text;
        std::string_view description;
    };
    // Numbers are written from the parsed value, not copied from the text, so 1e15 comes out in
    // full digits and 1e16 in exponent form. A whole floating value below that keeps its ".0",
    // which tells 3.0 from the integer 3. String content is put between the quotes without
    // escaping.
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-3", "integer `-3`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"1.5", "floating point `1.5`"},
        {"3.0", "floating point `3.0`"},
        {"-0.0", "floating point `-0.0`"},
        {"1e15", "floating point `1000000000000000.0`"},
        {"1e16", "floating point `1e16`"},
        {"1e20", "floating point `1e20`"},
        {"0.00001", "floating point `0.00001`"},
        {"1e-7", "floating point `1e-7`"},
        {"2.5e-300", "floating point `2.5e-300`"},
        {R"("abc")", "string \"abc\""},
        {R"("a\"b")", "string \"a\"b\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(c.description, v->describe_unexpected()) << c.text;
    }
}

TEST(Parse, NestingIsLimited) {
    // Repeats `open` and `close` the same number of times around `inner`, so the result is
    // balanced. When `open` starts two containers, `close` must end them in reverse order, and the
    // real nesting is twice `depth`.
    auto nested = [](std::string_view open, std::size_t depth, std::string_view inner, std::string_view close) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i)
            s += open;
        s += inner;
        for (std::size_t i = 0; i < depth; ++i)
            s += close;
        return s;
    };
    EXPECT_TRUE(parse(nested("[", max_depth, "", "]")));
    EXPECT_TRUE(parse(nested(R"({"a":)", max_depth, "1", "}")));
    // Each repeat opens an array and an object, so half the count reaches exactly the limit: both
    // kinds draw on one shared depth.
    EXPECT_TRUE(parse(nested(R"([{"a":)", max_depth / 2, "1", "}]")));
    // The 129th opening bracket fails, wherever it is.
    EXPECT_EQ("recursion limit exceeded at line 1 column 129", error_text(nested("[", max_depth + 1, "", "]")));
    // Each level is the five bytes {"a": so 128 levels take 640 bytes and the next brace is byte
    // 641.
    EXPECT_EQ("recursion limit exceeded at line 1 column 641", error_text(nested(R"({"a":)", max_depth + 1, "1", "}")));
    // Nothing is closed here, yet the limit must be reported and not the end of input: parsing has
    // to stop at the bracket that is too deep instead of recursing through all of them.
    EXPECT_EQ("recursion limit exceeded at line 1 column 129", error_text(std::string(100000, '[')));
    EXPECT_EQ("recursion limit exceeded at line 1 column 129", error_text(nested("[", 100000, "", "]")));
    // Depth is nesting, not a count of containers.
    std::string flat = "[";
    // The nesting never exceeds two. If closing a bracket did not lower the depth again, the 128th
    // inner array would be refused.
    for (int i = 0; i < 1000; ++i)
        flat += "[],";
    // The last element comes without a comma, since a trailing one is an error.
    flat += "[]]";
    EXPECT_TRUE(parse(flat));
}

// Every strict prefix of a document is a text cut short: the error must say so, at its end.
TEST(Parse, EveryTruncationIsAnEofError) {
    const std::string doc =
        R"({"a":[1,-2.5e+3,true,false,null,"x\u00e9\n)" "\xF0\x9F\x98\x80" R"(\uD83D\uDE00"],"b":{"c":{}}, "d" : [ ]})";
    ASSERT_TRUE(parse(doc));
    // Starts with the empty text and stops before the full length, which is valid. Cuts also fall
    // inside escapes, literals, numbers and the four-byte character.
    for (std::size_t n = 0; n < doc.size(); ++n) {
        auto v = parse(std::string_view(doc).substr(0, n));
        ASSERT_FALSE(v) << doc.substr(0, n);
        EXPECT_TRUE(v.error().message.starts_with("EOF while parsing")) << doc.substr(0, n) << ": " << v.error().text();
        EXPECT_EQ((Position{1, n}), v.error().position) << doc.substr(0, n);
    }
}

// Any single corrupted byte gives a value or a positioned error within the text, never a crash.
TEST(Parse, CorruptedBytesNeverCrash) {
    // Mixes a newline, escapes, a surrogate pair and raw UTF-8, so that the altered byte lands in
    // many different parser states.
    const std::string doc = "{\"k\":[0,-1.5e3,true,null,\"\\u00e9\\uD83D\\uDE00\xC3\xA9\"],\n\"m\":{\"n\":\"\"}}";
    for (std::size_t at = 0; at < doc.size(); ++at) {
        for (int byte = 0; byte < 256; ++byte) {
            std::string text = doc;
            text[at] = static_cast<char>(byte);
            auto v = parse(text);
            // Many changes leave valid JSON, such as another digit, and one of the 256 values is
            // the original byte, so success is accepted without a look at the value.
            if (v)
                continue;
            // The position is tested before the lines below dereference it.
            ASSERT_TRUE(v.error().position) << text;
            // Counted in the altered text and not in `doc`, because the change may add a newline
            // or remove the existing one.
            const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
            EXPECT_LE(v.error().position->line, lines) << text;
            // A loose bound: the length of the whole text, not of the line the error is on.
            EXPECT_LE(v.error().position->column, text.size()) << text;
        }
    }
}

}  // namespace
}  // namespace tidewren::json
