/*
 * Checks parse_control_port against a table: each row pairs an argument list with the port that
 * must come back, or with nullopt where the list must be refused. One loop runs the rows, so a new
 * rule needs only a new row.
 */
#include "helper/args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tidewren::helper {
namespace {

struct ArgsCase {
    std::vector<std::string_view> args;
    // An expected 0 and an expected nullopt are different outcomes: "0" is a port that parses,
    // while nullopt means that no port was obtained.
    std::optional<std::uint16_t> port;
};

TEST(ParseControlPort, Table) {
    const std::vector<ArgsCase> cases{
        {{"helper", "--control-port", "8080"}, 8080},
        {{"helper", "--control-port", "+8080"}, 8080},
        {{"helper", "--control-port", "0"}, 0},
        {{"helper", "--control-port", "65535"}, 65535},
        {{"helper", "--control-port", "0008080"}, 8080},
        {{"helper", "--control-port", "8080", "--control-port", "9090"}, 8080},  // first one decides
        {{"helper", "extra", "--control-port", "7", "more"}, 7},                   // others ignored
        {{"helper", "--control-port", "65536"}, std::nullopt},
        {{"helper", "--control-port", "99999999999999999999"}, std::nullopt},
        {{"helper", "--control-port", "-1"}, std::nullopt},
        {{"helper", "--control-port", "8080x"}, std::nullopt},
        {{"helper", "--control-port", ""}, std::nullopt},
        {{"helper", "--control-port", "+"}, std::nullopt},
        {{"helper", "--control-port", " 8080"}, std::nullopt},
        {{"helper", "--control-port", "++8080"}, std::nullopt},
        {{"helper", "--control-port=8080"}, std::nullopt},
        {{"helper", "--control-port"}, std::nullopt},
        {{"helper"}, std::nullopt},
        {{"helper", "--control-port", "bad", "--control-port", "8080"}, std::nullopt},  // scan stops at the first
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto a : c.args)
            joined += std::string(a) + " ";
        // The joined arguments name the failing row. Each is followed by a space, so an empty
        // argument shows up as two spaces in a row.
        EXPECT_EQ(c.port, parse_control_port(c.args)) << joined;
    }
}

}  // namespace
}  // namespace tidewren::helper
