// The devices trusted to send without being asked, as kept in the data directory.

#include "service/trusted.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tidewren::service {
namespace {

namespace fs = std::filesystem;

TEST(TrustedDevices, KeptForTheUserOnlyAndReadBack) {
    const auto dir = test::make_temp_dir("tw-trusted");
    TrustedDevices list(dir / trusted_file_name);
    ASSERT_TRUE(list.load());  // no file yet: nobody trusted
    EXPECT_FALSE(list.contains("AA"));
    EXPECT_TRUE(list.trust({"AA", "Lap \"top\""}));
    EXPECT_FALSE(list.trust({"AA", "Lap \"top\""}));
    EXPECT_TRUE(list.trust({"BB", "Phone"}));
    EXPECT_TRUE(list.trust({"AA", "Laptop"}));  // renamed in place
    ASSERT_TRUE(list.save());
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(list.file()).permissions());
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));  // no temporary left

    TrustedDevices again(dir / trusted_file_name);
    ASSERT_TRUE(again.load());
    EXPECT_EQ((std::vector<TrustedDevice>{{"AA", "Laptop"}, {"BB", "Phone"}}), again.all());
    EXPECT_TRUE(again.contains("BB"));
    EXPECT_TRUE(again.untrust("BB"));
    EXPECT_FALSE(again.untrust("BB"));
    EXPECT_FALSE(again.contains("BB"));
    fs::remove_all(dir);
}

// A file that does not read trusts nobody: every offer is asked about.
TEST(TrustedDevices, AFileThatCannotBeReadTrustsNobody) {
    const auto dir = test::make_temp_dir("tw-trusted");
    for (const auto* text : {"", "[]", R"({"devices":[{"fingerprint":"AA"}]})", R"({"devices":{}})"}) {
        std::ofstream(dir / trusted_file_name, std::ios::trunc) << text;
        TrustedDevices list(dir / trusted_file_name);
        const auto loaded = list.load();
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(Errc::trusted_invalid, loaded.error().code) << text;
        EXPECT_TRUE(list.all().empty()) << text;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tidewren::service
