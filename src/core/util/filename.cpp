#include "core/util/filename.hpp"

#include "core/util/ascii.hpp"
#include "core/util/utf8.hpp"

#include <algorithm>
#include <array>

namespace tidewren::util {

namespace {

// What an ill-formed sequence from a hostile peer becomes: U+FFFD REPLACEMENT CHARACTER.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The printable ASCII characters that at least one common file system refuses in a name.
constexpr std::string_view forbidden_ascii = "\"<>:/\\|?*";

// Names some file systems keep for devices, whatever follows the first dot.
constexpr std::array<std::string_view, 22> reserved_names{
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

// `p` starts a well-formed sequence of `length` bytes.
bool is_forbidden(const unsigned char* p, std::size_t length) {
    if (length == 1 && forbidden_ascii.find(static_cast<char>(p[0])) != std::string_view::npos)
        return true;
    const auto c = utf8_decode(p, length);
    return is_control(c) || is_invisible(c);
}

bool is_reserved(std::string_view stem) {
    return std::any_of(reserved_names.begin(), reserved_names.end(), [stem](std::string_view reserved) {
        return stem.size() == reserved.size() &&
               std::equal(stem.begin(), stem.end(), reserved.begin(),
                          [](char a, char b) { return ascii_lower(a) == b; });
    });
}

// Cuts `name` to its longest prefix of at most `max_length` bytes that ends on a
// character boundary, so a multi-byte character is never split.
void cut_to(std::string& name, std::size_t max_length) {
    if (name.size() <= max_length)
        return;
    const auto* begin = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = begin + name.size();
    std::size_t kept = 0;
    while (kept < name.size()) {
        const auto step = utf8_step(begin + kept, end);
        if (kept + step.length > max_length)
            break;
        kept += step.length;
    }
    name.resize(kept);
}

}  // namespace

void trim_trailing(std::string& name, std::string_view replacement) {
    const auto last_kept = name.find_last_not_of(". ");
    const std::size_t kept = last_kept == std::string::npos ? 0 : last_kept + 1;
    if (kept == name.size())
        return;
    name.resize(kept);
    name += replacement;
}

std::string sanitize_file_name(std::string_view name, const SanitizeSettings& settings) {
    std::string out;
    out.reserve(name.size());

    // 1. Character by character: forbidden characters are replaced, all others copied.
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        const auto step = utf8_step(p, end);
        if (!step.valid)
            out += replacement_character;
        else if (is_forbidden(p, step.length))
            out += settings.replacement;
        else
            out.append(reinterpret_cast<const char*>(p), step.length);
        p += step.length;
    }

    // 2. A trailing run of dots and spaces.
    trim_trailing(out, settings.replacement);

    // 3. A reserved stem; only the text before the first dot counts.
    const auto first_dot = out.find('.');
    if (is_reserved(std::string_view(out).substr(0, first_dot)))
        out = settings.replacement + (first_dot == std::string::npos ? std::string() : out.substr(first_dot));

    // 4. Length. The cut may expose dots or spaces, and trimming them may lengthen the name
    // again when the replacement is longer than what it replaces, hence the second cut.
    if (out.size() > settings.max_length) {
        cut_to(out, settings.max_length);
        trim_trailing(out, settings.replacement);
        cut_to(out, settings.max_length);
    }

    // 5. Nothing usable left.
    if (out.empty() || out == "." || out == "..") {
        out = settings.fallback;
        cut_to(out, settings.max_length);
    }
    return out;
}

}  // namespace tidewren::util
