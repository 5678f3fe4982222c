#pragma once
// The service's own failures, as the front end sees them in its events: a transfer that
// cannot start, a device that cannot be added, the remembered-devices file, a received
// file that never got its result. Each has a fixed text; a failure's detail (a path, a
// host, the fingerprints) goes where the code's text has it (`util::Error::message`).

#include "core/util/error.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>

namespace tidewren::service {

enum class Errc {
    /// "another transfer is in progress".
    transfer_in_progress = 1,
    /// "path contains a NUL character".
    path_has_nul,
    /// The device left the device list: "device is no longer visible".
    device_gone,
    /// None of the paths is a readable file: "no valid files to send".
    no_valid_files,
    /// "port 0 is no port a device listens on".
    port_zero,
    /// "host is empty".
    host_empty,
    /// "host contains a NUL character".
    host_has_nul,
    /// A '%' in what is no IP address: "not an address: {host}".
    not_an_address,
    /// "an IPv4 address has no zone: {host}".
    ipv4_zone,
    /// "empty zone: {host}".
    empty_zone,
    /// The zone names no interface: "no network interface \"{zone}\"".
    no_interface,
    /// The client could not be built: "client setup failed: {reason}".
    client_setup_failed,
    /// The device refused or failed the register call: the client's text alone.
    not_registered,
    /// "fingerprint mismatch: the device's certificate has {}, its register answer names {}".
    fingerprint_mismatch,
    /// The address reached this device itself: "that is this device".
    own_device,
    /// "device has no reachable address".
    no_reachable_address,
    /// "could not read {path}: {reason}".
    remembered_unreadable,
    /// "invalid {path}: {reason}".
    remembered_invalid,
    /// "could not save {path}: {reason}".
    remembered_unsaved,
    /// The remembered-devices text is no JSON: the parser's text alone.
    remembered_not_json,
    /// "expected an object with a \"devices\" array".
    remembered_no_list,
    /// A remembered device that does not read as one: the reader's text alone.
    remembered_bad_device,
    /// The server never gave a received file's result: "upload aborted".
    upload_aborted,
    /// A received file was moved but its directory not made durable: "Failed to sync
    /// {dir}: {reason}".
    directory_sync_failed,
    /// No port of the server's range binds: "no free port in {first}-{last}: {last port's
    /// reason}" (the detail: "{first}-{last}: {reason}").
    no_free_port,
    /// Another helper holds the data directory: "{dir} is in use by another
    /// tidewren-helper" (the detail: the directory as given).
    data_dir_in_use,
    /// What is in the staging directory's place is no directory of this user: "Refusing
    /// the staging directory {path}: {what it is}".
    inbox_refused,
    /// The trusted-devices file: "could not read {path}: {reason}", "invalid {path}:
    /// {reason}", "could not save {path}: {reason}"; its text is no JSON (the parser's
    /// text alone), has no list, or holds something that is no trusted device.
    trusted_unreadable,
    trusted_invalid,
    trusted_unsaved,
    trusted_not_json,
    trusted_no_list,
    trusted_bad_device,
    /// "trust_device" of a fingerprint no visible device has: "no device with this
    /// fingerprint is visible".
    trust_unknown_device,
    /// "trust_device" of a device that never proved its fingerprint: "the device has not
    /// proven its fingerprint with its certificate; only such a device can be trusted".
    trust_unproven,
    /// "send" with an empty text: "the text is empty".
    text_empty,
    /// "send" with a text beyond max_text_bytes: "the text is longer than {} bytes".
    text_too_long,
    /// "send" gave `names` of another length than `paths`: "names must have one entry per
    /// path: {names} for {paths} paths".
    names_mismatch,
};

const boost::system::error_category& service_category() noexcept;

boost::system::error_code make_error_code(Errc e) noexcept;

}  // namespace tidewren::service

template <>
struct boost::system::is_error_code_enum<tidewren::service::Errc> : std::true_type {};
