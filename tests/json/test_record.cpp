/*
 * Checks how JSON text becomes C++ values: a sample record first, then scalars, optionals, vectors
 * and maps, and last the wording of error lists. The record is described once, by the field
 * bindings in read_sample, and a FromJson specialisation wraps them so that read_text can build
 * the record alone or inside a container. Most tests walk a table of texts and compare the exact
 * outcome, line and column included. For a bad value or a missing field the column is that of the
 * last character of the value concerned, so `{}` without its required fields fails at column 2.
 */
#include "core/json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::json {
namespace {

// A scoped enum does not convert to int by itself, hence the casts where a Sample is printed: push
// shows as 0, pull as 1.
enum class Mode { push, pull };

// An enum with several written forms: "send" is another name of push.
Result<Mode> read_mode(const Value& v) {
    // Runs parallel to `modes`: the index found here picks the value there, so both need the same
    // length and order. The order is also visible in errors, which list the forms as they stand
    // here.
    static constexpr std::string_view forms[] = {"push", "send", "pull"};
    static constexpr Mode modes[] = {Mode::push, Mode::push, Mode::pull};
    auto index = read_variant(v, forms);
    // A value that is no string and a string that is no known form both end here. The error goes
    // on unchanged, with the position that the tests compare.
    if (!index)
        return index.error();
    // For "send" the index is 1, and modes[1] is push.
    return modes[*index];
}

// Has a required string, a required list, optionals and fields with defaults, so that each kind of
// binding in read_sample is exercised. The tables build it by position, as in {"go", 80, 5, ...},
// so a change in member order must be carried into their initialisers.
struct Sample {
    std::string cmd;
    std::optional<std::uint16_t> port;
    // Differs from the 3 bound in read_sample, so a case that expects 3 proves the binding's
    // default was applied and not this initialiser.
    std::uint32_t retries = 0;
    std::vector<std::string> tags;
    // Again unlike the bound default, push, so a default that was not applied shows up as pull.
    Mode mode = Mode::pull;
    std::optional<Mode> next;

    friend bool operator==(const Sample&, const Sample&) = default;
    // GoogleTest uses this to print both samples when a comparison fails. An absent optional
    // prints as "-", which keeps it apart from a port of 0.
    friend std::ostream& operator<<(std::ostream& os, const Sample& s) {
        os << "{" << s.cmd << ", port " << (s.port ? std::to_string(*s.port) : "-") << ", retries " << s.retries
           << ", tags";
        for (const auto& t : s.tags)
            os << " " << t;
        return os << ", mode " << int(s.mode) << ", next " << (s.next ? std::to_string(int(*s.next)) : "-") << "}";
    }
};

// Returns nullopt on success, otherwise the first error, with `s` left as it was. The order of the
// bindings is the element order of the array form, and it also decides which missing field is
// named: `{}` lacks both cmd and tags, and cmd is reported. The string "Sample" is the name that
// appears in "expected struct Sample".
std::optional<Error> read_sample(const Value& v, Sample& s, ArrayForm form) {
    return read_record(v, "Sample", form, field("cmd", s.cmd), field("port", s.port),
                       field_or("retries", s.retries, 3), field("tags", s.tags),
                       field_with_or("mode", s.mode, read_mode, Mode::push), field_with("next", s.next, read_mode));
}

}  // namespace

// Stands outside the unnamed namespace because a specialisation must be declared in a namespace
// that encloses its template. It also has to come before the first use of read_text<Sample> below.
template <>
struct FromJson<Sample> {
    static Result<Sample> read(const Value& v) {
        Sample s;
        // The optional is true when there is an error, the reverse of a Result, so this branch is
        // the failure.
        if (auto error = read_sample(v, s, ArrayForm::accepted))
            return *error;
        return s;
    }
};

