/*
 * Checks the JSON lines that carry commands, in both directions: parse_start_cmd and parse_cmd
 * turn a line into a struct or an error, and to_json turns the struct back into a line. A line may
 * be an object with named keys or an array read by position, while writing gives the object form.
 * Error texts of the start command are compared to the letter, column included; for the other
 * commands a bad line only has to yield no value. Round trips compare written text.
 */
#include "control/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewren::control {
namespace {

// Three spellings of one command must give the same fields. Object keys may come in any order, the
// unknown "x" is skipped together with the values nested in it, and the array's six texts are told
// apart by position alone.
TEST(StartCmd, ReadsTheObjectAndTheArrayForm) {
    for (const std::string line : {
             R"({"alias":"Desk","cmd":"start","deviceModel":"Linux","deviceType":"desktop","dataDir":"/d","downloadDir":"/dl","x":[1,{"y":null}]})",
             R"(["start","Desk","Linux","desktop","/d","/dl"])",
             " \t{\"cmd\":\"start\",\"alias\":\"Desk\",\"deviceModel\":\"Linux\",\"deviceType\":\"desktop\",\"dataDir\":\"/d\",\"downloadDir\":\"/dl\"}\t ",
         }) {
        auto cmd = parse_start_cmd(line);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a command.
        ASSERT_TRUE(cmd.has_value()) << line << ": " << cmd.error().text();
        EXPECT_EQ("start", cmd->cmd);
        EXPECT_EQ("Desk", cmd->alias);
        EXPECT_EQ("Linux", cmd->device_model);
        EXPECT_EQ("desktop", cmd->device_type);
        EXPECT_EQ("/d", cmd->data_dir);
        EXPECT_EQ("/dl", cmd->download_dir);
        EXPECT_FALSE(cmd->receive_progress);
    }
}

TEST(StartCmd, ReceiveProgressIsOptionalInBothForms) {
    struct Case {
        std::string line;
        bool receive_progress;
    };
    // Left without its closing brace so that a case can append a key and then close the object.
    const std::string object = R"({"cmd":"start","alias":"a","deviceModel":"m","deviceType":"t","dataDir":"d","downloadDir":"l")";
    // In the array form progress is the eighth element, behind keepFolders as the seventh. An
    // ending of false,true therefore turns it on, while true,false or a lone seventh true leaves
    // it off.
    const std::vector<Case> cases{
        {object + R"(,"receiveProgress":true})", true},
        {object + R"(,"receiveProgress":false})", false},
        {R"(["start","a","m","t","d","l",false,true])", true},
        {R"(["start","a","m","t","d","l",true,false])", false},
        {R"(["start","a","m","t","d","l",true])", false},
    };
    for (const auto& c : cases) {
        auto cmd = parse_start_cmd(c.line);
        ASSERT_TRUE(cmd.has_value()) << c.line << ": " << cmd.error().text();
        EXPECT_EQ(c.receive_progress, cmd->receive_progress) << c.line;
    }
}

// keepFolders may be left out of either form, and is then off; written only when on.
TEST(StartCmd, KeepFoldersIsAnOptionalLastField) {
    const std::string head = R"({"cmd":"start","alias":"a","deviceModel":"m","deviceType":"t","dataDir":"d","downloadDir":"l")";
    const std::vector<std::pair<std::string, bool>> cases{
        {head + "}", false},
        {head + R"(,"keepFolders":false})", false},
        {head + R"(,"keepFolders":true})", true},
        {R"(["start","a","m","t","d","l"])", false},
        {R"(["start","a","m","t","d","l",true])", true},
    };
    for (const auto& [line, keep] : cases) {
        auto cmd = parse_start_cmd(line);
        ASSERT_TRUE(cmd.has_value()) << line << ": " << cmd.error().text();
        EXPECT_EQ(keep, cmd->keep_folders) << line;
        // Whichever form came in, the object form goes out, and an explicit false is dropped like
        // an absent key: the second case comes back as head plus the brace.
        EXPECT_EQ(keep ? head + R"(,"keepFolders":true})" : head + "}", to_json(*cmd)) << line;
    }
    // The column is where the offending value ends: head is 93 characters, the comma, key and
    // colon bring it to 108, and "yes" with its quotes to 113. A change to head moves these
    // numbers. The array has ten elements, one more than the command has fields, and is refused at
    // its closing bracket.
    const std::vector<std::pair<std::string, std::string>> errors{
        {head + R"(,"keepFolders":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 113"},
        {head + R"(,"keepFolders":null})", "invalid type: null, expected a boolean at line 1 column 112"},
        {R"(["start","a","m","t","d","l",true,false,"1234",1])", "invalid length 10, expected fewer elements in array at line 1 column 49"},
    };
    for (const auto& [line, error] : errors) {
        auto cmd = parse_start_cmd(line);
        ASSERT_FALSE(cmd.has_value()) << line;
        EXPECT_EQ(error, cmd.error().text()) << line;
    }
}

// The PIN for receiving: absent, null or text; the array form's ninth element.
TEST(StartCmd, APinIsAnOptionalLastField) {
    const std::string head = R"({"cmd":"start","alias":"a","deviceModel":"m","deviceType":"t","dataDir":"d","downloadDir":"l")";
    // The PIN is text and comes back character for character: "0042" keeps its zeros and "7 7" its
    // space. An array has to spell out both flags to reach the ninth place.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {head + "}", std::nullopt},
        {head + R"(,"pin":null})", std::nullopt},
        {head + R"(,"pin":"0042"})", "0042"},
        {R"(["start","a","m","t","d","l",false,false,"7 7"])", "7 7"},
    };
    for (const auto& [line, pin] : cases) {
        auto cmd = parse_start_cmd(line);
        ASSERT_TRUE(cmd.has_value()) << line << ": " << cmd.error().text();
        EXPECT_EQ(pin, cmd->pin) << line;
        EXPECT_EQ(pin ? head + R"(,"pin":")" + *pin + R"("})" : head + "}", to_json(*cmd)) << line;
    }
    // A bare number is refused, not converted to text; 93 for head, 7 for the key and 4 for the
    // digits make column 104.
    auto number = parse_start_cmd(head + R"(,"pin":1234})");
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ("invalid type: integer `1234`, expected a string at line 1 column 104", number.error().text());
}

