// File names offered by peers, made safe before a received file is named on disk.

#include "core/util/filename.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewren::util {
namespace {

// `times` counts copies of `unit`, not bytes, so repeating the two-byte e_acute 150 times gives
// 300 bytes. Zero copies give an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// Three bytes long, so replacing one bad byte makes a name grow by two. In the table below, 254
// letters and one \xFF become 257 bytes. A plain cut at 255 would leave a single byte of this
// character, so the whole character has to go and 254 bytes remain.
const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD, what an ill-formed sequence becomes
// The even width matters against an odd limit: 127 copies fill 254 of 255 bytes, and a 128th would
// end at byte 256.
const std::string e_acute = "\xC3\xA9";   // U+00E9, two bytes

struct Case {
    // Holds raw bytes, which need not be valid UTF-8 and may include NUL. The NUL row passes an
    // explicit length of 3, because building from the bare literal would stop after "a".
    std::string input;
    std::string expected;
    // Shown only when the row fails, to tell apart rows whose bytes look alike in the output.
    const char* why;
};

// Runs with the default settings, where the rows expect "_" as replacement, an empty fallback and
// a limit of 255 bytes. Several rows pin the order of steps: "nul." must lose its dot before the
// reserved check, giving "nul_" and not "_", and a cut that exposes a trailing space must still be
// followed by trimming.
TEST(SanitizeFileName, TurnsAnyTextIntoAPortableName) {
    // Literals such as "\x1F" "b" are split on purpose: a hex escape takes every hex digit that
    // follows, so an unsplit "b" would become part of the escape.
    const std::vector<Case> cases{
        {"report.pdf", "report.pdf", "an ordinary name is unchanged"},
        {"a:b?.txt", "a_b_.txt", "forbidden characters"},
        {"<>:\"/\\|?*", "_________", "each of the nine forbidden printable characters"},
        {"../etc/passwd", ".._etc_passwd", "a path cannot climb out of the download directory"},
        {"a\tb", "a_b", "tab"},
        {std::string("a\0b", 3), "a_b", "NUL"},
        {"a\x1F" "b", "a_b", "last C0 control"},
        {"a\x7F", "a_", "DEL"},
        {"\xC2\x85", "_", "C1 control U+0085 is one character of two bytes"},
        {"a\xC2\x9F" "b", "a_b", "last C1 control U+009F"},
        {"a\xC2\xA0" "b", "a\xC2\xA0" "b", "U+00A0 right after the C1 range is kept"},
        {"notes. ", "notes_", "trailing dot and space"},
        {"...", "_", "only dots"},
        {".", "_", "single dot"},
        {"..", "_", "two dots"},
        {" . ", "_", "only dots and spaces"},
        {".hidden", ".hidden", "a leading dot is kept"},
        {"AUX", "_", "reserved name, upper case"},
        {"aux.c", "_.c", "reserved stem with extension"},
        {"CON.txt", "_.txt", "reserved stem, upper case"},
        {"Com3.tar.gz", "_.tar.gz", "only the text before the first dot is the stem"},
        {"LpT9", "_", "lpt9, mixed case"},
        {"nul.", "nul_", "trailing dots go first, so the stem is no longer reserved"},
        {"auxiliary.c", "auxiliary.c", "longer than a reserved name"},
        {"console.log", "console.log", "reserved name as a prefix"},
        {"com10", "com10", "com10 is not reserved"},
        {"com0", "com0", "com0 is not reserved"},
        {"x.con", "x.con", "a reserved word after the first dot"},
        {repeat(e_acute, 150), repeat(e_acute, 127), "300 bytes cut to 254 without splitting a character"},
        {repeat("a", 253) + "\xE2\x82\xAC" + "b", repeat("a", 253), "a three-byte character across the limit"},
        {repeat("a", 254) + ".", repeat("a", 254) + "_", "255 bytes ending in a dot stay 255 bytes"},
        {repeat("a", 254) + " bbb", repeat("a", 254) + "_", "a cut that leaves a trailing space"},
        {repeat("a", 254) + "\xFF", repeat("a", 254), "U+FFFD for an ill-formed byte is not split by the cut"},
        {"", "", "empty name and empty fallback"},
        {"Ünïcödé файл 文件.txt", "Ünïcödé файл 文件.txt", "non-ASCII letters and inner spaces"},
        {"\xF0\x9F\x98\x80 party.png", "\xF0\x9F\x98\x80 party.png", "emoji"},
        {"a\xFF" "b", "a" + fffd + "b", "a byte that never starts a character"},
        {"\xE2\x82" "x", fffd + "x", "a truncated sequence is one character"},
        {"ab\xF0\x9F\x98", "ab" + fffd, "a sequence cut short by the end of the name"},
        {"\xC0\xAF", fffd + fffd, "an overlong form: each byte is ill-formed"},
        {"\xED\xA0\x80", fffd + fffd + fffd, "an encoded surrogate"},
        {"\x80.txt", fffd + ".txt", "a lone continuation byte"},
        // Characters that make a name show as another ("invoiceexe.pdf" below).
        {"invoice\u202E" "fdp.exe", "invoice_fdp.exe", "right-to-left override U+202E"},
        {"a\u202A" "b\u202B" "c\u202C" "d\u202D" "e", "a_b_c_d_e", "embeddings, pop and left-to-right override"},
        {"\u2066" "a\u2067" "b\u2068" "c\u2069", "_a_b_c_", "isolates U+2066..U+2069"},
        {"a\u200E" "b\u200F" "c\u061C" "d", "a_b_c_d", "marks U+200E, U+200F and the Arabic letter mark"},
        {"a\u200B" "b\u200C" "c\u200D" "d", "a_b_c_d", "zero-width space, non-joiner and joiner"},
        {"\uFEFF" "a\u2060" "b", "_a_b", "byte order mark and word joiner"},
        {"a\u2069 .exe.", "a_ .exe_", "an isolate counts as text before the trailing run"},
        {"a\u200A" "b\u2010" "c\u202F" "d\u2065" "e\u061B" "f\uFEFE", "a\u200A" "b\u2010" "c\u202F" "d\u2065" "e\u061B" "f\uFEFE",
         "the neighbours of each range are kept"},
        {repeat("a", 254) + "\u202E", repeat("a", 254) + "_", "replaced before the cut, so it never splits"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, sanitize_file_name(c.input)) << c.why;
}

struct SettingsCase {
    // Filled by position in the rows: replacement, fallback, then the limit in bytes.
    SanitizeSettings settings;
    std::string input;
    std::string expected;
    const char* why;
};

TEST(SanitizeFileName, FollowsItsSettings) {
    // With an empty replacement, offending text is deleted, so a name can shrink to nothing and
    // reach the fallback. With "_" the input ".." would end as "_" and never get there.
    const SanitizeSettings no_replacement{"", "unnamed", 255};
    // In the "__" row, the 12 bytes are cut to "abcdefghi " (10), trimming turns the space into
    // two underscores (11), and the second cut leaves "abcdefghi_" (10).
    const std::vector<SettingsCase> cases{
        {no_replacement, "", "unnamed", "empty name gives the fallback"},
        {no_replacement, "..", "unnamed", "nothing left after trimming gives the fallback"},
        {no_replacement, "a?b", "ab", "forbidden characters removed"},
        {no_replacement, "con.txt", ".txt", "reserved stem removed"},
        {{"-", "", 255}, "a/b.", "a-b-", "another replacement"},
        {{"__", "", 10}, "abcdefghi jk", "abcdefghi_", "trimming after the cut grows the name, so it is cut again"},
        {{"_", "", 5}, "a" + repeat(e_acute, 2), "a" + repeat(e_acute, 2), "exactly the limit"},
        {{"_", "", 5}, "a" + repeat(e_acute, 3), "a" + repeat(e_acute, 2), "cut on a character boundary"},
        {{"_", "", 5}, "aa" + repeat(e_acute, 2), "aa" + e_acute, "cut before a character that does not fit"},
        {{"", "abcdefgh", 4}, "", "abcd", "the fallback is cut too"},
        {{"", repeat(e_acute, 3), 5}, "...", repeat(e_acute, 2), "the fallback is cut on a character boundary"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, sanitize_file_name(c.input, c.settings)) << c.why;
}

// Calls the trimming step directly, with no length limit or fallback involved. The whole run
// yields one replacement, so the five characters after "a" in "a. . ." become a single "_".
// Without a trailing run nothing is appended, and an empty name stays empty.
TEST(TrimTrailing, ReplacesATrailingRunOfDotsAndSpacesOnce) {
    struct TrimCase {
        std::string input;
        std::string replacement;
        std::string expected;
    };
    const std::vector<TrimCase> cases{
        {"", "_", ""},
        {"name", "_", "name"},
        {"a.b", "_", "a.b"},
        {"a. . .", "_", "a_"},
        {" a ", "_", " a_"},
        {". .", "_", "_"},
        {"a..", "~~", "a~~"},
        {"a..", "", "a"},
    };
    for (const auto& c : cases) {
        // trim_trailing edits its argument in place, so it works on a copy; the row is const and
        // its input is still needed for the failure message.
        std::string name = c.input;
        trim_trailing(name, c.replacement);
        // The quotes make trailing spaces in the input visible.
        EXPECT_EQ(c.expected, name) << "input \"" << c.input << "\"";
    }
}

}  // namespace
}  // namespace tidewren::util
