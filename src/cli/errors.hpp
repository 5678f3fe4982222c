#pragma once
// Why the command line could not get a helper to talk to. Each code has a fixed text; a
// failure's detail (the helper's path, its exit status and own words, the port) goes
// where the code's text has it (`util::Error::message`). The text is printed once, after
// "tidewren: ".

#include "core/util/error.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>

namespace tidewren::cli {

enum class Errc {
    /// The helper's control connection could not be made: "socketpair: {system error}".
    socketpair_failed = 1,
    /// The pipes to the helper could not be made: "pipe: {system error}".
    pipe_failed,
    /// "could not start the helper {path}: {system error}".
    spawn_failed,
    /// The helper ended without answering the start command: "the helper did not start
    /// ({status})", followed by ": {what it wrote}" when it wrote anything still unread
    /// (the detail: "{status}" or "{status}: {what it wrote}").
    helper_not_started,
    /// "the helper did not answer the start command ({status})".
    start_unanswered,
    /// The helper answered the start command with an error: "the helper could not start:
    /// {its message} ({status})".
    start_refused,
    /// "the helper answered the start command with {line}".
    start_misanswered,
    /// The directory of the device's local socket is not this user's alone: "the directory
    /// {path} is not private to this user ({why})".
    device_dir_unsafe,
    /// "could not listen on {path}: {system error}".
    device_listen_failed,
};

const boost::system::error_category& cli_category() noexcept;

boost::system::error_code make_error_code(Errc e) noexcept;

}  // namespace tidewren::cli

template <>
struct boost::system::is_error_code_enum<tidewren::cli::Errc> : std::true_type {};
