/*
 * Finds the defaults that depend on the machine: directories, names, the helper's path and the
 * terminal's size. Each function asks the environment or the system anew and returns a fixed
 * fallback when that gives nothing usable, so none of them reports an error. The directory
 * functions build on home_dir and env_or; no state is shared.
 */
#include "cli/environment.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace tidewren::cli {

namespace fs = std::filesystem;

namespace {

// A variable set to the empty string counts as unset.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

}  // namespace

std::string home_dir() {
    return env_or("HOME", "/root");
}

std::string default_data_dir() {
    return env_or("XDG_DATA_HOME", home_dir() + "/.local/share") + "/tidewren";
}

std::string default_download_dir() {
    if (const char* value = std::getenv("XDG_DOWNLOAD_DIR"); value && *value)
        return value;
    // If the file cannot be opened, the loop below never runs and the fallback applies.
    std::ifstream dirs(fs::path(env_or("XDG_CONFIG_HOME", home_dir() + "/.config")) / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    while (std::getline(dirs, line)) {
        if (!line.starts_with(key) || line.back() != '"')
            continue;
        // Cuts out what stands between the quotes. For XDG_DOWNLOAD_DIR="$HOME/Dl" the key takes
        // 18 of 27 characters, which leaves the 8 of $HOME/Dl; the home directory then replaces
        // the first 5.
        auto value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.starts_with("$HOME"))
            value = home_dir() + value.substr(5);
        // A relative value is passed over and the search goes on with the next line.
        if (value.starts_with("/"))
            return value;
    }
    return home_dir() + "/Downloads";
}

std::string default_alias() {
    // Zeroed, and one byte is held back from gethostname, so the name is terminated even if it is
    // cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
        return name;
    return "tidewren";
}

std::string device_model() {
    utsname system{};
    if (::uname(&system) == 0)
        return system.sysname;
    return "Linux";
}

std::string default_helper() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const auto& candidate : {self.parent_path() / "tidewren-helper",
                                      self.parent_path().parent_path() / "helper" / "tidewren-helper"}) {
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
    }
    return "tidewren-helper";  // from PATH
}

bool is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::size_t terminal_width() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
        return size.ws_col;
    return 80;
}

}  // namespace tidewren::cli
