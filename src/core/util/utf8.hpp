#pragma once
// UTF-8 decoding shared by everything that checks, replaces or walks UTF-8 text (the
// JSON reader and writer, the control line reader, file names), so all agree on what is
// well formed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidewren::util {

/// One step over UTF-8 text: a well-formed sequence, or the maximal ill-formed subpart
/// (the longest prefix of a sequence that could still have become well formed, at least
/// one byte) — the unit that gets one U+FFFD when replacing.
struct Utf8Step {
    std::size_t length;
    bool valid;
};

/// Steps over the sequence starting at `p` (`p < end`). Rejects overlong forms,
/// surrogates and anything above U+10FFFF.
inline Utf8Step utf8_step(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char lead = p[0];
    if (lead < 0x80)
        return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F;  // U+D800..U+DFFF are surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;  // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (p + i == end || p[i] < low || p[i] > high)
            return {i, false};
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

/// The code point of the well-formed sequence of `length` bytes at `p` (as utf8_step
/// found it).
inline char32_t utf8_decode(const unsigned char* p, std::size_t length) noexcept {
    if (length == 1)
        return p[0];
    char32_t c = p[0] & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        c = c << 6 | (p[i] & 0x3F);
    return c;
}

/// A control character: U+0000..U+001F, U+007F..U+009F (a terminal acts on them).
inline bool is_control(char32_t c) noexcept {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

/// A character that changes how the text around it shows, not what it says: the
/// bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and the
/// zero-width characters (U+200B..U+200D, U+2060, U+FEFF). With them a text can show as
/// another: "invoice" U+202E "fdp.exe" reads as "invoiceexe.pdf".
inline bool is_invisible(char32_t c) noexcept {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

/// Appends the UTF-8 form of a code point (a scalar value, never a surrogate).
inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

/// The length of the longest prefix of well-formed `text` that is at most `max_bytes`
/// long and ends on a character boundary: a cut there never splits a character.
inline std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes)
        return text.size();
    std::size_t cut = max_bytes;
    // Back over the continuation bytes of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
/// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// `text` with each maximal ill-formed subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace tidewren::util
