#pragma once
// An error as the system reports it: a module's error code, and the part of its text that
// only the failure knows (a path, a host, the peer's own message, a status). Modules
// return these; the text is put together only where it is shown (logged, sent to the front
// end as an event, printed by the command line), and callers that branch on a failure
// compare codes, never texts.

#include <boost/assert/source_location.hpp>
#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>
#include <boost/system/result.hpp>

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace tidewren::util {

/// The category of a module's error enum: `message` gives each code's fixed text, and
/// `with_detail` puts a failure's own detail where that code's text has it.
class ErrorCategory : public boost::system::error_category {
public:
    /// The text of `value` with `detail`; by default the fixed text, ": " and the detail.
    virtual std::string with_detail(int value, std::string_view detail) const;
};

/// A module's error code and the detail its text carries.
struct Error {
    Error() = default;
    Error(boost::system::error_code c, std::string d = {}) : code(c), detail(std::move(d)) {}
    template <class E>
        requires boost::system::is_error_code_enum<E>::value
    Error(E e, std::string d = {}) : code(make_error_code(e)), detail(std::move(d)) {}

    boost::system::error_code code;
    /// Empty when the code's text says it all.
    std::string detail;

    /// The text the system shows: the code's text alone, or with the detail in its place
    /// (the code's category decides where; after ": " for any other category). Without a
    /// code, the detail alone (empty for a default error).
    std::string message() const;

    friend bool operator==(const Error&, const Error&) = default;
};

/// Writes message(); also lets a `Result<T>` be printed.
std::ostream& operator<<(std::ostream& os, const Error& error);

template <class T>
using Result = boost::system::result<T, Error>;

/// Lets `Result<T>::value()` report an error as `std::runtime_error` carrying message().
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

}  // namespace tidewren::util
