/*
 * Fixes the text protocol between the helper and its front end, in both directions. Incoming lines
 * go through parse_start_cmd, whose errors are compared word for word, or through parse_cmd, where
 * a bad line just yields no value. Outgoing events go through to_json and are compared as whole
 * strings, so key order, spacing and explicit nulls are part of what is checked.
 */
#include "helper/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewren::helper {
namespace {

TEST(StartCmd, ReadsTheObjectAndTheArrayForm) {
    // The three lines carry the same six values. The array form has no keys, so there the position
    // alone decides the field: "/d" in fifth place must become data_dir. The last line has cmd
    // first, other keys in another order, and blanks and tabs around the object.
    for (const std::string line : {
             R"({"alias":"Desk","cmd":"start","deviceModel":"Linux","deviceType":"desktop","dataDir":"/d","downloadDir":"/dl","x":[1,{"y":null}]})",
             R"(["start","Desk","Linux","desktop","/d","/dl"])",
             " \t{\"cmd\":\"start\",\"alias\":\"Desk\",\"deviceModel\":\"Linux\",\"deviceType\":\"desktop\",\"dataDir\":\"/d\",\"downloadDir\":\"/dl\"}\t ",
         }) {
        auto cmd = parse_start_cmd(line);
        // A fatal assertion, because the lines below dereference cmd, which holds nothing after a
        // failed parse.
        ASSERT_TRUE(cmd.has_value()) << line << ": " << cmd.error().text();
        EXPECT_EQ("start", cmd->cmd);
        EXPECT_EQ("Desk", cmd->alias);
        EXPECT_EQ("Linux", cmd->device_model);
        EXPECT_EQ("desktop", cmd->device_type);
        EXPECT_EQ("/d", cmd->data_dir);
        EXPECT_EQ("/dl", cmd->download_dir);
    }
}

TEST(StartCmd, Errors) {
    struct Case {
        std::string line;
        std::string error;
    };
    // The five fields other than cmd, so that a case built from it can fail only over cmd or over
    // what follows the object. Its length counts: the text is 78 characters, so the column in the
    // trailing characters case changes when this string does.
    const std::string rest = R"("alias":"a","deviceModel":"m","deviceType":"t","dataDir":"d","downloadDir":"l")";
    // Columns count from 1 and point at the character where the parser gave up. For the duplicate,
    // {"cmd":"start", takes 15 characters and the second "cmd" ends at 20. For the trailing value,
    // 15 + 78 + the closing brace + a space make 95, so the second object opens at 96. Empty input
    // has no character to point at and reports column 0.
    const std::vector<Case> cases{
        {"{}", "missing field `cmd` at line 1 column 2"},
        {R"({"cmd":"start"})", "missing field `alias` at line 1 column 15"},
        {R"({"cmd":"start","cmd":"start",)" + rest + "}", "duplicate field `cmd` at line 1 column 20"},
        {R"({"cmd":5,)" + rest + "}", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"cmd":null,)" + rest + "}", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"cmd":"start",)" + rest + "} {}", "trailing characters at line 1 column 96"},
        {R"(["start","a"])", "invalid length 2, expected struct StartCmd with 6 elements at line 1 column 13"},
        {R"("start")", "invalid type: string \"start\", expected struct StartCmd at line 1 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"hello", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto cmd = parse_start_cmd(c.line);
        ASSERT_FALSE(cmd.has_value()) << c.line;
        EXPECT_EQ(c.error, cmd.error().text()) << c.line;
    }
}

TEST(Cmd, OptionalFieldsAndUnknownKeys) {
    auto status = parse_cmd(R"({"cmd":"status","extra":{"deep":[1,2,{"x":null}]}})");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ("status", status->cmd);
    // An optional is true when it holds a value, so this one line fails if any of the three was
    // filled in. The unknown key with its nested null must be skipped without touching them.
    EXPECT_FALSE(status->session_id || status->fingerprint || status->paths);

    auto send = parse_cmd(R"({"cmd":"send","fingerprint":null,"paths":["a","é"]})");
    ASSERT_TRUE(send.has_value());
    // A field given as null reads the same as a field left out.
    EXPECT_FALSE(send->fingerprint);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. value() throws when paths is absent, which fails the test with a clear cause.
    EXPECT_EQ((std::vector<std::string>{"a", "é"}), send->paths.value());

    auto array = parse_cmd(R"(["accept","s1",null,null])");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ("s1", array->session_id.value());
}

// Covers, in order: a repeated key, a second value after the first, paths that is no array, paths
// with an element that is no string, a missing cmd, an array too short to hold cmd, and an empty
// line.
TEST(Cmd, LinesThatAreIgnored) {
    for (const std::string line : {
             R"({"cmd":"status","cmd":"status"})",
             R"({"cmd":"status"} {"cmd":"status"})",
             R"({"cmd":"send","paths":"a"})",
             R"({"cmd":"send","paths":[1]})",
             R"({"sessionId":"x"})",
             R"([])",
             "",
         })
        EXPECT_FALSE(parse_cmd(line).has_value()) << line;
}

