/*
 * Turns the Errc codes into a Boost error category with readable texts. message gives the fixed
 * text of a code, and with_detail works a failure's detail into it where that code needs a wording
 * of its own. make_error_code ties a code to the single category object that cli_category returns.
 */
#include "cli/errors.hpp"

namespace tidewren::cli {

namespace {

class CliCategory final : public util::ErrorCategory {
public:
    const char* name() const noexcept override { return "tidewren.cli"; }

    // A value outside the enum, such as 0, falls through the switch to the text at the end.
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
        case Errc::socketpair_failed: return "socketpair";
        case Errc::pipe_failed: return "pipe";
        case Errc::spawn_failed: return "could not start the helper";
        case Errc::helper_not_started: return "the helper did not start";
        case Errc::start_unanswered: return "the helper did not answer the start command";
        case Errc::start_refused: return "the helper could not start";
        case Errc::start_misanswered: return "the helper answered the start command otherwise than expected";
        case Errc::device_dir_unsafe: return "the device's socket directory is not private to this user";
        case Errc::device_listen_failed: return "could not listen for this device's other commands";
        }
        return "unknown command-line error";
    }

    // Codes without a case here, such as pipe_failed and start_refused, get the base class's way
    // of joining text and detail.
    std::string with_detail(int value, std::string_view detail) const override {
        const auto rest = std::string(detail);
        switch (static_cast<Errc>(value)) {
        // The detail is "{path}: {system error}".
        case Errc::spawn_failed: return message(value) + " " + rest;
        case Errc::start_unanswered: return message(value) + " (" + rest + ")";
        case Errc::start_misanswered: return "the helper answered the start command with " + rest;
        // The detail is "{path} ({why})".
        case Errc::device_dir_unsafe: return "the directory " + rest + " is not private to this user";
        // The detail is "{path}: {system error}".
        case Errc::device_listen_failed: return "could not listen on " + rest;
        // The status ("exit status 2", "killed by signal 9", ...) has no ": " in it; what
        // the helper wrote follows it.
        case Errc::helper_not_started: {
            // Splits at the first ": ". "exit status 2: no port" becomes "the helper did not start
            // (exit status 2): no port"; the separator stays with the second part.
            const auto colon = detail.find(": ");
            if (colon == std::string_view::npos)
                return message(value) + " (" + rest + ")";
            return message(value) + " (" + rest.substr(0, colon) + ")" + rest.substr(colon);
        }
        default: return util::ErrorCategory::with_detail(value, detail);
        }
    }
};

}  // namespace

// One object, built on first use and shared by all these codes, because Boost normally tells
// categories apart by address.
const boost::system::error_category& cli_category() noexcept {
    static const CliCategory instance;
    return instance;
}

// Found by argument-dependent lookup; with is_error_code_enum specialized in the header, an Errc
// converts to an error_code by itself.
boost::system::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), cli_category()};
}

}  // namespace tidewren::cli
