#pragma once
// File names arrive from peers and cannot be relied on. Before a received file is given a
// name on disk, the service takes the last component of the offered name and passes it
// through sanitize_file_name, which turns any text into a name valid on every common file
// system.

#include <cstddef>
#include <string>
#include <string_view>

namespace tidewren::util {

/// How sanitize_file_name rewrites a name. The defaults are the settings the service uses.
struct SanitizeSettings {
    /// Stands in for each forbidden character, for a trailing run of dots and spaces, and
    /// for a reserved stem.
    std::string replacement = "_";
    /// The result when nothing usable is left (an empty name, "." or "..").
    std::string fallback;
    /// The longest result, in bytes of UTF-8.
    std::size_t max_length = 255;
};

/// Turns `name` (UTF-8 text) into a name valid on every common file system, and one that
/// shows as what it is: forbidden characters (the controls U+0000..U+001F and
/// U+007F..U+009F, `"<>:/\|?*`, the bidirectional controls U+061C, U+200E, U+200F,
/// U+202A..U+202E and U+2066..U+2069, and the zero-width characters U+200B..U+200D,
/// U+2060 and U+FEFF) become the replacement, a trailing run of dots and spaces becomes one replacement, a reserved
/// stem (con, prn, aux, nul, com1..com9, lpt1..lpt9, in any ASCII case) becomes the
/// replacement, and the name is cut to `max_length` bytes on a character boundary.
/// Nothing left gives the fallback. Never fails: each ill-formed UTF-8 sequence counts as
/// one character U+FFFD.
std::string sanitize_file_name(std::string_view name, const SanitizeSettings& settings = {});

/// When `name` ends with one or more dots or spaces, removes all of them and appends
/// `replacement` once; any other name, the empty one included, is left as it is.
void trim_trailing(std::string& name, std::string_view replacement);

}  // namespace tidewren::util
