/*
 * Turns each `Errc` into a Boost error code with a fixed text: `make_error_code` pairs the enum's
 * number with the one shared category object, whose `message` maps that number back to its words.
 */
#include "helper/errors.hpp"

namespace tidewren::helper {

namespace {

class HelperCategory final : public util::ErrorCategory {
public:
    const char* name() const noexcept override { return "tidewren.helper"; }

    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
        case Errc::lookup_failed: return "sock_diag lookup failed";
        case Errc::not_ipv4: return "not an IPv4 connection";
        case Errc::no_such_socket: return "no such TCP socket";
        case Errc::socket_not_held: return "no process holds the TCP socket";
        case Errc::bad_answer: return "unreadable sock_diag answer";
        }
        // Reached for a number outside the enum, such as 0 or 6, which an error code can still
        // carry.
        return "unknown helper error";
    }
};

}  // namespace

const boost::system::error_category& helper_category() noexcept {
    static const HelperCategory instance;
    return instance;
}

boost::system::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), helper_category()};
}

}  // namespace tidewren::helper
