// File names offered by peers: util::sanitize_file_name with the service's settings, and
// with others (the first byte picks a length bound and a replacement); the rest is the name.
//
// Properties: a sanitised name is well-formed UTF-8 within its length bound, holds no
// forbidden character, ends in no dot or space, has no reserved stem, and sanitising it
// again changes nothing.

#include "check.hpp"

#include "core/util/filename.hpp"
#include "core/util/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util = tidewren::util;

namespace {

bool has_forbidden(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c <= 0x1F || c == 0x7F || std::string_view("\"<>:/\\|?*").find(name[i]) != std::string_view::npos)
            return true;
        if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

bool reserved_stem(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
        return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

void check_safe(std::string_view name, std::size_t max_length) {
    FUZZ_CHECK(util::is_valid_utf8(name));
    FUZZ_CHECK(name.size() <= max_length);
    FUZZ_CHECK(!has_forbidden(name));
    FUZZ_CHECK(!name.ends_with('.') && !name.ends_with(' '));
    FUZZ_CHECK(!reserved_stem(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view name(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto safe = util::sanitize_file_name(name);
    check_safe(safe, util::SanitizeSettings{}.max_length);
    FUZZ_CHECK(util::sanitize_file_name(safe) == safe);

    // Other settings: a bound from 0 to 31 bytes, a replacement of one to three bytes.
    static constexpr std::array<std::string_view, 4> replacements{"_", "-", "~~", "\xE2\x80\x94"};
    util::SanitizeSettings settings;
    settings.max_length = data[0] & 31;
    settings.replacement = std::string(replacements[data[0] >> 6]);
    settings.fallback = "unnamed";
    const auto bounded = util::sanitize_file_name(name, settings);
    FUZZ_CHECK(util::is_valid_utf8(bounded));
    FUZZ_CHECK(bounded.size() <= settings.max_length);
    FUZZ_CHECK(!has_forbidden(bounded));
    return 0;
}
