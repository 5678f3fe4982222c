/*
 * Turns parsed values into C++ scalars and builds the errors that say what was expected instead.
 * Each reader checks the value's kind before calling an as_ accessor, because those throw on
 * another kind, and hands failures back as a Result positioned at the value's end. The unsigned
 * widths share one range check, while the detail functions word the failures read_record meets
 * with a whole record.
 */
#include "core/json/record.hpp"

#include "core/util/utf8.hpp"

#include <limits>

namespace tidewren::json {

namespace {

// A wrong kind and a wrong range give different errors: for u16, a string is an invalid type,
// while 70000 exceeds 65535 and is an invalid value. A negative integer has no uint64 form, so it
// is an invalid value too.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    if (!v.is_integer())
        return invalid_type(v, name);
    const auto u = v.to_uint64();
    if (!u || *u > max)
        return invalid_value(v, name);
    return *u;
}

}  // namespace

Error invalid_type(const Value& v, std::string_view expected) {
    return invalid_type(v.describe_unexpected(), expected, v.end());
}

Error invalid_value(const Value& v, std::string_view expected) {
    return invalid_value(v.describe_unexpected(), expected, v.end());
}

Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> forms) {
    if (!v.is_string())
        return invalid_type(v, "a string");
    // Matching is exact and the first equal form wins, so the index follows the caller's order.
    for (std::size_t i = 0; i < forms.size(); ++i)
        if (forms[i] == v.as_string())
            return i;
    return unknown_variant(v.as_string(), forms, v.end());
}

Result<std::string> FromJson<std::string>::read(const Value& v) {
    if (!v.is_string())
        return invalid_type(v, "a string");
    return v.as_string();
}

Result<std::string> read_cut_text(const Value& v, std::size_t max_bytes) {
    if (!v.is_string())
        return invalid_type(v, "a string");
    const std::string& text = v.as_string();
    return text.substr(0, util::utf8_prefix_length(text, max_bytes));
}

Result<bool> FromJson<bool>::read(const Value& v) {
    if (!v.is_boolean())
        return invalid_type(v, "a boolean");
    return v.as_boolean();
}

Result<std::uint16_t> FromJson<std::uint16_t>::read(const Value& v) {
    const auto r = read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!r)
        return r.error();
    return static_cast<std::uint16_t>(*r);
}

Result<std::uint32_t> FromJson<std::uint32_t>::read(const Value& v) {
    const auto r = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!r)
        return r.error();
    return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t> FromJson<std::uint64_t>::read(const Value& v) {
    return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::int64_t> FromJson<std::int64_t>::read(const Value& v) {
    if (!v.is_integer())
        return invalid_type(v, "i64");
    // Integers that are not negative are stored unsigned, so one above 2^63 - 1 gives nullopt
    // here.
    const auto i = v.to_int64();
    if (!i)
        return invalid_value(v, "i64");
    return *i;
}

namespace detail {

Error too_few_elements(std::size_t length, std::string_view record_name, std::size_t count, Position at) {
    return invalid_length(
        length, "struct " + std::string(record_name) + " with " + std::to_string(count) + " elements", at);
}

// read_record gets here only after every field took an element: three elements for two fields
// report length 3.
Error too_many_elements(std::size_t length, Position at) {
    return invalid_length(length, "fewer elements in array", at);
}

Error not_a_record(const Value& v, std::string_view record_name) {
    return invalid_type(v, "struct " + std::string(record_name));
}

}  // namespace detail

}  // namespace tidewren::json
