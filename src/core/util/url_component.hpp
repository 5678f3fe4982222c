#pragma once
// A text as one component of a URL's query.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tidewren::util {

/// `text` with every byte but the unreserved characters (`A-Z a-z 0-9 - . _ ~`)
/// percent-encoded, so that no "&", "=", "#", "+" or "%" in it can change what the query
/// says.
inline std::string encode_url_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += c;
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

}  // namespace tidewren::util
