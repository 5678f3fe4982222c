/*
 * Builds the wording of JSON record errors and renders them as text. The factory functions join
 * their pieces into a message and store the position beside it, unformatted. Printing and throwing
 * both go through `text()`, so the two show the same place suffix.
 */
#include "core/json/error.hpp"

#include <ostream>
#include <stdexcept>

namespace tidewren::json {

namespace {

// The parts are only views, copied before returning, so temporaries such as a `std::to_string`
// result may be passed directly within the call.
std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts)
        out += part;
    return out;
}

}  // namespace

std::string Error::text() const {
    if (!position)
        return message;
    return concat({message, " at line ", std::to_string(position->line), " column ",
                   std::to_string(position->column)});
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
    return os << error.text();
}

// The location is ignored: the exception keeps only the text, so a handler cannot get the position
// back as numbers.
void throw_exception_from_error(const Error& error, const boost::source_location&) {
    throw std::runtime_error(error.text());
}

std::string one_of(std::span<const std::string_view> forms) {
    if (forms.empty())
        return "no variant at all";
    if (forms.size() == 2)
        return concat({"`", forms[0], "` or `", forms[1], "`"});
    // A single form shares the loop but gets no prefix, since "one of" needs a choice.
    std::string out = forms.size() == 1 ? "" : "one of ";
    for (std::size_t i = 0; i < forms.size(); ++i)
        out += concat({i == 0 ? "`" : ", `", forms[i], "`"});
    return out;
}

Error missing_field(std::string_view key, std::optional<Position> at) {
    return Error(concat({"missing field `", key, "`"}), at);
}

Error duplicate_field(std::string_view key, std::optional<Position> at) {
    return Error(concat({"duplicate field `", key, "`"}), at);
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> forms,
                      std::optional<Position> at) {
    return Error(concat({"unknown variant `", variant, "`, expected ", one_of(forms)}), at);
}

Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> forms,
                      std::optional<Position> at) {
    // The explicit span selects the other overload; the list's array outlives this call, and the
    // message copies its text.
    return unknown_variant(variant, std::span(forms.begin(), forms.size()), at);
}

// `unexpected` goes in without backticks, so callers supply any quoting themselves.
Error invalid_type(std::string_view unexpected, std::string_view expected, std::optional<Position> at) {
    return Error(concat({"invalid type: ", unexpected, ", expected ", expected}), at);
}

Error invalid_value(std::string_view unexpected, std::string_view expected, std::optional<Position> at) {
    return Error(concat({"invalid value: ", unexpected, ", expected ", expected}), at);
}

Error invalid_length(std::size_t length, std::string_view expected, std::optional<Position> at) {
    return Error(concat({"invalid length ", std::to_string(length), ", expected ", expected}), at);
}

}  // namespace tidewren::json
