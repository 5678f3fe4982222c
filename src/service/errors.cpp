/*
 * Turns the service's failure codes into error codes with readable text. An Errc becomes a boost
 * error_code through make_error_code, tied to the one category object that service_category hands
 * out, and the text is made from the bare number when it is asked for. Without a detail, message
 * gives a fixed phrase; with one, with_detail decides where the detail goes for that code. Phrase
 * and placement belong together, since several phrases are only the first half of a sentence and
 * read properly once the detail follows.
 */
#include "service/errors.hpp"

#include "control/service.hpp"

namespace tidewren::service {

namespace {

class ServiceCategory final : public util::ErrorCategory {
public:
    const char* name() const noexcept override { return "tidewren.service"; }

    std::string message(int value) const override {
        // The value arrives as a plain int and need not match an enumerator; one that matches none
        // leaves the switch and gets the general text below it. As there is no default, a
        // compiler's switch warning can point out an Errc that has no phrase.
        switch (static_cast<Errc>(value)) {
        case Errc::transfer_in_progress: return "another transfer is in progress";
        case Errc::path_has_nul: return "path contains a NUL character";
        case Errc::device_gone: return "device is no longer visible";
        case Errc::no_valid_files: return "no valid files to send";
        case Errc::port_zero: return "port 0 is no port a device listens on";
        case Errc::host_empty: return "host is empty";
        case Errc::host_has_nul: return "host contains a NUL character";
        case Errc::not_an_address: return "not an address";
        case Errc::ipv4_zone: return "an IPv4 address has no zone";
        case Errc::empty_zone: return "empty zone";
        case Errc::no_interface: return "no network interface";
        case Errc::client_setup_failed: return "client setup failed";
        case Errc::not_registered: return "the device did not register";
        case Errc::fingerprint_mismatch: return "fingerprint mismatch";
        case Errc::own_device: return "that is this device";
        case Errc::no_reachable_address: return "device has no reachable address";
        case Errc::remembered_unreadable: return "could not read";
        case Errc::remembered_invalid: return "invalid";
        case Errc::remembered_unsaved: return "could not save";
        case Errc::directory_sync_failed: return "Failed to sync";
        case Errc::no_free_port: return "no free port in";
        case Errc::remembered_not_json: return "not JSON";
        case Errc::remembered_no_list: return "expected an object with a \"devices\" array";
        case Errc::remembered_bad_device: return "not a remembered device";
        case Errc::upload_aborted: return "upload aborted";
        case Errc::data_dir_in_use: return std::string(control::data_dir_in_use_text);
        case Errc::inbox_refused: return "Refusing the staging directory";
        case Errc::trusted_unreadable: return "could not read";
        case Errc::trusted_invalid: return "invalid";
        case Errc::trusted_unsaved: return "could not save";
        case Errc::trusted_not_json: return "not JSON";
        case Errc::trusted_no_list: return "expected an object with a \"devices\" array";
        case Errc::trusted_bad_device: return "not a trusted device";
        case Errc::trust_unknown_device: return "no device with this fingerprint is visible";
        case Errc::trust_unproven:
            return "the device has not proven its fingerprint with its certificate; only such a device can be trusted";
        case Errc::text_empty: return "the text is empty";
        case Errc::text_too_long: return "the text is longer than";
        case Errc::names_mismatch: return "names must have one entry per path";
        }
        return "unknown service error";
    }

    std::string with_detail(int value, std::string_view detail) const override {
        switch (static_cast<Errc>(value)) {
        // The detail goes between quotes: "eth9" gives: no network interface "eth9". A code
        // without a case in this switch gets the base category's form, so a new code that needs
        // its detail elsewhere needs a case here.
        case Errc::no_interface: return message(value) + " \"" + std::string(detail) + "\"";
        // The detail is "{path}: {reason}".
        case Errc::remembered_unreadable:
        case Errc::remembered_invalid:
        case Errc::remembered_unsaved:
        case Errc::trusted_unreadable:
        case Errc::trusted_invalid:
        case Errc::trusted_unsaved:
        case Errc::text_too_long:
        case Errc::directory_sync_failed:
        case Errc::inbox_refused:
        case Errc::no_free_port: return message(value) + " " + std::string(detail);
        case Errc::data_dir_in_use: return std::string(detail) + " " + message(value);
        // Another part's own words say it all.
        case Errc::not_registered:
        case Errc::remembered_not_json:
        case Errc::remembered_bad_device:
        case Errc::trusted_not_json:
        // The code's own phrase is dropped, so the detail has to make sense alone. The phrase
        // still shows when message is called without a detail.
        case Errc::trusted_bad_device: return std::string(detail);
        default: return util::ErrorCategory::with_detail(value, detail);
        }
    }
};

}  // namespace

const boost::system::error_category& service_category() noexcept {
    // Error codes keep a pointer to their category, so the object has to outlive them and stay
    // unique for comparisons to work. It is built on the first call, which the language makes safe
    // between threads.
    static const ServiceCategory instance;
    return instance;
}

boost::system::error_code make_error_code(Errc e) noexcept {
    // Boost finds this function by argument-dependent lookup, because is_error_code_enum is
    // specialised for Errc. The enumerators start at 1, as an error_code with value 0 reads as
    // success.
    return {static_cast<int>(e), service_category()};
}

}  // namespace tidewren::service
