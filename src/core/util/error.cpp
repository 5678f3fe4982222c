#include "core/util/error.hpp"

#include <ostream>
#include <stdexcept>

namespace tidewren::util {

std::string ErrorCategory::with_detail(int value, std::string_view detail) const {
    auto text = message(value);
    text += ": ";
    text += detail;
    return text;
}

std::string Error::message() const {
    // A default error (results need one) has no code and says nothing more than its detail.
    if (!code)
        return detail;
    if (detail.empty())
        return code.message();
    if (const auto* category = dynamic_cast<const ErrorCategory*>(&code.category()))
        return category->with_detail(code.value(), detail);
    return code.message() + ": " + detail;
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
    return os << error.message();
}

void throw_exception_from_error(const Error& error, const boost::source_location&) {
    throw std::runtime_error(error.message());
}

}  // namespace tidewren::util
