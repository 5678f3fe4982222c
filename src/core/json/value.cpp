/*
 * Builds JSON values, reads them back and describes them for error messages. The make functions
 * store the content in one variant together with the position where the value ended, and the other
 * methods branch on which alternative is held. Integers use two alternatives, unsigned for zero
 * and above and signed for negatives, and the conversions depend on that split.
 */
#include "core/json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

namespace tidewren::json {

namespace {

/// Shortest round-trip form, written so it reads as floating point: "1.5", "3.0", "1e20", "1e-7".
/// Very large or small magnitudes take the exponent form, so no digits look exact that are not.
std::string format_floating(double d) {
    const double magnitude = std::fabs(d);
    const bool scientific = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-5);
    // Large enough for either form: a shortest double has at most 17 significant digits, and the
    // limits above leave fixed notation at most four zeros after the point. The longest results,
    // with sign, take 24 characters.
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d,
                                         scientific ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    const auto e = text.find('e');
    if (e == std::string::npos) {
        if (text.find_first_of(".na") == std::string::npos)  // not "inf" / "nan"
            text += ".0";
        return text;
    }
    // Shortens the exponent that to_chars writes with a sign and at least two digits: 1e+20
    // becomes 1e20, and 1e-07 becomes 1e-7.
    std::size_t digits = e + 1;
    if (text[digits] == '+')
        text.erase(digits, 1);
    else if (text[digits] == '-')
        ++digits;
    // The bound keeps the last digit even if it is zero.
    while (digits + 1 < text.size() && text[digits] == '0')
        text.erase(digits, 1);
    return text;
}

}  // namespace

// Stores the length and the characters in one heap block, length first. An empty key allocates
// nothing, and view takes the null block to mean an empty key.
MemberKey::MemberKey(std::string_view key) {
    if (key.empty())
        return;
    const std::size_t length = key.size();
    block_ = std::make_unique_for_overwrite<char[]>(sizeof length + length);
    std::memcpy(block_.get(), &length, sizeof length);
    std::memcpy(block_.get() + sizeof length, key.data(), length);
}

std::string_view MemberKey::view() const {
    if (!block_)
        return {};
    std::size_t length = 0;
    // Copied out with memcpy because the block is a plain char array holding the bytes of the
    // length. The view returned points into the block, so it is valid only as long as the block
    // is.
    std::memcpy(&length, block_.get(), sizeof length);
    return {block_.get() + sizeof length, length};
}

std::ostream& operator<<(std::ostream& os, const MemberKey& key) {
    return os << key.view();
}

Value Value::make_null(Position end) {
    Value v;
    v.end_ = end;
    return v;
}

Value Value::make_boolean(bool b, Position end) {
    Value v;
    v.data_ = b;
    v.end_ = end;
    return v;
}

Value Value::make_integer(std::int64_t i, Position end) {
    // Sends 5 to the unsigned overload and keeps -5 here, so a number has one representation
    // whichever overload made it. The cast selects the other overload; without it this call would
    // recurse forever.
    if (i >= 0)
        return make_integer(static_cast<std::uint64_t>(i), end);
    Value v;
    v.data_ = i;
    v.end_ = end;
    return v;
}

Value Value::make_integer(std::uint64_t u, Position end) {
    Value v;
    v.data_ = u;
    v.end_ = end;
    return v;
}

Value Value::make_floating(double d, Position end) {
    Value v;
    v.data_ = d;
    v.end_ = end;
    return v;
}

Value Value::make_string(std::string s, Position end) {
    Value v;
    v.data_ = detail::Boxed<std::string>(std::move(s));
    v.end_ = end;
    return v;
}

Value Value::make_array(Array items, Position end) {
    Value v;
    v.data_ = detail::Boxed<Array>(std::move(items));
    v.end_ = end;
    return v;
}

Value Value::make_object(Object members, Position end) {
    Value v;
    v.data_ = detail::Boxed<Object>(std::move(members));
    v.end_ = end;
    return v;
}

Kind Value::kind() const {
    // Indexed by the variant's alternative, so the order here must follow the order of the
    // alternatives. Integer appears twice, for signed and unsigned storage.
    static constexpr Kind kinds[] = {Kind::null,     Kind::boolean, Kind::integer, Kind::integer,
                                     Kind::floating, Kind::string,  Kind::array,   Kind::object};
    return kinds[data_.index()];
}

std::optional<std::uint64_t> Value::to_uint64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&data_))
        return *u;
    return std::nullopt;
}

std::optional<std::int64_t> Value::to_int64() const {
    if (const auto* i = std::get_if<std::int64_t>(&data_))
        return *i;
    // The limit is compared as unsigned before the cast: 9223372036854775807 converts, while one
    // more gives nullopt.
    if (const auto* u = std::get_if<std::uint64_t>(&data_);
        u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    // A value that is no object gives nullptr, just like an absent key. When a key is repeated,
    // the first member in order is found.
    if (const auto* members = std::get_if<detail::Boxed<Object>>(&data_))
        for (const Member& m : members->get())
            if (m.key == key)
                return &m.value;
    return nullptr;
}

std::string Value::describe_unexpected() const {
    struct Describe {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
        std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
        std::string operator()(double d) const { return "floating point `" + format_floating(d) + "`"; }
        std::string operator()(const detail::Boxed<std::string>& s) const { return "string \"" + s.get() + "\""; }
        std::string operator()(const detail::Boxed<Array>&) const { return "sequence"; }
        std::string operator()(const detail::Boxed<Object>&) const { return "map"; }
    };
    return std::visit(Describe{}, data_);
}

}  // namespace tidewren::json
