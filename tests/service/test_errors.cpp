// The service's error codes: the texts the front end sees in its events, and which code a
// host that cannot be used gives.
#include "service/errors.hpp"

#include "service/add_device.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewren::service {
namespace {

// Each row builds an error by hand and gives the exact text that message() must return for it. A
// detail is absent, joined to a fixed phrase (nosuch0 ends up inside the quotes of the
// no_interface text), or the whole text, as with 403;None. The table is written out by hand, so a
// new code is checked only once it has a row here.
TEST(ServiceErrorText, EveryCodeWithAndWithoutDetail) {
    struct Case {
        Errc code;
        std::string detail;
        std::string text;
    };
    // The details are plain sample strings: no file is opened and no interface looked up, so the
    // rows hold on a machine whatever its disk or network has.
    const std::vector<Case> cases{
        {Errc::transfer_in_progress, "", "another transfer is in progress"},
        {Errc::path_has_nul, "", "path contains a NUL character"},
        {Errc::device_gone, "", "device is no longer visible"},
        {Errc::no_valid_files, "", "no valid files to send"},
        {Errc::port_zero, "", "port 0 is no port a device listens on"},
        {Errc::host_empty, "", "host is empty"},
        {Errc::host_has_nul, "", "host contains a NUL character"},
        {Errc::not_an_address, "host%1", "not an address: host%1"},
        {Errc::ipv4_zone, "10.0.0.1%eth0", "an IPv4 address has no zone: 10.0.0.1%eth0"},
        {Errc::empty_zone, "fe80::1%", "empty zone: fe80::1%"},
        {Errc::no_interface, "nosuch0", "no network interface \"nosuch0\""},
        {Errc::client_setup_failed, "invalid certificate PEM: no start line",
         "client setup failed: invalid certificate PEM: no start line"},
        {Errc::not_registered, "403;None", "403;None"},
        {Errc::fingerprint_mismatch, "the device's certificate has AA, its register answer names BB",
         "fingerprint mismatch: the device's certificate has AA, its register answer names BB"},
        {Errc::own_device, "", "that is this device"},
        {Errc::no_reachable_address, "", "device has no reachable address"},
        {Errc::remembered_unreadable, "/d/devices.json: Permission denied",
         "could not read /d/devices.json: Permission denied"},
        {Errc::remembered_invalid, "/d/devices.json: trailing characters",
         "invalid /d/devices.json: trailing characters"},
        {Errc::remembered_unsaved, "/d/devices.json: No space left on device",
         "could not save /d/devices.json: No space left on device"},
        {Errc::directory_sync_failed, "/home/u/Downloads: Input/output error",
         "Failed to sync /home/u/Downloads: Input/output error"},
        {Errc::no_free_port, "53318-53327: Address already in use",
         "no free port in 53318-53327: Address already in use"},
        {Errc::remembered_not_json, "unexpected end at line 1 column 1", "unexpected end at line 1 column 1"},
        {Errc::remembered_no_list, "", "expected an object with a \"devices\" array"},
        {Errc::remembered_bad_device, "missing field `alias`", "missing field `alias`"},
        {Errc::upload_aborted, "", "upload aborted"},
        // The command line waits and retries on this text's end: it stays word for word.
        {Errc::data_dir_in_use, "/home/u/.local/share/tidewren",
         "/home/u/.local/share/tidewren is in use by another tidewren-helper"},
        {Errc::inbox_refused, "/home/u/Downloads/.tidewren-inbox: it is a symbolic link",
         "Refusing the staging directory /home/u/Downloads/.tidewren-inbox: it is a symbolic link"},
    };
    for (const auto& c : cases) {
        const util::Error error(c.code, c.detail);
        // The number printed on a failure tells which row it was, and the remaining rows still
        // run.
        EXPECT_EQ(c.text, error.message()) << static_cast<int>(c.code);
        // name() gives a C string, so the characters have to be compared, not the pointers.
        EXPECT_STREQ("tidewren.service", error.code.category().name());
    }
}

// Runs device_host on hosts it keeps and hosts it refuses. Brackets are dropped from what is kept:
// [fe80::1%1] becomes fe80::1%1.
TEST(DeviceHost, KeptFormOrWhyNot) {
    struct Case {
        std::string host;
        std::string kept;  // empty: refused
        // The defaults let a row for an accepted host stop after two strings; the loop moves on
        // before it would compare them.
        Errc error = {};
        std::string text = {};
    };
    // The host with a NUL needs its length of 3 given, or the string would end at "a" and be an
    // ordinary name. The last row relies on the machine having no interface called no-such-if0.
    const std::vector<Case> cases{
        {"10.0.0.2", "10.0.0.2"},
        {"[fe80::1%1]", "fe80::1%1"},
        {"laptop.lan", "laptop.lan"},
        {"", "", Errc::host_empty, "host is empty"},
        {std::string("a\0b", 3), "", Errc::host_has_nul, "host contains a NUL character"},
        {"laptop%1", "", Errc::not_an_address, "not an address: laptop%1"},
        {"10.0.0.2%1", "", Errc::ipv4_zone, "an IPv4 address has no zone: 10.0.0.2%1"},
        {"fe80::1%", "", Errc::empty_zone, "empty zone: fe80::1%"},
        {"fe80::1%no-such-if0", "", Errc::no_interface, "no network interface \"no-such-if0\""},
    };
    for (const auto& c : cases) {
        const auto host = device_host(c.host);
        if (!c.kept.empty()) {
            // This has to end the test on failure, because the next line reads the value. The
            // error is read for the message only when there is one.
            ASSERT_TRUE(host) << c.host << ": " << host.error();
            EXPECT_EQ(c.kept, *host);
            continue;
        }
        ASSERT_FALSE(host) << c.host << " gave " << *host;
        // Code and text are compared separately, as the text also shows that the refused host or
        // interface name was passed on as the detail.
        EXPECT_EQ(c.error, host.error().code) << c.host;
        EXPECT_EQ(c.text, host.error().message()) << c.host;
    }
}

}  // namespace
}  // namespace tidewren::service
