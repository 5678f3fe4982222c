// Answer bodies as text: decoded from the charset their Content-Type names, or that a
// byte-order mark shows, to UTF-8.
#include "core/http/client/mod.hpp"

#include "core/util/ascii.hpp"
#include "core/util/utf8.hpp"

#include <array>
#include <map>

namespace tidewren::http::client {

namespace {

// Settles the encoding first, by the leading bytes and failing those by the header, and then lets
// one decoder walk the whole body. Decoding has no failure result: malformed input becomes U+FFFD
// and the walk goes on. The decoders share no state and expect a byte-order mark to be cut off
// before they are called.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t";
    const auto first = text.find_first_not_of(space);
    // Empty or all-blank text gives an empty view. Past this check find_last_not_of is sure to
    // find a character, so the length below cannot wrap.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// ASCII and Latin-1 have no value of their own: their labels select windows1252.
enum class Charset { utf8, windows1252, utf16le, utf16be };

// The charset parameter of a Content-Type value, by the labels browsers know for the
// encodings handled here; any other label counts as UTF-8.
Charset charset_of(std::optional<std::string_view> content_type) {
    if (!content_type)
        return Charset::utf8;
    std::string_view rest = *content_type;
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        const auto parameter = trim(rest.substr(0, semicolon));
        // The last parameter needs its own case: npos + 1 wraps to 0, so substr would return the
        // same text again and the loop would never end.
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        const auto equals = parameter.find('=');
        // Passes over the media type, which has no equals sign, and other parameters. The first
        // charset parameter decides, since the loop returns once it has one.
        if (equals == std::string_view::npos || util::ascii_lower(trim(parameter.substr(0, equals))) != "charset")
            continue;
        auto value = trim(parameter.substr(equals + 1));
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // For text/html; charset="ISO-8859-1" the label is iso-8859-1 here, which selects
        // windows1252. Keys of the table must be lowercase to be found.
        const auto label = util::ascii_lower(trim(value));
        static const std::map<std::string, Charset, std::less<>> labels{
            {"ansi_x3.4-1968", Charset::windows1252}, {"ascii", Charset::windows1252},
            {"cp1252", Charset::windows1252},         {"cp819", Charset::windows1252},
            {"csisolatin1", Charset::windows1252},    {"ibm819", Charset::windows1252},
            {"iso-8859-1", Charset::windows1252},     {"iso-ir-100", Charset::windows1252},
            {"iso8859-1", Charset::windows1252},      {"iso88591", Charset::windows1252},
            {"iso_8859-1", Charset::windows1252},     {"iso_8859-1:1987", Charset::windows1252},
            {"l1", Charset::windows1252},             {"latin1", Charset::windows1252},
            {"us-ascii", Charset::windows1252},       {"windows-1252", Charset::windows1252},
            {"x-cp1252", Charset::windows1252},       {"csunicode", Charset::utf16le},
            {"iso-10646-ucs-2", Charset::utf16le},    {"ucs-2", Charset::utf16le},
            {"unicode", Charset::utf16le},            {"unicodefeff", Charset::utf16le},
            {"utf-16", Charset::utf16le},             {"utf-16le", Charset::utf16le},
            {"unicodefffe", Charset::utf16be},        {"utf-16be", Charset::utf16be},
        };
        const auto found = labels.find(label);
        return found == labels.end() ? Charset::utf8 : found->second;
    }
    return Charset::utf8;
}

constexpr std::uint32_t replacement_character = 0xFFFD;

std::string decode_utf8(std::string_view bytes) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // The loop relies on a step length of at least 1 for invalid bytes too, or it would not
        // advance.
        const auto step = util::utf8_step(p, end);
        if (step.valid)
            out.append(reinterpret_cast<const char*>(p), step.length);
        else
            util::append_utf8(out, replacement_character);
        p += step.length;
    }
    return out;
}

// windows-1252 differs from Latin-1 only in 0x80..0x9F.
constexpr std::array<std::uint16_t, 32> windows1252_high{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_windows1252(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, byte 0x80 would be negative and miss the range test below.
        const auto b = static_cast<unsigned char>(c);
        // Byte 0x80 takes entry 0, U+20AC; 0xE9 lies outside the table and is its own code point,
        // U+00E9.
        util::append_utf8(out, b >= 0x80 && b <= 0x9F ? windows1252_high[b - 0x80] : b);
    }
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    const auto unit_at = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8) | b : (b << 8) | a;
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const auto unit = unit_at(i);
        // A high surrogate pairs only if a complete second unit follows, hence i + 3.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            const auto low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of 2 skips
                // the low half.
                util::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner is replaced alone; the unit after it is still decoded in
        // its own right.
        util::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? replacement_character : unit);
    }
    // An odd length leaves one byte over, half a unit, which becomes one U+FFFD.
    if (i < bytes.size())
        util::append_utf8(out, replacement_character);
    return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
    // A byte-order mark names the encoding whatever the header says, and is not text.
    if (body.starts_with("\xEF\xBB\xBF"))
        return decode_utf8(body.substr(3));
    if (body.starts_with("\xFF\xFE"))
        return decode_utf16(body.substr(2), false);
    if (body.starts_with("\xFE\xFF"))
        return decode_utf16(body.substr(2), true);
    // Without a mark the header decides, and a missing header or unknown label ends in UTF-8.
    switch (charset_of(content_type)) {
    case Charset::windows1252: return decode_windows1252(body);
    case Charset::utf16le: return decode_utf16(body, false);
    case Charset::utf16be: return decode_utf16(body, true);
    case Charset::utf8: break;
    }
    return decode_utf8(body);
}

}  // namespace tidewren::http::client
