#pragma once
// The server's own failures outside HTTP answers: building its TLS configuration, reading
// a file timestamp, writing a received file, a file that ends otherwise than complete.
// Each has a fixed text; a failure's detail (a path, the system's error text, the sizes)
// goes where the code's text has it (`util::Error::message`). HTTP answers have their own
// error (error.hpp).

#include "core/util/error.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>

namespace tidewren::http::server {

enum class Errc {
    /// A file timestamp whose date part is malformed: "invalid date".
    invalid_date = 1,
    /// No "T", "t" or space after the date: "missing time separator".
    missing_time_separator,
    /// A malformed time part: "invalid time".
    invalid_time,
    /// No such day: "date out of range".
    date_out_of_range,
    /// No such time of day: "time out of range".
    time_out_of_range,
    /// A "." with no digits after it: "invalid fraction".
    invalid_fraction,
    /// A malformed "+HH:MM" or "-HH:MM": "invalid offset".
    invalid_offset,
    /// Neither "Z" nor an offset: "missing offset".
    missing_offset,
    /// Text after the offset: "trailing input".
    trailing_input,
    /// The file to receive into could not be created (by the service, in its inbox):
    /// "Failed to create {path}: {system error}".
    create_failed,
    /// More content than announced: "Expected {size} bytes, received at least {count}"
    /// (the detail: "{size} {count}").
    content_too_long,
    /// Writing failed: "Failed to write file: {system error}".
    write_failed,
    /// The final flush failed: "Failed to flush file: {system error}".
    flush_failed,
    /// Less content than announced: "Expected {size} bytes, received {count}" (the detail:
    /// "{size} {count}").
    content_too_short,
    /// The upload ended before its content did: "Upload aborted".
    upload_aborted,
    /// The content's SHA-256 is not the announced one: "Checksum mismatch".
    checksum_mismatch,
    /// The TLS library could not make a server configuration: its own words alone.
    tls_context_failed,
    /// The device certificate does not load: "certificate: {reason}".
    certificate_unusable,
    /// The device key does not load: "private key: {reason}".
    private_key_unusable,
    /// The device certificate does not parse as the client authority hint: "invalid certificate PEM".
    invalid_certificate_pem,
    /// "cannot set the acceptable client authorities".
    client_authorities_not_set,
    /// An accept loop could not start: "failed to create tls config: {reason}".
    tls_config_failed,
    /// An accept loop gave up: "accepting connections failed {count} time(s) in a row"
    /// (the detail: the count).
    accepting_failed,
    /// A received file could not be put in its final place, what the peer is told: "Failed
    /// to save file: {system error}".
    save_failed,
};

const boost::system::error_category& server_category() noexcept;

boost::system::error_code make_error_code(Errc e) noexcept;

}  // namespace tidewren::http::server

template <>
struct boost::system::is_error_code_enum<tidewren::http::server::Errc> : std::true_type {};
