#pragma once
// The config file: the settings a user keeps instead of giving them on every command line
// (the alias, the download directory, what receive does with offers, the QR code), read
// from $XDG_CONFIG_HOME/tidewren/config.toml or the file --config names, and merged with
// the command line: an option given wins over the file, the file over the built-in
// default.

#include "cli/options.hpp"
#include "core/util/error.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tidewren::cli {

/// Why the config file could not be used. The detail of every code but `unreadable` is
/// the whole text, beginning with where in the file ("{path}:{line}:{column}: ..." or
/// "{path}:{line}: ...").
enum class ConfigErrc {
    /// The file is there but could not be read: "could not read the config file {path}:
    /// {system error}".
    unreadable = 1,
    /// Not TOML: toml++'s description at the line and column it stopped.
    malformed,
    /// A key that is not one of the settings: a typo is never silently ignored.
    unknown_key,
    /// A setting's value of another type than the setting's (a number for the alias).
    wrong_type,
    /// A value of the right type that the setting does not take (a relative directory, an
    /// unknown receive policy, an empty alias).
    bad_value,
};

const boost::system::error_category& config_category() noexcept;

boost::system::error_code make_error_code(ConfigErrc e) noexcept;

/// What receive does with an offer when no option says: ask (the default), accept trusted
/// devices and ask about others (--trusted), accept trusted devices and decline others
/// (--trusted-only), accept every offer (--yes).
enum class ReceivePolicy { ask, trusted, trusted_only, yes };

/// The settings a config file gives; each unset when it does not give it.
struct Config {
    /// The file read, or looked for.
    std::string path;
    /// False when there was no file there, which is no error.
    bool found = false;
    std::optional<std::string> alias;
    /// With a leading `~` or `~user` expanded; always absolute.
    std::optional<std::string> download_dir;
    std::optional<ReceivePolicy> receive;
    std::optional<bool> qr;
};

/// $XDG_CONFIG_HOME/tidewren/config.toml, else ~/.config/tidewren/config.toml.
std::string default_config_file();

/// The settings in `text`, the content of the file at `path`.
util::Result<Config> parse_config(std::string_view text, const std::string& path);

/// The settings in the file at `path`. A file that does not exist gives none when
/// `must_exist` is false (the default file), and is an error when it is true (a file
/// named by --config).
util::Result<Config> load_config(const std::string& path, bool must_exist);

/// `path` with a leading `~` (the home directory) or `~user` (that user's) expanded;
/// unchanged when it has none, or when that user is unknown.
std::string expand_home(const std::string& path);

/// Where a setting in force came from.
enum class Origin { built_in, config_file, command_line };

template <class T>
struct Setting {
    T value;
    Origin origin = Origin::built_in;
};

/// The built-in defaults, from the machine (the host name, the desktop's download
/// directory).
struct Defaults {
    std::string alias;
    std::string download_dir;
};

/// Every setting the config file can hold, as in force for a command line.
struct Settings {
    Setting<std::string> alias;
    Setting<std::string> download_dir;
    Setting<ReceivePolicy> receive;
    Setting<bool> qr;
};

/// The settings in force: each from the command line where it says, else from the file,
/// else the default.
Settings settings_in_force(const Options& options, const Config& config, const Defaults& defaults);

/// `options` with the settings in force filled in: the alias and download directory
/// always, the receive policy for the receive command only (share's --yes is its own), and
/// no_qr.
Options apply_settings(Options options, const Settings& settings);

/// The receive policy as the file spells it: "ask", "trusted", "trusted-only", "yes".
std::string_view policy_name(ReceivePolicy policy);

/// `tidewren config`: the file (and whether it exists) and each setting in force with
/// where it came from, as TOML the file could hold; one JSON object with --json.
int run_config(const Options& options, const Config& config, const Settings& settings);

}  // namespace tidewren::cli

template <>
struct boost::system::is_error_code_enum<tidewren::cli::ConfigErrc> : std::true_type {};