namespace {

TEST(Record, ReadsObjectAndArrayForms) {
    struct Case {
        std::string_view text;
        Sample expected;
    };
    // The shortest array accepted has four elements: tags, the fourth field, is required, while
    // mode and next after it can be absent. retries has a default too, but in an array its place
    // must be filled because tags follows it.
    const Case cases[] = {
        {R"({"cmd":"go","port":80,"retries":5,"tags":["a","b"],"mode":"pull","next":"send"})",
         {"go", 80, 5, {"a", "b"}, Mode::pull, Mode::push}},
        // defaults and absent optionals, in any member order
        {R"({"tags":[],"cmd":"go"})", {"go", std::nullopt, 3, {}, Mode::push, std::nullopt}},
        // null is absent for an optional field
        {R"({"cmd":"go","tags":[],"port":null,"next":null})", {"go", std::nullopt, 3, {}, Mode::push, std::nullopt}},
        {R"({"cmd":"go","tags":[],"mode":"send"})", {"go", std::nullopt, 3, {}, Mode::push, std::nullopt}},
        // unknown keys are skipped whatever their value, even given twice
        {R"({"x":{"deep":[1,{"y":null}]},"cmd":"go","z":-1.5e3,"tags":["t"],"w":"\u00e9","x":1,"x":[]})",
         {"go", std::nullopt, 3, {"t"}, Mode::push, std::nullopt}},
        {" \n{\"cmd\":\"go\",\"tags\":[]}\t\r\n ", {"go", std::nullopt, 3, {}, Mode::push, std::nullopt}},
        {R"(["go",80,5,["a"],"pull","send"])", {"go", 80, 5, {"a"}, Mode::pull, Mode::push}},
        // trailing fields with defaults may be left out of the array form
        {R"(["go",null,5,["a"]])", {"go", std::nullopt, 5, {"a"}, Mode::push, std::nullopt}},
        {R"(["go",7,5,[],"pull"])", {"go", 7, 5, {}, Mode::pull, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto sample = read_text<Sample>(c.text);
        // Stops at the first text that fails to read, since the comparison below dereferences the
        // result.
        ASSERT_TRUE(sample) << c.text << ": " << sample.error().text();
        EXPECT_EQ(c.expected, *sample) << c.text;
    }
}

// Calls read_sample directly instead of read_text, because the target must hold known values
// before the read for a partial write to be seen.
TEST(Record, ErrorsLeaveTheOutputsUntouched) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The columns show when an error is raised. In the first duplicate case column 17 is the
    // closing quote of the second "cmd" key, before its value. In the array form the elements are
    // read before a surplus is reported: the last case has seven elements, yet the error is about
    // "fly" at column 21. Too few elements are reported by length, as with `["go"]`.
    const Case cases[] = {
        {"{}", "missing field `cmd` at line 1 column 2"},
        {R"({"cmd":"go"})", "missing field `tags` at line 1 column 12"},
        {R"({"tags":[]})", "missing field `cmd` at line 1 column 11"},
        {"{\"port\":1,\n\"tags\":[]\n}", "missing field `cmd` at line 3 column 1"},
        {R"({"cmd":"go","cmd":"go","tags":[]})", "duplicate field `cmd` at line 1 column 17"},
        // the duplicate is found before its value is looked at
        {R"({"cmd":"go","tags":[],"cmd":5})", "duplicate field `cmd` at line 1 column 27"},
        {R"({"cmd":"go","port":null,"tags":[],"port":1})", "duplicate field `port` at line 1 column 40"},
        // a bad value is reported at once, before fields found missing later
        {R"({"port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 12"},
        {R"({"cmd":"go","tags":[],"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 34"},
        {R"({"cmd":"go","tags":[],"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 31"},
        {R"({"cmd":"go","tags":[],"port":8.5})", "invalid type: floating point `8.5`, expected u16 at line 1 column 32"},
        // null is a value, not an absence, for a defaulted field
        {R"({"cmd":"go","tags":[],"retries":null})", "invalid type: null, expected u32 at line 1 column 36"},
        {R"({"cmd":null,"tags":[]})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"cmd":"go","tags":["a",5]})", "invalid type: integer `5`, expected a string at line 1 column 25"},
        {R"({"cmd":"go","tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 22"},
        {R"({"cmd":"go","tags":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
        {R"({"cmd":"go","tags":[],"mode":"fly"})",
         "unknown variant `fly`, expected one of `push`, `send`, `pull` at line 1 column 34"},
        {R"({"cmd":"go","tags":[],"mode":1})", "invalid type: integer `1`, expected a string at line 1 column 30"},
        {R"({"cmd":"go","tags":[],"mode":null})", "invalid type: null, expected a string at line 1 column 33"},
        {R"({"cmd":"go","tags":[],"next":"Push"})",
         "unknown variant `Push`, expected one of `push`, `send`, `pull` at line 1 column 35"},
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
        {R"("go")", "invalid type: string \"go\", expected struct Sample at line 1 column 4"},
        {"[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
        {R"(["go"])", "invalid length 1, expected struct Sample with 6 elements at line 1 column 6"},
        {R"(["go",null,5])", "invalid length 3, expected struct Sample with 6 elements at line 1 column 13"},
        {R"(["go",1,2,[],"push",null,7])", "invalid length 7, expected fewer elements in array at line 1 column 27"},
        {R"([5,null,5,[]])", "invalid type: integer `5`, expected a string at line 1 column 2"},
        {R"(["go",null,5,[],"fly",null,7])",
         "unknown variant `fly`, expected one of `push`, `send`, `pull` at line 1 column 21"},
    };
    // No field equals what the texts would store, so a single early assignment breaks the
    // comparison. For `["go",null,5,[],"fly",null,7]` four good elements precede the error, and
    // cmd must still be "old".
    const Sample untouched{"old", 1, 2, {"old"}, Mode::pull, Mode::pull};
    for (const auto& c : cases) {
        // Parsing has to succeed, so that the error compared below comes from reading the record
        // and not from the syntax.
        auto value = parse(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error().text();
        // A fresh copy for each case, so one case cannot hide or cause a failure in the next.
        Sample sample = untouched;
        auto error = read_sample(*value, sample, ArrayForm::accepted);
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(c.error, error->text()) << c.text;
        EXPECT_EQ(untouched, sample) << c.text;
    }
}

// The four elements would make a valid record under ArrayForm::accepted, so the form alone causes
// the error. The message is then the same as for a value of the wrong type, with no mention of
// lengths.
TEST(Record, ArrayFormOnlyWhenAccepted) {
    auto value = parse(R"(["go",1,2,[]])");
    ASSERT_TRUE(value);
    Sample sample;
    auto error = read_sample(*value, sample, ArrayForm::rejected);
    ASSERT_TRUE(error);
    EXPECT_EQ("invalid type: sequence, expected struct Sample at line 1 column 13", error->text());
}

TEST(Record, ReadTextRejectsWhatFollowsTheValue) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Blanks after the value are allowed, so in the first case the error points at the x in column
    // 24 and not at the space in column 23. In the third, `{}` alone would give a missing field,
    // which shows that the whole text is parsed before the record is read.
    const Case cases[] = {
        {R"({"cmd":"go","tags":[]} x)", "trailing characters at line 1 column 24"},
        {R"({"cmd":"go","tags":[]}{})", "trailing characters at line 1 column 23"},
        // syntax comes first: the record is not looked at when the text is bad
        {"{} x", "trailing characters at line 1 column 4"},
        {R"({"cmd":"go","tags":[])", "EOF while parsing an object at line 1 column 21"},
    };
    for (const auto& c : cases) {
        auto sample = read_text<Sample>(c.text);
        ASSERT_FALSE(sample) << c.text;
        EXPECT_EQ(c.error, sample.error().text()) << c.text;
    }
}

TEST(Record, RecordsNestInContainers) {
    // The two elements use different forms, object and array, so the form is chosen per record and
    // not per container.
    auto samples = read_text<std::vector<Sample>>(R"([{"cmd":"a","tags":[]},["b",null,1,[]]])");
    ASSERT_TRUE(samples) << samples.error().text();
    ASSERT_EQ(2u, samples->size());
    EXPECT_EQ("b", (*samples)[1].cmd);

    auto bad = read_text<std::vector<Sample>>("[{\"cmd\":\"a\",\"tags\":[]},\n {\"cmd\":\"b\"}]");
    ASSERT_FALSE(bad);
    EXPECT_EQ("missing field `tags` at line 2 column 12", bad.error().text());
}

// Turns success and failure into one string, so a single table can hold both. The "ok " prefix
// keeps a value that was read from being taken for an error text.
template <class T>
std::string read_as(std::string_view text) {
    auto r = read_text<T>(text);
    if (!r)
        return r.error().text();
    // std::to_string has no overload for std::string, so the choice must be made at compile time.
    // A bool goes through it as an integer, which is why false is expected as "ok 0".
    if constexpr (std::is_same_v<T, std::string>)
        return "ok " + *r;
    else
        return "ok " + std::to_string(*r);
}

TEST(Conversions, ScalarsCheckTypeAndRange) {
    struct Case {
        // A plain function pointer, so that instantiations of read_as for different types fit in
        // one table.
        std::string (*read)(std::string_view);
        std::string_view text;
        std::string_view expected;
    };
    // An integer outside the target's range is an invalid value, while a number written with a
    // fraction or exponent is an invalid type even when it is whole: `1e2` is refused as `100.0`.
    // 18446744073709551616 is one above the largest 64-bit unsigned integer, so it is held as
    // floating point and reported as a type error as well.
    const Case cases[] = {
        {read_as<std::uint16_t>, "0", "ok 0"},
        {read_as<std::uint16_t>, "65535", "ok 65535"},
        {read_as<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {read_as<std::uint16_t>, "70000", "invalid value: integer `70000`, expected u16 at line 1 column 5"},
        {read_as<std::uint16_t>, "-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
        {read_as<std::uint16_t>, "1.5", "invalid type: floating point `1.5`, expected u16 at line 1 column 3"},
        {read_as<std::uint16_t>, "1e2", "invalid type: floating point `100.0`, expected u16 at line 1 column 3"},
        {read_as<std::uint16_t>, R"("5")", "invalid type: string \"5\", expected u16 at line 1 column 3"},
        {read_as<std::uint16_t>, "true", "invalid type: boolean `true`, expected u16 at line 1 column 4"},
        {read_as<std::uint16_t>, "null", "invalid type: null, expected u16 at line 1 column 4"},
        {read_as<std::uint16_t>, "[1]", "invalid type: sequence, expected u16 at line 1 column 3"},
        {read_as<std::uint16_t>, "{}", "invalid type: map, expected u16 at line 1 column 2"},
        {read_as<std::uint32_t>, "4294967295", "ok 4294967295"},
        {read_as<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {read_as<std::uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
        {read_as<std::uint64_t>, "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {read_as<std::uint64_t>, "-9223372036854775808",
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
        {read_as<std::int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
        {read_as<std::int64_t>, "9223372036854775807", "ok 9223372036854775807"},
        {read_as<std::int64_t>, "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {read_as<std::int64_t>, "-1.0", "invalid type: floating point `-1.0`, expected i64 at line 1 column 4"},
        {read_as<std::string>, R"("a\u00e9")", "ok a\xC3\xA9"},
        {read_as<std::string>, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
        {read_as<bool>, "false", "ok 0"},
        {read_as<bool>, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {read_as<bool>, R"("true")", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, c.read(c.text)) << c.text;
}

TEST(Conversions, OptionalsVectorsAndMaps) {
    using Optional = std::optional<std::uint16_t>;
    EXPECT_EQ(Optional(), read_text<Optional>("null").value());
    EXPECT_EQ(Optional(7), read_text<Optional>("7").value());
    // Being optional excuses null alone; another wrong type gets the error of the inner type.
    EXPECT_EQ("invalid type: string \"7\", expected u16 at line 1 column 3", read_text<Optional>(R"("7")").error().text());

    using Vector = std::vector<Optional>;
    // Null is an element here and keeps its place, so three elements are read and not two.
    EXPECT_EQ((Vector{1, std::nullopt, 2}), read_text<Vector>("[1,null,2]").value());
    EXPECT_EQ("invalid type: map, expected a sequence at line 1 column 2", read_text<Vector>("{}").error().text());

    // A map is no record: the later of a repeated key wins.
    using Map = std::map<std::string, std::uint16_t>;
    EXPECT_EQ((Map{{"a", 3}, {"b", 2}}), read_text<Map>(R"({"a":1,"b":2,"a":3})").value());
    EXPECT_EQ(Map{}, read_text<Map>("{}").value());
    EXPECT_EQ("invalid type: string \"x\", expected u16 at line 1 column 14",
              read_text<Map>(R"({"a":1,"b":"x"})").error().text());
    // An empty array is not taken for an empty map, just as `{}` is not taken for an empty vector
    // above.
    EXPECT_EQ("invalid type: sequence, expected a map at line 1 column 2", read_text<Map>("[]").error().text());
}

TEST(Errors, ExpectedFormsAreListedReadably) {
    struct Case {
        std::vector<std::string_view> forms;
        std::string_view text;
    };
    // The wording changes with the count: one form stands alone, two are joined by "or", and from
    // three on a list follows "one of".
    const Case cases[] = {
        {{"A"}, "`A`"},
        {{"A", "B"}, "`A` or `B`"},
        {{"A", "B", "C"}, "one of `A`, `B`, `C`"},
        {{"A", "B", "C", "D"}, "one of `A`, `B`, `C`, `D`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, one_of(c.forms));
    // Without a position the text ends after the forms, with no "at line" part.
    EXPECT_EQ("unknown variant `x`, expected `a` or `b`", unknown_variant("x", {"a", "b"}, std::nullopt).text());
}

}  // namespace
}  // namespace tidewren::json
