/*
 * Turns the TOML config file, the command line and the defaults into one set of settings, each
 * with a note of where it came from. load_config reads the file and hands its text to
 * parse_config, which checks every key and stops at the first error. settings_in_force then picks
 * a value per setting, and apply_settings writes the picks back into the options. run_config
 * prints the same settings, as TOML lines or as JSON. Errors carry a ConfigErrc and a detail text
 * that names the file and, once it has been read, the line.
 */
#include "cli/config.hpp"

#include "cli/environment.hpp"
#include "core/json/writer.hpp"
#include "core/util/unique_fd.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace tidewren::cli {

namespace {

// Most details are already complete sentences with their place in the file, so with_detail puts
// the general message in front for unreadable alone.
class ConfigCategory final : public util::ErrorCategory {
public:
    const char* name() const noexcept override { return "tidewren.config"; }

    std::string message(int value) const override {
        switch (static_cast<ConfigErrc>(value)) {
        case ConfigErrc::unreadable: return "could not read the config file";
        case ConfigErrc::malformed: return "the config file is not valid TOML";
        case ConfigErrc::unknown_key: return "the config file has an unknown key";
        case ConfigErrc::wrong_type: return "a setting of the config file has a value of the wrong type";
        case ConfigErrc::bad_value: return "a setting of the config file has a value it does not take";
        }
        return "unknown config file error";
    }

    std::string with_detail(int value, std::string_view detail) const override {
        // The detail is "{path}: {system error}".
        if (static_cast<ConfigErrc>(value) == ConfigErrc::unreadable)
            return message(value) + " " + std::string(detail);
        // The detail is the whole text, beginning with where in the file.
        return std::string(detail);
    }
};

// Read in both directions, by parse_config from name to policy and by policy_name back, so a
// printed policy is one the file accepts. A new policy needs an entry here.
constexpr std::array<std::pair<ReceivePolicy, std::string_view>, 4> policy_names{{
    {ReceivePolicy::ask, "ask"},
    {ReceivePolicy::trusted, "trusted"},
    {ReceivePolicy::trusted_only, "trusted-only"},
    {ReceivePolicy::yes, "yes"},
}};

// A value's type as an error names it.
std::string_view type_name(const toml::node& node) {
    // The names carry their article because they end sentences such as "alias must be a string,
    // not an integer".
    switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "true or false";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "a date or time";
    case toml::node_type::none: break;
    }
    return "nothing";
}

// The text of an error at `node`'s line in the file at `path`.
util::Error at(ConfigErrc code, const std::string& path, const toml::node& node, std::string_view what) {
    // Gives texts such as "config.toml:3: alias must not be empty".
    return {code, fmt::format("{}:{}: {}", path, node.source().begin.line, what)};
}

// The string value of `node`, or the error of another type.
util::Result<std::string> string_of(const std::string& path, std::string_view key, const toml::node& node) {
    // value_exact does not convert, so alias = 5 is an error and not the text "5".
    if (const auto value = node.value_exact<std::string>())
        return *value;
    return at(ConfigErrc::wrong_type, path, node, fmt::format("{} must be a string, not {}", key, type_name(node)));
}

// `text` with its control characters escaped as in a TOML basic string, and each of
// `also` after a backslash.
std::string escaped(std::string_view text, std::string_view also = {}) {
    std::string out;
    for (const char c : text) {
        // As a plain char, a UTF-8 byte from 0x80 up could be negative and pass for a control
        // character below 0x20; unsigned, it goes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        // Tested first, so the caller's characters get a backslash whatever they are. With nothing
        // in `also`, backslashes in the text stay single, as for the parser's messages.
        if (also.find(c) != std::string_view::npos)
            out += {'\\', c};
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            out += fmt::format("\\u{:04X}", byte);
        else
            out += c;
    }
    return out;
}

// A TOML basic string as the file would spell it.
std::string quoted(std::string_view text) {
    // The quote and the backslash are what would end or change a basic string: a"b is written
    // "a\"b".
    return "\"" + escaped(text, "\"\\") + "\"";
}

}  // namespace

const boost::system::error_category& config_category() noexcept {
    // Error codes refer to their category and do not copy it, so one instance has to last as long
    // as the program.
    static const ConfigCategory instance;
    return instance;
}

boost::system::error_code make_error_code(ConfigErrc e) noexcept {
    return {static_cast<int>(e), config_category()};
}

