#pragma once
// ASCII case folding, for protocol tokens (header names, charset labels, reserved names);
// bytes outside A-Z, UTF-8 included, stay as they are.

#include <string>
#include <string_view>

namespace tidewren::util {

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether `a` and `b` are the same text but for the case of A-Z.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

inline std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        c = ascii_lower(c);
    return lower;
}

}  // namespace tidewren::util
