#pragma once
// What "send" offers for the paths it is given: a file as it is, under its last name; a
// folder as every regular file below it, each under its path relative to the folder's
// parent ("album/sub/b.txt"). Links inside a folder are not followed, and empty folders
// are not sent: both are told, not offered.

#include <cstdint>
#include <string>
#include <vector>

namespace tidewren::cli {

/// The files of one send, in the order of their names (byte-wise), and what was said of
/// the paths given.
struct SendPaths {
    /// Absolute paths, each with the name it is offered under.
    std::vector<std::string> paths;
    std::vector<std::string> names;
    std::uint64_t bytes = 0;
    /// Whether a folder was given: then the names say more than the paths' last names.
    bool folders = false;
    /// Why a path cannot be sent ("{path}: {reason}"): if any, nothing is.
    std::vector<std::string> problems;
    /// What was left out of a folder given, one line for each such folder.
    std::vector<std::string> notes;
};

/// Looks at each of `arguments` (as given on the command line): a file must be a regular
/// file that can be opened for reading, a link given is followed; a folder is walked,
/// links and what is no regular file in it skipped, and each file in it checked as a file
/// given is.
SendPaths send_paths(const std::vector<std::string>& arguments);

}  // namespace tidewren::cli
