/*
 * Turns the server's `Errc` values into Boost error codes and their texts. `make_error_code` pairs
 * a value with the one category object from `server_category`, and that category later supplies
 * the wording: `message` for the bare code, `with_detail` when a failure also carries a detail
 * string. Some codes give their detail a fixed layout, which `with_detail` relies on, so whoever
 * builds such a detail and this code must change together.
 */
#include "core/http/server/errors.hpp"

#include <fmt/format.h>

namespace tidewren::http::server {

namespace {

class ServerCategory final : public util::ErrorCategory {
public:
    const char* name() const noexcept override { return "tidewren.http.server"; }

    std::string message(int value) const override {
        // Has no default label, so compilers that check enum switches can point out a new `Errc`
        // without a text. An error code can hold any int, and one that matches no enumerator, 0
        // included, drops out to the fallback below.
        switch (static_cast<Errc>(value)) {
        case Errc::invalid_date: return "invalid date";
        case Errc::missing_time_separator: return "missing time separator";
        case Errc::invalid_time: return "invalid time";
        case Errc::date_out_of_range: return "date out of range";
        case Errc::time_out_of_range: return "time out of range";
        case Errc::invalid_fraction: return "invalid fraction";
        case Errc::invalid_offset: return "invalid offset";
        case Errc::missing_offset: return "missing offset";
        case Errc::trailing_input: return "trailing input";
        case Errc::create_failed: return "Failed to create";
        case Errc::content_too_long: return "more bytes than expected";
        case Errc::write_failed: return "Failed to write file";
        case Errc::flush_failed: return "Failed to flush file";
        case Errc::content_too_short: return "fewer bytes than expected";
        case Errc::upload_aborted: return "Upload aborted";
        case Errc::checksum_mismatch: return "Checksum mismatch";
        case Errc::tls_context_failed: return "TLS configuration failed";
        case Errc::certificate_unusable: return "certificate";
        case Errc::private_key_unusable: return "private key";
        case Errc::invalid_certificate_pem: return "invalid certificate PEM";
        case Errc::client_authorities_not_set: return "cannot set the acceptable client authorities";
        case Errc::tls_config_failed: return "failed to create tls config";
        case Errc::accepting_failed: return "accepting connections failed";
        case Errc::save_failed: return "Failed to save file";
        }
        return "unknown server error";
    }

    // Handles only the codes whose text is not put together in the base class's way; a new code
    // needs a case here only if its wording differs from that.
    std::string with_detail(int value, std::string_view detail) const override {
        switch (static_cast<Errc>(value)) {
        // The detail is "{path}: {system error}".
        case Errc::create_failed: return message(value) + " " + std::string(detail);
        // The detail is the announced size and the count received, "{size} {count}".
        case Errc::content_too_long:
        case Errc::content_too_short: {
            // For content_too_long, "10 12" splits into size "10" and count "12", giving "Expected
            // 10 bytes, received at least 12".
            const auto space = detail.find(' ');
            const auto size = detail.substr(0, space);
            // Without a space the whole detail is the size and the count stays empty. The check is
            // needed because npos + 1 wraps to 0, which would repeat the whole detail as the
            // count.
            const auto count = space == std::string_view::npos ? std::string_view() : detail.substr(space + 1);
            return fmt::format("Expected {} bytes, received {}{}", size,
                               static_cast<Errc>(value) == Errc::content_too_long ? "at least " : "", count);
        }
        // The TLS library's own words say it all.
        case Errc::tls_context_failed: return std::string(detail);
        // The detail is the number of failures in a row.
        case Errc::accepting_failed: return fmt::format("accepting connections failed {} time(s) in a row", detail);
        default: return util::ErrorCategory::with_detail(value, detail);
        }
    }
};

}  // namespace

const boost::system::error_category& server_category() noexcept {
    // Error codes keep a pointer to their category, so it has to outlive them; a local static is
    // built once, on first use, even with several threads calling.
    static const ServerCategory instance;
    return instance;
}

// Boost calls this by argument-dependent lookup when an `Errc` is converted to an error_code, so
// it must stay in the enum's namespace.
boost::system::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), server_category()};
}

}  // namespace tidewren::http::server
