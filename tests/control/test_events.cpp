/*
 * Checks the JSON lines that tell a front end what happened, as to_json writes them and
 * parse_event reads them. One table of events with their exact text serves two tests: the first
 * writes each event and compares, the second reads each text and writes the result again. A third
 * test covers lines that differ from what to_json writes, such as reordered keys, absent values
 * and malformed input. The tests keep three outcomes of parse_event apart: an event, success
 * without an event for an unknown type, and an error.
 */
#include "control/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewren::control {
namespace {

// Pairs an event with the line it must become. Only the writing test ties the two together field
// by field; the reading test compares the kind of event and then json with its own rewritten form.
struct Written {
    ControlEvent event;
    std::string json;
};

// One or more of every event, as the helper writes it.
const std::vector<Written>& written_events() {
    // The events are filled by position, so a field added in the middle of a struct shifts the
    // values after it. An absent optional value is written as null, unlike in commands, where the
    // key is left out. 18446744073709551615 is the largest 64-bit unsigned value and has to come
    // through digit for digit, which a detour through a double would spoil. A line break inside a
    // text is written as an escape, so the event stays on one line.
    static const std::vector<Written> cases{
        {event::Started{"Desk", 53318}, R"({"type":"started","alias":"Desk","port":53318})"},
        {event::Devices{}, R"({"type":"devices","devices":[]})"},
        {event::Devices{{{"Phone", std::nullopt, "mobile", "AB", "fe80::1%2", 53317, "https", std::nullopt},
                         {"Tab", "Pad", std::nullopt, "CD", "10.0.0.2", 1, "http", "10.0.0.2"}}},
         R"({"type":"devices","devices":[)"
         R"({"alias":"Phone","deviceModel":null,"deviceType":"mobile","fingerprint":"AB","host":"fe80::1%2","port":53317,"protocol":"https","ipv4Host":null},)"
         R"({"alias":"Tab","deviceModel":"Pad","deviceType":null,"fingerprint":"CD","host":"10.0.0.2","port":1,"protocol":"http","ipv4Host":"10.0.0.2"}]})"},
        {event::ReceiveRequest{"s1", {"Ann", std::nullopt, "10.0.0.9", std::nullopt, false}, {{"f1", "a \"b\".txt", 18446744073709551615ull, std::nullopt}}, 18446744073709551615ull},
         R"({"type":"receive_request","sessionId":"s1","sender":{"alias":"Ann","deviceModel":null,"ip":"10.0.0.9","fingerprint":null,"trusted":false},)"
         R"("files":[{"id":"f1","fileName":"a \"b\".txt","size":18446744073709551615,"preview":null}],"totalSize":18446744073709551615})"},
        {event::ReceiveRequest{"s1", {"Ann", "Pad", "10.0.0.9", "AB", true}, {{"0", "text.txt", 2, "hi"}}, 2},
         R"({"type":"receive_request","sessionId":"s1","sender":{"alias":"Ann","deviceModel":"Pad","ip":"10.0.0.9","fingerprint":"AB","trusted":true},)"
         R"("files":[{"id":"0","fileName":"text.txt","size":2,"preview":"hi"}],"totalSize":2})"},
        {event::Trusted{{{"AB", "Ann"}}}, R"({"type":"trusted","devices":[{"fingerprint":"AB","alias":"Ann"}]})"},
        {event::DeviceTrusted{"AB", "Ann"}, R"({"type":"device_trusted","fingerprint":"AB","alias":"Ann"})"},
        {event::DeviceTrustFailed{"AB", "no device with this fingerprint is visible"},
         R"({"type":"device_trust_failed","fingerprint":"AB","error":"no device with this fingerprint is visible"})"},
        {event::DeviceUntrusted{"AB", false}, R"({"type":"device_untrusted","fingerprint":"AB","trusted":false})"},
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
        {event::ReceiveProgress{"s1", "f1", "ä.bin", 4096, 18446744073709551615ull, 1, 4294967295u},
         R"({"type":"receive_progress","sessionId":"s1","fileId":"f1","fileName":"ä.bin","bytesDone":4096,)"
         R"("bytesTotal":18446744073709551615,"filesDone":1,"filesTotal":4294967295})"},
        {event::SendProgress{"s2", 10, 20, 0, 3},
         R"({"type":"send_progress","sessionId":"s2","bytesDone":10,"bytesTotal":20,"filesDone":0,"filesTotal":3})"},
        {event::SendEnd{std::nullopt, event::SendStatus::error, "Device not found", 0},
         R"({"type":"send_end","sessionId":null,"status":"error","error":"Device not found","filesSent":0})"},
        {event::SendEnd{"s2", event::SendStatus::declined, std::nullopt, 0},
         R"({"type":"send_end","sessionId":"s2","status":"declined","error":null,"filesSent":0})"},
        {event::Error{"line\nbreak"}, R"({"type":"error","message":"line\nbreak"})"},
        {event::Status{true, "Desk", 53318, {"10.0.0.1", "192.168.1.2"}, std::nullopt, "3F2A"},
         R"({"type":"status","running":true,"alias":"Desk","port":53318,"localIps":["10.0.0.1","192.168.1.2"],"multicastError":null,"fingerprint":"3F2A"})"},
        {event::ShareStarted{{{"0", "a.txt", 3}, {"2", "b", 0}}, "123456", 53319},
         R"({"type":"share_started","files":[{"id":"0","fileName":"a.txt","size":3},{"id":"2","fileName":"b","size":0}],)"
         R"("pin":"123456","port":53319})"},
        {event::ShareStarted{{{"0", "a.txt", 3}}, std::nullopt, 53318},
         R"({"type":"share_started","files":[{"id":"0","fileName":"a.txt","size":3}],"pin":null,"port":53318})"},
        {event::ShareFailed{"no valid files to share"}, R"({"type":"share_failed","error":"no valid files to share"})"},
        {event::ShareRequest{"fe80::2%3", "fe80::2%3", std::nullopt},
         R"({"type":"share_request","sessionId":"fe80::2%3","ip":"fe80::2%3","userAgent":null})"},
        {event::ShareProgress{"10.0.0.9", "0", "a.txt", 1, 3},
         R"({"type":"share_progress","sessionId":"10.0.0.9","fileId":"0","fileName":"a.txt","bytesDone":1,"bytesTotal":3})"},
        {event::ShareDownloadDone{"10.0.0.9", "0", "a.txt", 1, 3, false},
         R"({"type":"share_download_done","sessionId":"10.0.0.9","fileId":"0","fileName":"a.txt","bytesDone":1,)"
         R"("bytesTotal":3,"completed":false})"},
        {event::ShareEnded{}, R"({"type":"share_ended"})"},
    };
    // The table is static, so the reference stays valid after the return and both tests share one
    // set of rows.
    return cases;
}

