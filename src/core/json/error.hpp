#pragma once
// Errors of the JSON record layer. Messages follow one fixed style so that a peer or a
// control client sees the same wording for the same fault whichever record it sent.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tidewren::json {

/// A place in a JSON text: `line` is 1-based; `column` is the 1-based byte index, on that
/// line, of the last byte consumed (0 before the first byte of a line).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

/// What went wrong reading a JSON text and, when known, where.
struct Error {
    std::string message;
    std::optional<Position> position;

    Error() = default;
    // Two arguments on purpose: an Error constructible from a lone string would make
    // `Result<std::string>` unable to tell a value from an error.
    Error(std::string message, std::optional<Position> position)
        : message(std::move(message)), position(position) {}

    /// "{message} at line {line} column {column}" when the position is known, else the message.
    std::string text() const;
};

/// Writes `text()`; also lets a `Result<T>` be printed.
std::ostream& operator<<(std::ostream& os, const Error& error);

template <class T>
using Result = boost::system::result<T, Error>;

/// Lets `Result<T>::value()` report an error as `std::runtime_error` carrying `text()`.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

/// The list of accepted written forms: one → "`A`", two → "`A` or `B`",
/// more → "one of `A`, `B`, `C`".
std::string one_of(std::span<const std::string_view> forms);

/// "missing field `key`".
Error missing_field(std::string_view key, std::optional<Position> at);
/// "duplicate field `key`".
Error duplicate_field(std::string_view key, std::optional<Position> at);
/// "unknown variant `variant`, expected {one_of(forms)}".
Error unknown_variant(std::string_view variant, std::span<const std::string_view> forms,
                      std::optional<Position> at);
Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> forms,
                      std::optional<Position> at);
/// "invalid type: {unexpected}, expected {expected}".
Error invalid_type(std::string_view unexpected, std::string_view expected, std::optional<Position> at);
/// "invalid value: {unexpected}, expected {expected}".
Error invalid_value(std::string_view unexpected, std::string_view expected, std::optional<Position> at);
/// "invalid length {length}, expected {expected}".
Error invalid_length(std::size_t length, std::string_view expected, std::optional<Position> at);

}  // namespace tidewren::json
