// parse_query: how handlers read `pin`, `token` and the other query parameters.

#include "core/http/server/query.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace tidewren::http::server {
namespace {

using Pairs = std::map<std::string, std::string>;

// U+FFFD as UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

// One query string and the complete map it must decode to.
struct QueryCase {
    const char* name;
    std::string query;
    Pairs expected;
};

// GoogleTest finds this function by argument-dependent lookup and shows the case name in place of
// the whole struct.
void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQuery, DecodesPairs) {
    // The maps are compared whole, so a surplus name fails the case just as a missing one does.
    EXPECT_EQ(GetParam().expected, parse_query(GetParam().query));
}

// Splitting comes before decoding, which is why %26 and %3D can stand inside a value. A percent
// sign without two hex digits after it is kept: in %%41 the first one stays and %41 becomes A,
// giving %A. Invalid UTF-8 is replaced after decoding. E2 82 is the valid start of a longer
// sequence, so it becomes one U+FFFD, while ED cannot be followed by A0, so ED A0 80 becomes
// three.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQuery,
    ::testing::Values(
        QueryCase{"empty", "", {}},
        QueryCase{"one_pair", "pin=1234", {{"pin", "1234"}}},
        QueryCase{"two_pairs", "sessionId=abc&fileId=f1", {{"sessionId", "abc"}, {"fileId", "f1"}}},
        QueryCase{"plus_is_space", "pin=a+b+", {{"pin", "a b "}}},
        QueryCase{"escaped_plus_is_plus", "pin=a%2Bb", {{"pin", "a+b"}}},
        QueryCase{"escaped_space", "pin=a%20b", {{"pin", "a b"}}},
        QueryCase{"hex_digits_any_case", "t=%4a%4A%c3%A9", {{"t", "JJ\xC3\xA9"}}},
        QueryCase{"name_is_decoded_too", "na%6De+x=1", {{"name x", "1"}}},
        QueryCase{"malformed_escape_kept", "pin=%zz", {{"pin", "%zz"}}},
        QueryCase{"half_escape_kept", "pin=%4g1", {{"pin", "%4g1"}}},
        QueryCase{"escape_cut_by_end", "pin=12%4", {{"pin", "12%4"}}},
        QueryCase{"lone_percent_at_end", "pin=%", {{"pin", "%"}}},
        QueryCase{"percent_before_escape", "pin=%%41", {{"pin", "%A"}}},
        QueryCase{"escape_cut_by_ampersand", "a=%4&b=%", {{"a", "%4"}, {"b", "%"}}},
        QueryCase{"empty_pieces_skipped", "&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        QueryCase{"piece_without_equals", "flag&pin=1", {{"flag", ""}, {"pin", "1"}}},
        QueryCase{"empty_value", "pin=", {{"pin", ""}}},
        QueryCase{"empty_name", "=v", {{"", "v"}}},
        QueryCase{"split_at_first_equals", "token=a=b=c", {{"token", "a=b=c"}}},
        QueryCase{"later_name_replaces", "pin=1&pin=2&pin=3", {{"pin", "3"}}},
        QueryCase{"decoded_names_collide", "p%69n=1&pin=2", {{"pin", "2"}}},
        QueryCase{"escaped_ampersand_and_equals", "t=a%26b%3Dc", {{"t", "a&b=c"}}},
        QueryCase{"lone_byte_replaced", "t=a%FFb", {{"t", "a" + fffd + "b"}}},
        QueryCase{"raw_invalid_byte_replaced", "t=a\xFF", {{"t", "a" + fffd}}},
        QueryCase{"truncated_sequence_is_one_replacement", "t=%E2%82x", {{"t", fffd + "x"}}},
        QueryCase{"surrogate_bytes_each_replaced", "t=%ED%A0%80", {{"t", fffd + fffd + fffd}}},
        QueryCase{"valid_multibyte_kept", "t=%F0%9F%A6%A6", {{"t", "\xF0\x9F\xA6\xA6"}}}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewren::http::server