// Comparing whole lines also pins the order of the keys and the explicit nulls, which a comparison
// of parsed values would miss.
TEST(ControlEvent, WrittenWithEveryKeyInOrder) {
    for (const auto& c : written_events())
        EXPECT_EQ(c.json, to_json(c.event));
}

// What a front end reads is what was written: the same event, written again the same.
TEST(ControlEvent, ReadBackAsWritten) {
    for (const auto& c : written_events()) {
        const auto read = parse_event(c.json);
        // The result is nested: the outer layer says whether the line could be read, the inner one
        // whether its type is known. A row of the table must pass both before the event inside can
        // be reached.
        ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().text();
        ASSERT_TRUE(read->has_value()) << c.json;
        // The index tells which alternative the event holds, so one read back as the wrong kind is
        // reported as such and not just as a difference in text.
        EXPECT_EQ(c.event.index(), (*read)->index()) << c.json;
        EXPECT_EQ(event_type(c.event), event_type(**read)) << c.json;
        // Writing the event again stands in for comparing its fields one by one: a value dropped
        // or altered in reading gives a different line.
        EXPECT_EQ(c.json, to_json(**read));
    }
}

// In the first line the type comes after the fields it governs, so the reader can't count on
// knowing the kind of event before it meets them.
TEST(ControlEvent, LinesAFrontEndReads) {
    struct Case {
        std::string line;
        /// The event read, written again; "" for an event of an unknown type.
        std::string event;
        /// The error, when the line is no event.
        std::string error;
    };
    // A number out of range is refused, not cut down: 70000 does not fit in 16 bits, whose largest
    // value is 65535. "not json" fails at column 2, because the n could begin null and the o rules
    // that out. Events have no array form, so even a well-filled array is an error. In
    // device_added the missing fingerprint is reported at column 65, the brace that closes the
    // inner device; the absent deviceModel draws no error, being optional.
    const std::vector<Case> cases{
        // Keys in any order, unknown keys skipped, white space around.
        {R"( {"port":53318,"extra":[1,{"x":null}],"alias":"Desk","type":"started"} )",
         R"({"type":"started","alias":"Desk","port":53318})", ""},
        // An absent optional value reads as null.
        {R"({"type":"send_end","status":"sent","filesSent":2})",
         R"({"type":"send_end","sessionId":null,"status":"sent","error":null,"filesSent":2})", ""},
        {R"({"type":"receive_file_done","sessionId":"s1","fileName":"a","path":"/dl/a"})",
         R"({"type":"receive_file_done","sessionId":"s1","fileName":"a","path":"/dl/a","error":null})", ""},
        // An earlier helper's offer: no fingerprint, trust or preview.
        {R"({"type":"receive_request","sessionId":"s","sender":{"alias":"A","deviceModel":null,"ip":"1"},)"
         R"("files":[{"id":"0","fileName":"a","size":1}],"totalSize":1})",
         R"({"type":"receive_request","sessionId":"s","sender":{"alias":"A","deviceModel":null,"ip":"1","fingerprint":null,"trusted":false},)"
         R"("files":[{"id":"0","fileName":"a","size":1,"preview":null}],"totalSize":1})", ""},
        // A later helper's event: passed over, no error.
        {R"({"type":"battery_low","percent":3})", "", ""},
        {"not json", "", "expected ident at line 1 column 2"},
        {"", "", "EOF while parsing a value at line 1 column 0"},
        {R"(["started","Desk",53318])", "", "invalid type: sequence, expected struct event at line 1 column 24"},
        {R"({"alias":"Desk","port":1})", "", "missing field `type` at line 1 column 25"},
        {R"({"type":"started","type":"started","alias":"Desk","port":1})", "",
         "duplicate field `type` at line 1 column 24"},
        {R"({"type":7})", "", "invalid type: integer `7`, expected a string at line 1 column 9"},
        {R"({"type":"started","alias":"Desk"})", "", "missing field `port` at line 1 column 33"},
        {R"({"type":"started","alias":"Desk","port":70000})", "",
         "invalid value: integer `70000`, expected u16 at line 1 column 45"},
        {R"({"type":"receive_end","sessionId":"s","reason":"done","received":0,"failed":0})", "",
         "unknown variant `done`, expected `finished` or `cancelled` at line 1 column 53"},
        {R"({"type":"device_added","host":"h","port":1,"device":{"alias":"A"}})", "",
         "missing field `fingerprint` at line 1 column 65"},
    };
    for (const auto& c : cases) {
        const auto read = parse_event(c.line);
        // The error text decides which way a case goes: if it is filled in, the line must fail and
        // the event text is not looked at. A case with both empty, like battery_low, must read
        // without an error and yield no event.
        if (!c.error.empty()) {
            ASSERT_FALSE(read.has_value()) << c.line;
            EXPECT_EQ(c.error, read.error().text()) << c.line;
            continue;
        }
        ASSERT_TRUE(read.has_value()) << c.line << ": " << read.error().text();
        // An unknown type leaves the inner optional empty, so it is tested before it is
        // dereferenced and stands as "" in the comparison.
        EXPECT_EQ(c.event, *read ? to_json(**read) : std::string()) << c.line;
    }
}

}  // namespace
}  // namespace tidewren::control