std::string default_config_file() {
    const char* value = std::getenv("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as not set.
    const std::string base = value && *value ? std::string(value) : home_dir() + "/.config";
    return base + "/tidewren/config.toml";
}

// Handles "~", "~/dir" and "~user/dir". A path without a leading ~ comes back as it is, and so
// does one whose user is not found; parse_config relies on that remaining ~ to report the unknown
// user.
std::string expand_home(const std::string& path) {
    if (!path.starts_with("~"))
        return path;
    const auto slash = path.find('/');
    // For "~ann/in" the slash is at 4, so the name is the 3 characters after the ~, "ann", and the
    // rest is "/in". Without a slash the name runs to the end and the rest is empty.
    const auto name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (name.empty())
        return home_dir() + rest;
    const passwd* user = ::getpwnam(name.c_str());
    if (!user || !user->pw_dir)
        return path;
    // The passwd record lies in storage the C library reuses, so the directory is copied into the
    // result at once.
    return user->pw_dir + rest;
}

std::string_view policy_name(ReceivePolicy policy) {
    for (const auto& [value, name] : policy_names) {
        if (value == policy)
            return name;
    }
    return "ask";
}

// `path` is used for the messages and kept in the result; nothing is opened here. Keys the file
// leaves out stay unset in Config, which lets settings_in_force fall through to the default.
util::Result<Config> parse_config(std::string_view text, const std::string& path) {
    toml::table table;
    try {
        table = toml::parse(text, path);
    } catch (const toml::parse_error& error) {
        const auto& begin = error.source().begin;
        return util::Error(ConfigErrc::malformed,
                           fmt::format("{}:{}:{}: {}", path, begin.line, begin.column,
                                       // It may quote what it saw, line ends and all: the error stays one line.
                                       escaped(error.description())));
    }
    Config config;
    config.path = path;
    config.found = true;
    // In the file's order, so that the error told is the file's first.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, node] : table)
        entries.emplace_back(&key, &node);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin < b.first->source().begin;
    });
    for (const auto& [key_of, node_of] : entries) {
        const auto& key = *key_of;
        const auto& node = *node_of;
        const std::string_view name = key.str();
        if (name == "alias") {
            auto alias = string_of(path, name, node);
            if (!alias)
                return alias.error();
            if (alias->empty())
                return at(ConfigErrc::bad_value, path, node, "alias must not be empty");
            config.alias = std::move(*alias);
        } else if (name == "download_dir") {
            auto dir = string_of(path, name, node);
            if (!dir)
                return dir.error();
            auto expanded = expand_home(*dir);
            // expand_home leaves the ~ only when the user was not found. This has to come before
            // the test for an absolute path, which would fail too but with a less exact message.
            if (expanded.starts_with("~"))
                return at(ConfigErrc::bad_value, path, node,
                          fmt::format("download_dir begins with {}, but this machine has no such user",
                                      quoted(dir->substr(0, dir->find('/')))));
            // The file has no working directory of its own to be relative to.
            if (!expanded.starts_with("/"))
                return at(ConfigErrc::bad_value, path, node,
                          fmt::format("download_dir must be an absolute path or begin with ~, not {}", quoted(*dir)));
            config.download_dir = std::move(expanded);
        } else if (name == "receive") {
            auto policy = string_of(path, name, node);
            if (!policy)
                return policy.error();
            const auto found = std::find_if(policy_names.begin(), policy_names.end(),
                                            [&](const auto& entry) { return entry.second == *policy; });
            if (found == policy_names.end())
                return at(ConfigErrc::bad_value, path, node,
                          fmt::format(R"(receive must be "ask", "trusted", "trusted-only" or "yes", not {})",
                                      quoted(*policy)));
            config.receive = found->first;
        } else if (name == "qr") {
            // Exact again: 1 or "true" in quotes is not taken for a boolean.
            const auto qr = node.value_exact<bool>();
            if (!qr)
                return at(ConfigErrc::wrong_type, path, node,
                          fmt::format("qr must be true or false, not {}", type_name(node)));
            config.qr = *qr;
        } else {
            // An unknown key is an error and not skipped, so a misspelt setting does not silently
            // leave its default in force.
            return util::Error(ConfigErrc::unknown_key,
                               fmt::format("{}:{}: unknown key {} (the settings are alias, download_dir, receive "
                                           "and qr)",
                                           path, key.source().begin.line, quoted(name)));
        }
    }
    return config;
}

