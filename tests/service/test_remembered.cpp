// The devices added by address, as kept in the data directory.

#include "service/remembered.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tidewren::service {
namespace {

namespace fs = std::filesystem;

// Entries are matched in two ways: by fingerprint, so the AA entry moves to its new address, and
// by address, so a newcomer displaces whoever was listed there. The return values tell whether the
// list changed.
TEST(RememberedDevices, OneEntryPerDeviceAndPerAddress) {
    RememberedDevices list(test::make_temp_dir("tw-remembered") / remembered_file_name);
    EXPECT_TRUE(list.remember({"AA", "Laptop", "10.0.0.2", 53318}));
    EXPECT_FALSE(list.remember({"AA", "Laptop", "10.0.0.2", 53318}));  // nothing changed
    EXPECT_TRUE(list.remember({"BB", "Phone", "phone.lan", 53318}));
    // The laptop moved; another device took the phone's address.
    EXPECT_TRUE(list.remember({"AA", "Laptop", "10.0.0.9", 53319}));
    // CC arrives at phone.lan:53318, which BB held, so BB's entry goes and two devices remain, not
    // three.
    EXPECT_TRUE(list.remember({"CC", "Tablet", "phone.lan", 53318}));
    EXPECT_TRUE(list.rename("CC", "Tab"));
    EXPECT_FALSE(list.rename("CC", "Tab"));
    const std::vector<RememberedDevice> expected{{"AA", "Laptop", "10.0.0.9", 53319}, {"CC", "Tab", "phone.lan", 53318}};
    EXPECT_EQ(expected, list.all());
    EXPECT_TRUE(list.forget("AA"));
    EXPECT_FALSE(list.forget("AA"));
    EXPECT_EQ(std::vector<RememberedDevice>{expected[1]}, list.all());
    fs::remove_all(list.file().parent_path());
}

TEST(RememberedDevices, SavedWholeForTheUserOnlyAndReadBack) {
    const auto dir = test::make_temp_dir("tw-remembered");
    RememberedDevices list(dir / remembered_file_name);
    ASSERT_TRUE(list.load());  // no file yet: none remembered
    EXPECT_TRUE(list.all().empty());
    // The quotes in the alias and the percent sign in the host must survive being written as JSON
    // and parsed again.
    list.remember({"AA", "Lap \"top\"", "fe80::1%3", 53318});
    ASSERT_TRUE(list.save());
    list.remember({"BB", "Phone", "10.0.0.3", 1});
    ASSERT_TRUE(list.save());  // over the earlier file
    // Compared for equality, so a single group, other or execute bit would fail it.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(list.file()).permissions());
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));  // no temporary left

    // A second object on the same path knows only what the file holds, so the comparison below
    // covers both writing and reading.
    RememberedDevices again(dir / remembered_file_name);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(list.all(), again.all());
    fs::remove_all(dir);
}

TEST(RememberedDevices, AFileThatCannotBeReadLeavesTheListEmpty) {
    const auto dir = test::make_temp_dir("tw-remembered");
    struct Case {
        std::string text;
        Errc parse_error;
    };
    // From no JSON at all, through JSON without a device array, to entries that lack fields or
    // carry a port above 65535.
    const std::vector<Case> cases{
        {"", Errc::remembered_not_json},
        {"{\"devices\":{}}", Errc::remembered_no_list},
        {"[]", Errc::remembered_no_list},
        {"{\"devices\":[{\"fingerprint\":\"AA\"}]}", Errc::remembered_bad_device},
        {"{\"devices\":[{\"fingerprint\":\"AA\",\"alias\":\"A\",\"host\":\"h\",\"port\":70000}]}",
         Errc::remembered_bad_device},
    };
    for (const auto& [text, parse_error] : cases) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before load() opens it; truncation drops the previous case's text.
        std::ofstream(dir / remembered_file_name, std::ios::trunc) << text;
        RememberedDevices list(dir / remembered_file_name);
        const auto loaded = list.load();
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(Errc::remembered_invalid, loaded.error().code) << text;
        // A position of 0 means the message starts with this prefix, not merely contains it.
        EXPECT_EQ(0u, loaded.error().message().find("invalid " + (dir / remembered_file_name).string() + ": "))
            << loaded.error();
        const auto parsed = parse_remembered(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parse_error, parsed.error().code) << text;
        // The file's error ends with what the parser said.
        EXPECT_TRUE(loaded.error().message().ends_with(": " + parsed.error().message())) << loaded.error();
        EXPECT_TRUE(list.all().empty()) << text;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tidewren::service
