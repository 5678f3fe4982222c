// check_pin: the PIN that protects the start of a transfer and the per-address count of
// wrong guesses. Each case is a sequence of requests against one attempt table.

#include "core/http/server/common/pin.hpp"
#include "core/http/server/query.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tidewren::http::server::common {
namespace {

namespace ip = boost::asio::ip;

// The result of check_pin reduced to what a client sees. Both fields are compared, because a wrong
// PIN and a missing one share status 401 and differ only in the message.
struct Outcome {
    unsigned status = 0;  // 0: the check passed
    std::string message;

    friend bool operator==(const Outcome&, const Outcome&) = default;
    // GoogleTest uses this operator to print a mismatch, for example as 401 "Invalid PIN" against
    // pass.
    friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
        return o.status == 0 ? os << "pass" : os << o.status << " \"" << o.message << '"';
    }
};

// Equal to a default Outcome, which the test also uses when check_pin returns no error.
const Outcome pass{};
const Outcome invalid{401, "Invalid PIN"};
const Outcome required{401, "PIN required"};
const Outcome too_many{429, "Too many requests"};

// One request. The query is raw text without the question mark and goes through parse_query, so
// escapes and plus signs are decoded before the PIN is compared.
struct Step {
    std::string address;  // text, optionally with "%scope"
    std::string query;
    Outcome expected;
};

// One scenario: the table is filled from before, the steps run in order, and then the counts in
// after are looked up.
struct PinCase {
    const char* name;
    std::optional<std::string> pin;
    std::vector<std::pair<std::string, std::uint32_t>> before;  // entries put in first
    std::vector<Step> steps;
    // An empty optional demands that the address has no entry at all, which is not the same as an
    // entry with count 0.
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> after;  // expected counts
};

void PrintTo(const PinCase& c, std::ostream* os) {
    *os << c.name;
}

// This overload of make_address throws on text it cannot parse, so a typing error in a case shows
// up as a failed test.
ip::address address(const std::string& text) {
    return ip::make_address(text);
}

std::string nth_address(int n) {
    return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

// `count` distinct addresses, each guessing wrong once.
std::vector<Step> one_wrong_guess_each(int first, int count) {
    std::vector<Step> steps;
    for (int n = first; n < first + count; ++n)
        steps.push_back({nth_address(n), "pin=0000", invalid});
    return steps;
}

// Joins hand-written and generated steps into one sequence, keeping the order of the parts.
std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class CheckPin : public ::testing::TestWithParam<PinCase> {};

TEST_P(CheckPin, AnswersEachRequestInTurn) {
    const auto& c = GetParam();
    // A new table for each case keeps counts from leaking between cases. Within a case it is
    // shared by all steps, since what a step must answer depends on the guesses before it.
    AttemptTable table;
    // Entries are stored under attempt_key, and the final lookup uses it too. It maps fe80::1%1
    // and fe80::1%7 to the same entry, which the scope case relies on.
    for (const auto& [ip, count] : c.before)
        table.table.insert(attempt_key(address(ip)), count);

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto& step = c.steps[i];
        const auto error = check_pin(c.pin, table, parse_query(step.query), address(step.address));
        // An empty result means that the check passed, so it is turned into the pass value for the
        // comparison.
        const Outcome got = error ? Outcome{error->status_code(), error->message()} : pass;
        EXPECT_EQ(step.expected, got) << "step " << i << ": " << step.address << " ?" << step.query;
    }
    for (const auto& [ip, count] : c.after) {
        const auto* entry = table.table.find(attempt_key(address(ip)));
        EXPECT_EQ(count, entry ? std::optional<std::uint32_t>(*entry) : std::nullopt) << ip;
    }
}

// Both addresses lie outside the 10.0.x.x block of nth_address, so generated guesses cannot alter
// their counts.
const std::string a = "192.168.1.20";
const std::string b = "192.168.1.21";

INSTANTIATE_TEST_SUITE_P(
    Sequences, CheckPin,
    ::testing::Values(
        PinCase{"no_pin_passes_and_leaves_the_table_alone",
                std::nullopt,
                {{a, 7}},
                {{a, "", pass}, {a, "pin=1234", pass}, {b, "pin=", pass}},
                {{a, 7}, {b, std::nullopt}}},
        PinCase{"wrong_wrong_right_clears_the_entry",
                "1234",
                {},
                {{a, "pin=1", invalid}, {a, "pin=2", invalid}, {a, "pin=1234", pass}},
                {{a, std::nullopt}}},
        PinCase{"three_wrong_then_refused_even_when_right",
                "1234",
                {},
                {{a, "pin=1", invalid},
                 {a, "pin=2", invalid},
                 {a, "pin=3", invalid},
                 {a, "pin=1234", too_many},
                 {a, "", too_many}},
                {{a, 3}}},
        PinCase{"counts_are_per_address",
                "1234",
                {},
                {{a, "pin=1", invalid}, {a, "pin=2", invalid}, {a, "pin=3", invalid}, {b, "pin=1234", pass}},
                {{a, 3}, {b, std::nullopt}}},
        PinCase{"missing_pin_does_not_count",
                "1234",
                {},
                {{a, "pin=1", invalid}, {a, "pin=2", invalid}, {a, "other=1", required}, {a, "", required},
                 {a, "pin=1234", pass}},
                {{a, std::nullopt}}},
        PinCase{"empty_pin_is_wrong",
                "1234",
                {},
                {{a, "pin=", invalid}},
                {{a, 1}}},
        PinCase{"plus_compares_as_space",
                "12 34",
                {},
                {{a, "pin=12%2B34", invalid}, {a, "pin=12+34", pass}},
                {{a, std::nullopt}}},
        PinCase{"escaped_plus_compares_as_plus",
                "12+34",
                {},
                {{a, "pin=12+34", invalid}, {a, "pin=12%2B34", pass}},
                {{a, std::nullopt}}},
        PinCase{"ipv6_scopes_share_one_entry",
                "1234",
                {},
                {{"fe80::1%1", "pin=1", invalid},
                 {"fe80::1%2", "pin=2", invalid},
                 {"fe80::1", "pin=3", invalid},
                 {"fe80::1%1", "pin=1234", too_many}},
                {{"fe80::1%7", 3}}},
        PinCase{"the_201st_address_evicts_the_first",
                "1234",
                {},
                one_wrong_guess_each(0, 201),
                {{nth_address(0), std::nullopt}, {nth_address(1), 1}, {nth_address(200), 1}}},
        PinCase{"a_refused_request_refreshes_the_entry",
                "1234",
                {},
                concat({{{a, "pin=1", invalid}, {a, "pin=2", invalid}, {a, "pin=3", invalid}},
                        one_wrong_guess_each(0, 199),
                        {{a, "pin=1234", too_many}},
                        one_wrong_guess_each(199, 1)}),
                {{a, 3}, {nth_address(0), std::nullopt}, {nth_address(1), 1}}}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewren::http::server::common