TEST(StartCmd, Errors) {
    struct Case {
        std::string line;
        std::string error;
    };
    // The fields other than cmd, without braces, so that a case can put its own cmd in front and
    // its own ending behind.
    const std::string rest = R"("alias":"a","deviceModel":"m","deviceType":"t","dataDir":"d","downloadDir":"l")";
    // Where an error points depends on when it can be known. A missing field shows at the closing
    // brace, column 15 for {"cmd":"start"}, and names the first one lacking. A repeated key shows
    // at the end of the second key, column 20, before its value is read. The array of two is told
    // of nine elements, although six are enough, because the optional ones are counted too.
    const std::vector<Case> cases{
        {"{}", "missing field `cmd` at line 1 column 2"},
        {R"({"cmd":"start"})", "missing field `alias` at line 1 column 15"},
        {R"({"cmd":"start","cmd":"start",)" + rest + "}", "duplicate field `cmd` at line 1 column 20"},
        {R"({"cmd":5,)" + rest + "}", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"cmd":null,)" + rest + "}", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"cmd":"start",)" + rest + "} {}", "trailing characters at line 1 column 96"},
        {R"(["start","a"])", "invalid length 2, expected struct StartCmd with 9 elements at line 1 column 13"},
        {R"({"cmd":"start",)" + rest + R"(,"receiveProgress":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 117"},
        {R"({"cmd":"start",)" + rest + R"(,"receiveProgress":null})", "invalid type: null, expected a boolean at line 1 column 116"},
        {R"(["start","a","m","t","d","l",1])", "invalid type: integer `1`, expected a boolean at line 1 column 30"},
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
    EXPECT_FALSE(status->session_id || status->fingerprint || status->paths);

    auto send = parse_cmd(R"({"cmd":"send","fingerprint":null,"paths":["a","é"]})");
    ASSERT_TRUE(send.has_value());
    EXPECT_FALSE(send->fingerprint);
    // value() throws if paths is absent, which the test framework reports as a failure. The extra
    // parentheses keep the macro from splitting its argument at the comma in the braces.
    EXPECT_EQ((std::vector<std::string>{"a", "é"}), send->paths.value());

    // An array may stop before the last of the fields: four elements are accepted here, though Cmd
    // has more, and the second one is the session id.
    auto array = parse_cmd(R"(["accept","s1",null,null])");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ("s1", array->session_id.value());
}

