// What the command line shows and which peer a name means.

#include "cli/format.hpp"
#include "cli/progress.hpp"

#include <gtest/gtest.h>

namespace tidewren::cli {
namespace {

// Checks the text the command line shows and the text it reads back as a device. Peers built by
// the helper here go through match_peer, which resolves a typed name, and through device_table,
// which prints them. The other tests compare sizes, durations, progress lines, transfer summaries,
// parsed addresses and cleaned-up peer text with exact expected results.
Peer peer(std::string alias, std::string fingerprint, std::string host = "10.0.0.2") {
    Peer p;
    p.device.alias = std::move(alias);
    p.device.fingerprint = std::move(fingerprint);
    p.device.host = std::move(host);
    p.device.port = 53318;
    return p;
}

TEST(MatchPeer, AliasesFingerprintsAndPrefixes) {
    // The peers are chosen to collide: two fingerprints share the prefix ABCD, two peers share the
    // alias Twin, and the last one's alias is that same prefix in lower case.
    const std::vector<Peer> peers{peer("Laptop", "ABCDEF0123"), peer("Phone", "ABCD999999"), peer("Twin", "1111AAAA"),
                                  peer("Twin", "2222BBBB"), peer("abcd", "77777777")};
    struct Case {
        std::string name;
        PeerMatch::Kind kind;
        std::vector<std::string> fingerprints;
    };
    // "ABC" is refused for its length even though two fingerprints begin with it, while four
    // characters are enough. "abcd" is exactly one peer's alias, which settles it, but "ABCD" is
    // nobody's exact alias, so looser matches are all gathered.
    const std::vector<Case> cases{
        {"Laptop", PeerMatch::Kind::found, {"ABCDEF0123"}},
        {"laptop", PeerMatch::Kind::found, {"ABCDEF0123"}},           // an alias in another case
        {"LAPTOP", PeerMatch::Kind::found, {"ABCDEF0123"}},
        {"twin", PeerMatch::Kind::ambiguous, {"1111AAAA", "2222BBBB"}},
        {"abcdef0123", PeerMatch::Kind::found, {"ABCDEF0123"}},       // fingerprints in any case
        {"ABCDE", PeerMatch::Kind::found, {"ABCDEF0123"}},            // a unique prefix
        {"ABC", PeerMatch::Kind::none, {}},                           // too short to be a prefix
        {"ABCD9", PeerMatch::Kind::found, {"ABCD999999"}},
        {"abcd", PeerMatch::Kind::found, {"77777777"}},               // an alias wins over a prefix
        // An alias in another case and two prefixes: three peers it could mean.
        {"ABCD", PeerMatch::Kind::ambiguous, {"ABCDEF0123", "ABCD999999", "77777777"}},
        {"Twin", PeerMatch::Kind::ambiguous, {"1111AAAA", "2222BBBB"}},
        {"nobody", PeerMatch::Kind::none, {}},
    };
    for (const auto& c : cases) {
        const auto match = match_peer(peers, c.name);
        std::vector<std::string> found;
        for (const auto& p : match.peers)
            found.push_back(p.device.fingerprint);
        // The fingerprints are compared in order too, so the candidates must come in the order of
        // the peer list.
        EXPECT_EQ(c.kind, match.kind) << c.name;
        EXPECT_EQ(c.fingerprints, found) << c.name;
    }
}

TEST(Format, SizesDurationsAndTable) {
    EXPECT_EQ("0 B", format_size(0));
    EXPECT_EQ("1023 B", format_size(1023));
    EXPECT_EQ("1.0 KiB", format_size(1024));
    // 12,900,000 / 1,048,576 is about 12.30. MiB is shown with one decimal and GiB, below, with
    // two.
    EXPECT_EQ("12.3 MiB", format_size(12'900'000));
    EXPECT_EQ("4.00 GiB", format_size(4ull << 30));
    // The largest 64-bit count is just under 2^64 bytes, and 2^64 / 2^50 is 16384, so large sizes
    // stay in PiB.
    EXPECT_EQ("16384.0 PiB", format_size(UINT64_MAX));
    // No value stands for a duration that is not known.
    EXPECT_EQ("--", format_duration(std::nullopt));
    EXPECT_EQ("42s", format_duration(std::chrono::seconds(42)));
    EXPECT_EQ("1m05s", format_duration(std::chrono::seconds(65)));
    // 7380 seconds are 2 hours and 180 seconds, so 3 minutes. The smaller unit is padded to two
    // digits, and seconds are left out once there are hours.
    EXPECT_EQ("2h03m", format_duration(std::chrono::seconds(7380)));

    // The colons in an IPv6 host would run into the port, so the table has to put brackets around
    // it.
    auto phone = peer("Phone", "ABCDEF0123456789", "fe80::1%3");
    phone.device.device_model = "Pixel";
    phone.device.device_type = "mobile";
    // Columns are as wide as their longest cell, a missing model or type shows as a dash, and
    // fingerprints are cut to 12 characters.
    EXPECT_EQ("ALIAS   MODEL  TYPE    ADDRESS            FINGERPRINT\n"
              "Laptop  -      -       10.0.0.2:53318     ABCD\n"
              "Phone   Pixel  mobile  [fe80::1%3]:53318  ABCDEF012345\n",
              device_table({peer("Laptop", "ABCD"), phone}));
    EXPECT_EQ("No devices found.\n", device_table({}));

    auto laptop = peer("Laptop", "ABCD", "laptop.lan");
    laptop.remembered = true;
    // The mark counts towards the width of the alias column, and the footnote explaining it
    // appears only when a remembered device is listed.
    EXPECT_EQ("ALIAS     MODEL  TYPE  ADDRESS           FINGERPRINT\n"
              "Laptop *  -      -     laptop.lan:53318  ABCD\n"
              "* remembered: added by address, added again whenever the helper starts\n",
              device_table({laptop}));
}

// The two lists the helper answers with: a remembered device has no model or type, and
// its mark.
TEST(Format, PeersOfTheDeviceLists) {
    const std::vector<control::event::Device> devices{
        {"Phone", "Pixel", "mobile", "ABCDEF0123456789", "10.0.0.3", 53317, "https", std::nullopt}};
    // The fields come in another order here than in Device: the fingerprint is first, before the
    // alias.
    const std::vector<control::event::RememberedDevice> kept{{"CD12", "Tab", "tab.lan", 53320}};
    EXPECT_EQ("ALIAS  MODEL  TYPE    ADDRESS         FINGERPRINT\n"
              "Phone  Pixel  mobile  10.0.0.3:53317  ABCDEF012345\n",
              device_table(peers_of(devices)));
    EXPECT_EQ("ALIAS  MODEL  TYPE  ADDRESS        FINGERPRINT\n"
              "Tab *  -      -     tab.lan:53320  CD12\n"
              "* remembered: added by address, added again whenever the helper starts\n",
              device_table(peers_of(kept)));
}

TEST(DeviceAddress, HostsPortsAndBracketedIpv6) {
    struct Case {
        std::string text;
        // Empty means the text cannot be an address at all.
        std::optional<DeviceAddress> expected;
    };
    // The flag only tells whether the text can be nothing but an address. It is false for a bare
    // word, which could also be an alias.
    const auto address = [](std::string host, std::optional<std::uint16_t> port, bool only) {
        return std::optional<DeviceAddress>(DeviceAddress{std::move(host), port, only});
    };
    // Several colons without brackets are read as an IPv6 host with no port, so fd00::2 does not
    // yield port 2. A port must lie between 1 and 65535, brackets must hold an IPv6 address, and a
    // zone after % is refused on an ordinary host name.
    const std::vector<Case> cases{
        {"10.0.0.2", address("10.0.0.2", std::nullopt, true)},
        {"10.0.0.2:53320", address("10.0.0.2", 53320, true)},
        {"laptop", address("laptop", std::nullopt, false)},  // may as well be an alias
        {"laptop:53318", address("laptop", 53318, true)},
        {"laptop.lan", address("laptop.lan", std::nullopt, true)},
        {"[fe80::1%tw0]:53319", address("fe80::1%tw0", 53319, true)},
        {"[fd00::2]", address("fd00::2", std::nullopt, true)},
        {"fd00::2", address("fd00::2", std::nullopt, true)},
        {"fe80::1%3", address("fe80::1%3", std::nullopt, true)},
        {"My Laptop", std::nullopt},
        {"", std::nullopt},
        {"laptop:0", std::nullopt},
        {"laptop:65536", std::nullopt},
        {"laptop:", std::nullopt},
        {"[fd00::2", std::nullopt},
        {"[fd00::2]x", std::nullopt},
        {"[laptop]:1", std::nullopt},
        {"-rf", std::nullopt},
        {"host%3", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_device_address(c.text);
        // Both must agree on whether there is an address. Past this check, an empty result means
        // the case is done and there are no fields to compare.
        ASSERT_EQ(c.expected.has_value(), parsed.has_value()) << c.text;
        if (!parsed)
            continue;
        EXPECT_EQ(c.expected->host, parsed->host) << c.text;
        EXPECT_EQ(c.expected->port, parsed->port) << c.text;
        EXPECT_EQ(c.expected->only_address, parsed->only_address) << c.text;
    }
}

TEST(Format, ProgressLineStaysWithinItsWidth) {
    // 50 of 100 MiB are done, at 10 MiB each second, so the remaining 50 MiB take 5 seconds. The
    // file index counts from zero: 1 of 3 is shown as file 2/3.
    const auto line = progress_line(50 << 20, 100 << 20, 1, 3, 10 << 20, 100);
    EXPECT_EQ(0u, line.find("[###############               ]  50%  50.0 MiB / 100.0 MiB  10.0 MiB/s  ETA 5s  file 2/3"))
        << line;
    EXPECT_LE(progress_line(1, 2, 0, 1, 0, 30).size(), 30u);
    // A total of zero bytes counts as complete, so there is no division by zero.
    EXPECT_NE(std::string::npos, progress_line(0, 0, 0, 0, 0, 200).find("100%"));
}

TEST(Format, TransferSummary) {
    struct Case {
        std::uint64_t bytes;
        std::chrono::milliseconds elapsed;
        std::string shown;
    };
    // The rate is taken from the exact time, not the rounded one: 3,041,280 bytes in 0.037 s make
    // 78.4 MiB/s, where the displayed 0.04 s would give about 72.5. Times under a second have two
    // decimals, longer ones one.
    const std::vector<Case> cases{
        {1288490189, std::chrono::milliseconds(12300), "1.20 GiB in 12.3 s (99.9 MiB/s)"},
        {17, std::chrono::milliseconds(500), "17 B in 0.50 s (34 B/s)"},
        {3041280, std::chrono::milliseconds(37), "2.9 MiB in 0.04 s (78.4 MiB/s)"},
        // No time to divide by: no rate, rather than an endless one.
        {5 << 20, std::chrono::milliseconds(0), "5.0 MiB in 0.00 s (0 B/s)"},
        {0, std::chrono::milliseconds(2049), "0 B in 2.0 s (0 B/s)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, transfer_summary(c.bytes, c.elapsed)) << c.shown;
}

// A peer's words reach the terminal as text only: nothing in them moves the cursor,
// clears the screen, sets the title or turns what follows around.
TEST(TerminalSafe, PeersTextsShowAsTextOnly) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        std::string shown;
    };
    // Each offending character becomes one replacement, however many bytes it has, and the
    // harmless rest of an escape sequence stays as visible text: ESC is replaced but "[2J"
    // remains. Some literals are split in two because a hex escape takes in every hex digit after
    // it, so \x9B would otherwise swallow the 31.
    const std::vector<Case> cases{
        {"Laptop", "Laptop"},
        {"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7"},
        {"\x1b[2J\x1b]0;owned\x07", replacement + "[2J" + replacement + "]0;owned" + replacement},
        {"a\rb\nc\td", "a" + replacement + "b" + replacement + "c" + replacement + "d"},
        {"del\x7F", "del" + replacement},
        {"c1\xC2\x9B" "31m", "c1" + replacement + "31m"},                  // U+009B, the one-byte CSI
        {"invoice\xE2\x80\xAE" "fdp.exe", "invoice" + replacement + "fdp.exe"},  // U+202E
        {"x\xE2\x81\xA7y\xE2\x80\x8Bz\xEF\xBB\xBF", "x" + replacement + "y" + replacement + "z" + replacement},
        {"bad\xFF", "bad" + replacement},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, terminal_safe(c.text)) << c.text;
}

}  // namespace
}  // namespace tidewren::cli
