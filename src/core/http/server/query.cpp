/*
 * Turns the raw query text of a request into a map of decoded names and values. The text is cut at
 * its separators first and each part is decoded afterwards, so an escaped separator stays data:
 * "a=x%26y" gives the one pair a and "x&y". Malformed input still yields a result, never an error
 * of its own.
 */
#include "core/http/server/query.hpp"

#include "core/util/hex.hpp"
#include "core/util/utf8.hpp"

namespace tidewren::http::server {

namespace {

// U+FFFD REPLACEMENT CHARACTER.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";


// Replaces each maximal ill-formed subpart by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p != end) {
        const auto step = util::utf8_step(p, end);
        if (step.valid)
            out.append(reinterpret_cast<const char*>(p), step.length);
        else
            out += replacement_character;
        p += step.length;
    }
    return out;
}

// By hand: Boost.URL refuses a malformed escape outright, while a query must still be
// read with such an escape kept as it stands.
std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && util::hex_value(text[i + 1]) >= 0 && util::hex_value(text[i + 2]) >= 0) {
            // For "%4A" this gives 4 * 16 + 10 = 74, the letter J, and i moves past both digits.
            // An escape cut short, as in "a%4", fails the bound above and keeps its "%".
            bytes += static_cast<char>(util::hex_value(text[i + 1]) * 16 + util::hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Checked only once all bytes are there, since one character may be spread over several
    // escapes, as in "%C3%A9".
    return utf8_lossy(bytes);
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty())
            continue;
        const auto eq = piece.find('=');
        const auto name = piece.substr(0, eq);
        const auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.insert_or_assign(form_decode(name), form_decode(value));
    }
    return pairs;
}

}  // namespace tidewren::http::server