TEST(Cmd, LinesThatAreIgnored) {
    // One bad part spoils the whole line, not just the field concerned: a repeated key, a second
    // object behind the first, paths that are no list of texts, or a missing cmd.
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

// Each command as a front end writes it: only the fields it carries, in their fixed order,
// and the helper reads back the same command.
TEST(Cmd, WrittenWithTheFieldsItCarries) {
    struct Case {
        Cmd cmd;
        std::string json;
    };
    // Absent and empty differ: paths set to an empty list is written as [], paths left unset is
    // not written at all. The raw strings hold a backslash and an n where the struct holds a real
    // line break.
    const std::vector<Case> cases{
        {Cmd{.cmd = "status"}, R"({"cmd":"status"})"},
        {Cmd{.cmd = "accept", .session_id = "s1"}, R"({"cmd":"accept","sessionId":"s1"})"},
        {Cmd{.cmd = "forget_device", .fingerprint = "AB"}, R"({"cmd":"forget_device","fingerprint":"AB"})"},
        {Cmd{.cmd = "send", .fingerprint = "AB", .paths = std::vector<std::string>{"/a", "/é \"q\"\n"}},
         R"({"cmd":"send","fingerprint":"AB","paths":["/a","/é \"q\"\n"]})"},
        {Cmd{.cmd = "send", .fingerprint = "AB", .paths = std::vector<std::string>{}},
         R"({"cmd":"send","fingerprint":"AB","paths":[]})"},
        {Cmd{.cmd = "send", .fingerprint = "AB", .text = "line\none"},
         R"({"cmd":"send","fingerprint":"AB","text":"line\none"})"},
        {Cmd{.cmd = "send",
             .fingerprint = "AB",
             .paths = std::vector<std::string>{"/x/album/a.txt", "/b"},
             .names = std::vector<std::string>{"album/a.txt", "b"}},
         R"({"cmd":"send","fingerprint":"AB","paths":["/x/album/a.txt","/b"],"names":["album/a.txt","b"]})"},
        {Cmd{.cmd = "add_device", .host = "laptop.lan"}, R"({"cmd":"add_device","host":"laptop.lan"})"},
        {Cmd{.cmd = "add_device", .host = "fe80::1%2", .port = 53318},
         R"({"cmd":"add_device","host":"fe80::1%2","port":53318})"},
        {Cmd{.cmd = "share", .paths = std::vector<std::string>{"/a"}, .pin = "0042"},
         R"({"cmd":"share","paths":["/a"],"pin":"0042"})"},
        {Cmd{.cmd = "share_allow", .session_id = "10.0.0.9"}, R"({"cmd":"share_allow","sessionId":"10.0.0.9"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.json, to_json(c.cmd));
        const auto read = parse_cmd(c.json);
        ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().text();
        EXPECT_EQ(c.json, to_json(*read));
    }
}

TEST(StartCmd, WrittenWithEveryKeyAndReadBack) {
    const StartCmd start{.cmd = "start",
                         .alias = "Desk \"1\"",
                         .device_model = "Linux",
                         .device_type = "desktop",
                         .data_dir = "/d",
                         .download_dir = "/dl"};
    const std::string json =
        R"({"cmd":"start","alias":"Desk \"1\"","deviceModel":"Linux","deviceType":"desktop","dataDir":"/d",)"
        R"("downloadDir":"/dl"})";
    EXPECT_EQ(json, to_json(start));
    const auto read = parse_start_cmd(json);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(json, to_json(*read));

    auto asking = start;
    asking.receive_progress = true;
    const auto with_progress = to_json(asking);
    // The plain line with its closing brace cut off, the new key appended and the brace put back:
    // switching progress on must change nothing else in the text.
    EXPECT_EQ(json.substr(0, json.size() - 1) + R"(,"receiveProgress":true})", with_progress);
    const auto read_progress = parse_start_cmd(with_progress);
    ASSERT_TRUE(read_progress.has_value()) << read_progress.error().text();
    EXPECT_TRUE(read_progress->receive_progress);
}

}  // namespace
}  // namespace tidewren::control