TEST(ControlEvent, WrittenWithEveryKeyInOrder) {
    struct Case {
        ControlEvent event;
        std::string json;
    };
    // Absent optionals must be written as null, never left out. The size 18446744073709551615 is
    // the largest 64-bit unsigned value; it lies far above 2^53, where a double stops holding
    // every integer, so it comes out right only if it is never passed through floating point.
    const std::vector<Case> cases{
        {event::Started{"Desk", 53318}, R"({"type":"started","alias":"Desk","port":53318})"},
        {event::Devices{}, R"({"type":"devices","devices":[]})"},
        {event::Devices{{{"Phone", std::nullopt, "mobile", "AB", "fe80::1%2", 53317, "https", std::nullopt},
                         {"Tab", "Pad", std::nullopt, "CD", "10.0.0.2", 1, "http", "10.0.0.2"}}},
         R"({"type":"devices","devices":[)"
         R"({"alias":"Phone","deviceModel":null,"deviceType":"mobile","fingerprint":"AB","host":"fe80::1%2","port":53317,"protocol":"https","ipv4Host":null},)"
         R"({"alias":"Tab","deviceModel":"Pad","deviceType":null,"fingerprint":"CD","host":"10.0.0.2","port":1,"protocol":"http","ipv4Host":"10.0.0.2"}]})"},
        {event::ReceiveRequest{"s1", {"Ann", std::nullopt, "10.0.0.9"}, {{"f1", "a \"b\".txt", 18446744073709551615ull}}, 18446744073709551615ull},
         R"({"type":"receive_request","sessionId":"s1","sender":{"alias":"Ann","deviceModel":null,"ip":"10.0.0.9"},)"
         R"("files":[{"id":"f1","fileName":"a \"b\".txt","size":18446744073709551615}],"totalSize":18446744073709551615})"},
        {event::DeviceAdded{"laptop.lan", 53318, {"Tab", std::nullopt, "desktop", "CD", "laptop.lan", 53318, "https", std::nullopt}},
         R"({"type":"device_added","host":"laptop.lan","port":53318,"device":)"
         R"({"alias":"Tab","deviceModel":null,"deviceType":"desktop","fingerprint":"CD","host":"laptop.lan","port":53318,"protocol":"https","ipv4Host":null}})"},
        {event::DeviceAddFailed{"fe80::1%2", 1, "connection failed: Connection refused"},
         R"({"type":"device_add_failed","host":"fe80::1%2","port":1,"error":"connection failed: Connection refused"})"},
        {event::Remembered{{{"CD", "Tab", "10.0.0.2", 53320}}},
         R"({"type":"remembered","devices":[{"fingerprint":"CD","alias":"Tab","host":"10.0.0.2","port":53320}]})"},
        {event::DeviceForgotten{"CD", true}, R"({"type":"device_forgotten","fingerprint":"CD","remembered":true})"},
        {event::ReceiveRequestClosed{"s1"}, R"({"type":"receive_request_closed","sessionId":"s1"})"},
        {event::ReceiveFileDone{"s1", "ä.txt", "/dl/ä.txt", std::nullopt},
         R"({"type":"receive_file_done","sessionId":"s1","fileName":"ä.txt","path":"/dl/ä.txt","error":null})"},
        {event::ReceiveFileDone{"s1", "x", std::nullopt, "Checksum mismatch"},
         R"({"type":"receive_file_done","sessionId":"s1","fileName":"x","path":null,"error":"Checksum mismatch"})"},
        {event::ReceiveEnd{"s1", event::EndReason::cancelled, 1, 2},
         R"({"type":"receive_end","sessionId":"s1","reason":"cancelled","received":1,"failed":2})"},
        {event::SendProgress{"s2", 10, 20, 0, 3},
         R"({"type":"send_progress","sessionId":"s2","bytesDone":10,"bytesTotal":20,"filesDone":0,"filesTotal":3})"},
        {event::SendEnd{std::nullopt, event::SendStatus::error, "Device not found", 0},
         R"({"type":"send_end","sessionId":null,"status":"error","error":"Device not found","filesSent":0})"},
        {event::SendEnd{"s2", event::SendStatus::declined, std::nullopt, 0},
         R"({"type":"send_end","sessionId":"s2","status":"declined","error":null,"filesSent":0})"},
        {event::Error{"line\nbreak"}, R"({"type":"error","message":"line\nbreak"})"},
        {event::Status{true, "Desk", 53318, {"10.0.0.1", "192.168.1.2"}, std::nullopt},
         R"({"type":"status","running":true,"alias":"Desk","port":53318,"localIps":["10.0.0.1","192.168.1.2"],"multicastError":null})"},
    };
    // The strings are compared byte for byte, not parsed again, so a key that moves fails here
    // even though the JSON would mean the same.
    for (const auto& c : cases)
        EXPECT_EQ(c.json, to_json(c.event));
}

}  // namespace
}  // namespace tidewren::helper