// With must_exist false, a file that is not there is no error: the result has no settings, only
// the path, which run_config still shows.
util::Result<Config> load_config(const std::string& path, bool must_exist) {
    const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Reads errno when called, so it must be called straight after the open or read that failed.
    const auto failed = [&] {
        return util::Error(ConfigErrc::unreadable, fmt::format("{}: {}", path, std::strerror(errno)));
    };
    if (file.get() < 0) {
        // Only a missing file is excused. One that exists but may not be opened is an error even
        // when it need not exist.
        if (errno == ENOENT && !must_exist) {
            Config none;
            none.path = path;
            return none;
        }
        return failed();
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const auto n = ::read(file.get(), chunk, sizeof chunk);
        // A signal interrupted the read before it brought any data, so it is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed();  // a directory: EISDIR
        if (n == 0)
            break;
        // Appended by count, so a zero byte in the file does not cut the text short and reaches
        // the parser.
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return parse_config(text, path);
}

Settings settings_in_force(const Options& options, const Config& config, const Defaults& defaults) {
    // The first of the command line, the file and the default that has the setting.
    const auto pick = [](auto from_command_line, auto from_file, auto fallback) {
        using T = decltype(fallback);
        // Tests whether a value is present, not what it is: for qr, a false from the command line
        // still wins over a true in the file.
        if (from_command_line)
            return Setting<T>{*from_command_line, Origin::command_line};
        if (from_file)
            return Setting<T>{*from_file, Origin::config_file};
        return Setting<T>{fallback, Origin::built_in};
    };
    // Receive's own options are the command line's policy; share's --yes is not.
    std::optional<ReceivePolicy> policy;
    // The narrower policy is tested before the wider one because trusted_only may come with
    // trusted also set, as apply_settings leaves them; the other way round it would be read as
    // plain trusted.
    if (options.command == "receive") {
        if (options.yes)
            policy = ReceivePolicy::yes;
        else if (options.trusted_only)
            policy = ReceivePolicy::trusted_only;
        else if (options.trusted)
            policy = ReceivePolicy::trusted;
        else if (options.ask)
            policy = ReceivePolicy::ask;
    }
    std::optional<bool> qr;
    // With neither option given, qr stays empty and the file or the default decides. no_qr alone
    // gives false; if both are set, qr wins.
    if (options.qr || options.no_qr)
        qr = options.qr;
    return {
        .alias = pick(options.alias, config.alias, defaults.alias),
        .download_dir = pick(options.download_dir, config.download_dir, defaults.download_dir),
        .receive = pick(policy, config.receive, ReceivePolicy::ask),
        .qr = pick(qr, config.qr, true),
    };
}

// Works on its own copy and returns it, so that later code can read plain options without asking
// where a value came from.
Options apply_settings(Options options, const Settings& settings) {
    options.alias = settings.alias.value;
    options.download_dir = settings.download_dir.value;
    // For other commands the policy flags stay as typed, so share's --yes is not overwritten by
    // the file's receive policy.
    if (options.command == "receive") {
        const auto policy = settings.receive.value;
        options.yes = policy == ReceivePolicy::yes;
        // Trusted-only sets both flags, trusted just this one, and ask leaves all three false.
        options.trusted = policy == ReceivePolicy::trusted || policy == ReceivePolicy::trusted_only;
        options.trusted_only = policy == ReceivePolicy::trusted_only;
    }
    options.no_qr = !settings.qr.value;
    return options;
}

int run_config(const Options& options, const Config& config, const Settings& settings) {
    const auto origin_text = [&](Origin origin, std::string_view default_note) {
        switch (origin) {
        case Origin::command_line: return std::string("command line");
        case Origin::config_file: return "config file " + config.path;
        case Origin::built_in: break;
        }
        return default_note.empty() ? std::string("default") : fmt::format("default ({})", default_note);
    };
    // One row of the text output. default_note is shown only when the value is the built-in one.
    struct Line {
        std::string_view key;
        std::string value;  // as TOML
        Origin origin;
        std::string_view default_note;
    };
    const std::vector<Line> lines{
        {"alias", quoted(settings.alias.value), settings.alias.origin, "host name"},
        {"download_dir", quoted(settings.download_dir.value), settings.download_dir.origin,
         "the desktop's download directory"},
        {"receive", quoted(policy_name(settings.receive.value)), settings.receive.origin, ""},
        {"qr", settings.qr.value ? "true" : "false", settings.qr.origin, ""},
    };
    if (options.json) {
        // Indexed by the number of an Origin, so the order here must follow the order of that
        // enum's values.
        static constexpr std::array<std::string_view, 3> origins{"default", "config file", "command line"};
        json::Writer out;
        out.begin_object().key("file").string(config.path).key("found").boolean(config.found);
        // Each setting: {"value":...,"from":...}.
        const auto member = [&](std::string_view key, Origin origin) -> json::Writer& {
            const auto from = origins[static_cast<std::size_t>(origin)];
            // Leaves the setting's object open after the "value" key: the caller must write
            // exactly one value, string or boolean, and then end the object. In the output "from"
            // comes before "value".
            return out.key(key).begin_object().key("from").string(from).key("value");
        };
        member("alias", settings.alias.origin).string(settings.alias.value).end_object();
        member("download_dir", settings.download_dir.origin).string(settings.download_dir.value).end_object();
        member("receive", settings.receive.origin).string(policy_name(settings.receive.value)).end_object();
        member("qr", settings.qr.origin).boolean(settings.qr.value).end_object();
        std::cout << out.end_object().take() << "\n";
        return exit_ok;
    }
    std::cout << fmt::format("# config file {} ({})\n", config.path, config.found ? "found" : "not there");
    std::size_t width = 0;
    // The 3 is for " = " between key and value, so alias = "pc" counts 5 + 3 + 4 = 12. The widest
    // line sets the column where all the # notes begin.
    for (const auto& line : lines)
        width = std::max(width, line.key.size() + 3 + line.value.size());
    for (const auto& line : lines) {
        const auto setting = fmt::format("{} = {}", line.key, line.value);
        std::cout << fmt::format("{:<{}}   # {}\n", setting, width, origin_text(line.origin, line.default_note));
    }
    return exit_ok;
}

}  // namespace tidewren::cli
