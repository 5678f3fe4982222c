#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidewren::json {

/// Builds compact JSON text; commas and colons are placed automatically. The caller keeps
/// the calls well nested (a key before each object member value, matching begin/end).
///
/// Strings are escaped minimally: `"` and `\`, \b \f \n \r \t, other bytes below 0x20 as
/// \u00XX; everything else is written raw (UTF-8 stays UTF-8, `/` and 0x7F unescaped).
/// Invalid UTF-8 is written with each maximal ill-formed subpart replaced by U+FFFD, so
/// writing never fails and the output always parses.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& null();
    Writer& boolean(bool b);
    Writer& number(std::uint64_t u);
    Writer& number(std::int64_t i);

    /// Any other integer type (int, unsigned, …) without ambiguity.
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Writer& number(I i) {
        if constexpr (std::signed_integral<I>)
            return number(static_cast<std::int64_t>(i));
        else
            return number(static_cast<std::uint64_t>(i));
    }

    /// The text written so far; the writer starts over empty.
    std::string take();

private:
    /// Writes the comma a value or key needs after a previous sibling.
    void separate();
    void write_escaped(std::string_view s);

    std::string out_;
    bool need_comma_ = false;
};

}  // namespace tidewren::json
