#pragma once
// What the command line takes from the machine it runs on: the desktop's directories,
// the host's name and system, the helper beside it, the terminal.

#include <cstddef>
#include <string>

namespace tidewren::cli {

/// $HOME, else /root.
std::string home_dir();

/// Where this device's identity is kept: $XDG_DATA_HOME/tidewren, else
/// ~/.local/share/tidewren.
std::string default_data_dir();

/// The download directory the desktop knows: XDG_DOWNLOAD_DIR from the environment or
/// from user-dirs.dirs, else ~/Downloads.
std::string default_download_dir();

/// The host name, else "tidewren".
std::string default_alias();

/// The system's name (uname), else "Linux".
std::string device_model();

/// The helper beside this program (installed together, or side by side in a build tree),
/// else "tidewren-helper" from PATH.
std::string default_helper();

/// Whether standard output is a terminal.
bool is_terminal();

/// The terminal's width in columns; 80 when unknown or narrower than 21.
std::size_t terminal_width();

}  // namespace tidewren::cli
