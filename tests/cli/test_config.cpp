// The config file: what it gives, how it merges with the command line and the defaults,
// and the errors that name where in the file it went wrong.
#include "cli/config.hpp"

#include "support/certificates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tidewren::cli {
namespace {

namespace fs = std::filesystem;

// Checks how config text, command-line words and built-in defaults become the settings in force,
// and how faults in the file are worded. The helpers turn words into Options and text into a
// Config. The settings tests pass both with the defaults to settings_in_force, and one goes on to
// apply_settings, which writes the outcome back into Options. The file tests call parse_config,
// load_config, default_config_file and expand_home directly. The environment is shared by the
// whole process, so tests that depend on HOME or XDG_CONFIG_HOME set them first and put them back
// afterwards.
const std::string path = "/home/u/.config/tidewren/config.toml";
// Both values differ from what whole_file sets, so a test can tell a default from a value that
// came out of the file.
const Defaults defaults{.alias = "host", .download_dir = "/home/u/Downloads"};

// HOME for one test, as the user's shell would have it.
class Home {
public:
    // Copies the old value before setenv runs, because the pointer from getenv may no longer hold
    // that text once the environment changes. The last argument, 1, makes setenv overwrite a HOME
    // that is already there.
    explicit Home(const std::string& home) {
        if (const char* old = std::getenv("HOME"))
            old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    // Puts back exactly what was there: a HOME that was unset is removed again, not left as an
    // empty string.
    ~Home() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    // Empty means HOME was not set at all, which differs from HOME being set to an empty string.
    std::optional<std::string> old_;
};

// A command line written as its words after "tidewren", parsed.
std::variant<Options, std::string> parse_words(std::vector<std::string> words) {
    // parse_options gets its words as main would, with the program's name in the first place, so
    // the words under test begin at index 1.
    words.insert(words.begin(), "tidewren");
    std::vector<char*> argv;
    // The pointers lead into the strings held by words, so words must not grow or shrink from here
    // until parse_options returns. This is also why the program's name goes in before the loop.
    for (auto& word : words)
        argv.push_back(word.data());
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

// The options of a command line that fits.
Options parse(const std::vector<std::string>& words) {
    // Two stages can refuse a command line: parse_options, which then returns a message instead of
    // Options, and command_error, which looks at Options that did parse. This helper demands that
    // both accept it.
    auto parsed = parse_words(words);
    // The streamed message is evaluated only if the check fails, so std::get<std::string> does not
    // run on a variant that holds Options.
    EXPECT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
    // If parsing failed, this std::get throws std::bad_variant_access and ends the test, since
    // there are no Options to go on with.
    auto options = std::get<Options>(std::move(parsed));
    EXPECT_EQ(std::nullopt, command_error(options)) << *command_error(options);
    return options;
}

// For text that is meant to be good. An error is recorded as a test failure together with its
// message, and an empty Config is returned so that the remaining cases still run.
Config parsed(const std::string& text) {
    auto config = parse_config(text, path);
    EXPECT_TRUE(config) << config.error();
    return config ? *config : Config{};
}

const std::string whole_file = R"(alias = "Laptop"
download_dir = "/srv/in"
receive = "trusted-only"
qr = false
)";

TEST(ConfigSettings, TheCommandLineWinsOverTheFileAndTheFileOverTheDefaults) {
    // The rows with ~ expect paths under /home/u, so HOME has to be fixed before any file text is
    // parsed, and it stays so until the test ends.
    const Home home("/home/u");
    struct Case {
        std::string name;
        std::string file;
        std::vector<std::string> words;
        // Each expected setting is a value together with the origin it must be credited to.
        Setting<std::string> alias;
        Setting<std::string> download_dir;
        Setting<ReceivePolicy> receive;
        Setting<bool> qr;
    };
    const auto def = Origin::built_in;
    const auto file = Origin::config_file;
    const auto line = Origin::command_line;
    // Each row gives a name, the file's text, the words, then the expected alias, download
    // directory, receive policy and qr. In the row with --ask over a file's yes, the file offers
    // yes and the command line ask. The result is ask, which is also the default, so the origin
    // command_line is what shows that the option decided it. The ~root row expects root's home to
    // be /root.
    const std::vector<Case> cases{
        {"no file", "", {"receive"}, {"host", def}, {"/home/u/Downloads", def}, {ReceivePolicy::ask, def}, {true, def}},
        {"only comments", "# nothing set\n\n", {"receive"}, {"host", def}, {"/home/u/Downloads", def},
         {ReceivePolicy::ask, def}, {true, def}},
        {"every key from the file", whole_file, {"receive"}, {"Laptop", file}, {"/srv/in", file},
         {ReceivePolicy::trusted_only, file}, {false, file}},
        {"every key from the command line", whole_file,
         {"--alias", "Desk", "--download-dir", "/tmp/x", "receive", "--yes", "--qr"}, {"Desk", line}, {"/tmp/x", line},
         {ReceivePolicy::yes, line}, {true, line}},
        {"--dir is the download directory", whole_file, {"receive", "--dir", "/tmp/y"}, {"Laptop", file},
         {"/tmp/y", line}, {ReceivePolicy::trusted_only, file}, {false, file}},
        {"--ask over a file's yes", "receive = \"yes\"", {"receive", "--ask"}, {"host", def},
         {"/home/u/Downloads", def}, {ReceivePolicy::ask, line}, {true, def}},
        {"--trusted over a file's ask", "receive = \"ask\"", {"receive", "--trusted"}, {"host", def},
         {"/home/u/Downloads", def}, {ReceivePolicy::trusted, line}, {true, def}},
        {"--trusted-only over a file's trusted", "receive = \"trusted\"", {"receive", "--trusted-only"},
         {"host", def}, {"/home/u/Downloads", def}, {ReceivePolicy::trusted_only, line}, {true, def}},
        {"--no-qr over a file's true", "qr = true", {"share", "--no-qr", "f"}, {"host", def},
         {"/home/u/Downloads", def}, {ReceivePolicy::ask, def}, {false, line}},
        // Share's --yes lets browsers download without asking: it says nothing of offers.
        {"share's --yes is not receive's", "receive = \"trusted\"", {"share", "--yes", "f"}, {"host", def},
         {"/home/u/Downloads", def}, {ReceivePolicy::trusted, file}, {true, def}},
        {"~ expanded", "download_dir = \"~/in box\"", {"status"}, {"host", def}, {"/home/u/in box", file},
         {ReceivePolicy::ask, def}, {true, def}},
        {"~ alone", "download_dir = \"~\"", {"status"}, {"host", def}, {"/home/u", file}, {ReceivePolicy::ask, def},
         {true, def}},
        {"~root expanded", "download_dir = \"~root/in\"", {"status"}, {"host", def}, {"/root/in", file},
         {ReceivePolicy::ask, def}, {true, def}},
        {"an alias of any script", "alias = \"Küche 🍳\"", {"status"}, {"Küche 🍳", file},
         {"/home/u/Downloads", def},
         {ReceivePolicy::ask, def}, {true, def}},
    };
    for (const auto& c : cases) {
        // The command line comes first, then the file, then the defaults, and for each setting the
        // first of them that has something to say decides.
        const auto settings = settings_in_force(parse(c.words), parsed(c.file), defaults);
        // Value and origin are compared separately, because a right value may come from the wrong
        // place when two sources agree.
        EXPECT_EQ(c.alias.value, settings.alias.value) << c.name;
        EXPECT_EQ(c.alias.origin, settings.alias.origin) << c.name;
        EXPECT_EQ(c.download_dir.value, settings.download_dir.value) << c.name;
        EXPECT_EQ(c.download_dir.origin, settings.download_dir.origin) << c.name;
        EXPECT_EQ(c.receive.value, settings.receive.value) << c.name;
        EXPECT_EQ(c.receive.origin, settings.receive.origin) << c.name;
        EXPECT_EQ(c.qr.value, settings.qr.value) << c.name;
        EXPECT_EQ(c.qr.origin, settings.qr.origin) << c.name;
    }
}

TEST(ConfigSettings, ThePolicyInForceBecomesReceivesOptionsAndOnlyItsOwn) {
    struct Case {
        std::string file;
        std::vector<std::string> words;
        // These four are the plain flags of Options that the policy and qr are turned into. The
        // last is reversed: qr = false in the file becomes no_qr = true.
        bool yes;
        bool trusted;
        bool trusted_only;
        bool no_qr;
    };
    // The ask policy is all three receive flags off. The trusted-only policy switches on two,
    // trusted and trusted_only, so the row with trusted-only and qr = false expects false, true,
    // true, true. The share rows show that a receive policy from the file leaves share's flags as
    // the command line gave them.
    const std::vector<Case> cases{
        {"", {"receive"}, false, false, false, false},
        {"receive = \"yes\"", {"receive"}, true, false, false, false},
        {"receive = \"trusted\"", {"receive"}, false, true, false, false},
        {"receive = \"trusted-only\"\nqr = false", {"receive"}, false, true, true, true},
        {"receive = \"yes\"", {"receive", "--ask"}, false, false, false, false},
        {"receive = \"yes\"\nqr = false", {"receive", "--qr"}, true, false, false, false},
        // Share asks about browsers unless its own --yes says otherwise.
        {"receive = \"yes\"", {"share", "f"}, false, false, false, false},
        {"receive = \"trusted\"", {"share", "--yes", "f"}, true, false, false, false},
    };
    for (const auto& c : cases) {
        // The same options are used twice: settings_in_force reads them to find what was given,
        // and apply_settings starts from them to build the result.
        const auto given = parse(c.words);
        const auto options = apply_settings(given, settings_in_force(given, parsed(c.file), defaults));
        // These cases have no name of their own, so the file's text and the last word stand in for
        // one in failure messages.
        const auto name = c.file + " | " + c.words.back();
        EXPECT_EQ(c.yes, options.yes) << name;
        EXPECT_EQ(c.trusted, options.trusted) << name;
        EXPECT_EQ(c.trusted_only, options.trusted_only) << name;
        EXPECT_EQ(c.no_qr, options.no_qr) << name;
        // No case sets an alias or a download directory, yet both must be filled in from the
        // defaults afterwards. An option left empty would show up as "" and fail.
        EXPECT_EQ("host", options.alias.value_or("")) << name;
        EXPECT_EQ("/home/u/Downloads", options.download_dir.value_or("")) << name;
    }
}

// The options that say what the file would otherwise say, where they do not fit.
TEST(ConfigSettings, OptionsAgainstTheFileThatDoNotFit) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"share", "--ask", "f"}, "--ask goes with receive"},
        {{"receive", "--ask", "--yes"}, "--ask asks about every offer: give --ask, --yes or --trusted, not two of them"},
        {{"receive", "--trusted-only", "--ask"},
         "--ask asks about every offer: give --ask, --yes or --trusted, not two of them"},
        {{"receive", "--qr", "--no-qr"}, "give --qr or --no-qr, not both"},
        {{"config", "show"}, "config takes no arguments"},
        {{"--config"}, "--config needs a value"},
    };
    for (const auto& [words, error] : cases) {
        // Calls parse_words and not parse, since parse would report these refused command lines as
        // test failures.
        const auto parsed = parse_words(words);
        const auto* options = std::get_if<Options>(&parsed);
        // The message may come from either stage: from parse_options if it returned no Options,
        // otherwise from command_error. If neither objects, "no error" takes its place and the
        // comparison fails with something readable.
        const auto text = options ? command_error(*options).value_or("no error") : std::get<std::string>(parsed);
        EXPECT_EQ(error, text) << words.front();
    }
}

TEST(ConfigFile, ErrorsNameWhereInTheFile) {
    struct Case {
        std::string text;
        ConfigErrc code;
        // For malformed text this is just the beginning of the message, up to the column. For the
        // other codes it is the whole message.
        std::string message;
    };
    const std::vector<Case> cases{
        {"alias = \"Laptop\"\nqr = tru\n", ConfigErrc::malformed, path + ":2:9: "},
        {"alias = \"Laptop\n", ConfigErrc::malformed, path + ":1:16: "},
        {"qr = true\nqr = false\n", ConfigErrc::malformed, path + ":2:6: "},
        {"qr = true\n[table\n", ConfigErrc::malformed, path + ":2:7: "},
        {"alias = \"Laptop\"\n\n  alais = \"Desk\"\n", ConfigErrc::unknown_key,
         path + ":3: unknown key \"alais\" (the settings are alias, download_dir, receive and qr)"},
        {"[receive]\nmode = \"ask\"\n", ConfigErrc::wrong_type,
         path + ":1: receive must be a string, not a table"},
        {"\nalias = 7\n", ConfigErrc::wrong_type, path + ":2: alias must be a string, not an integer"},
        // The file's first error, whatever the order of its keys.
        {"qr = \"no\"\nalias = 7\n", ConfigErrc::wrong_type, path + ":1: qr must be true or false, not a string"},
        {"download_dir = [\"/a\"]\n", ConfigErrc::wrong_type,
         path + ":1: download_dir must be a string, not an array"},
        {"qr = \"no\"\n", ConfigErrc::wrong_type, path + ":1: qr must be true or false, not a string"},
        {"qr = 0\n", ConfigErrc::wrong_type, path + ":1: qr must be true or false, not an integer"},
        {"receive = \"maybe\"\n", ConfigErrc::bad_value,
         path + R"(:1: receive must be "ask", "trusted", "trusted-only" or "yes", not "maybe")"},
        {"receive = \"Yes\"\n", ConfigErrc::bad_value,
         path + R"(:1: receive must be "ask", "trusted", "trusted-only" or "yes", not "Yes")"},
        {"download_dir = \"in\"\n", ConfigErrc::bad_value,
         path + ":1: download_dir must be an absolute path or begin with ~, not \"in\""},
        {"download_dir = \"~no-such-user-here/in\"\n", ConfigErrc::bad_value,
         path + ":1: download_dir begins with \"~no-such-user-here\", but this machine has no such user"},
        {"alias = \"\"\n", ConfigErrc::bad_value, path + ":1: alias must not be empty"},
    };
    for (const auto& c : cases) {
        const auto config = parse_config(c.text, path);
        // Stops the test here if the text was accepted, because there would be no error to read
        // below.
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(make_error_code(c.code), config.error().code) << c.text;
        // Where toml++ stopped, then its description on the same line.
        if (c.code == ConfigErrc::malformed) {
            // A find result of 0 means the message begins with the expected position. What follows
            // is the TOML parser's own wording, so it is not compared.
            EXPECT_EQ(0u, config.error().message().find(c.message)) << config.error().message();
            EXPECT_EQ(std::string::npos, config.error().message().find('\n')) << config.error().message();
        } else {
            EXPECT_EQ(c.message, config.error().message()) << c.text;
        }
    }
}

TEST(ConfigFile, AMissingFileIsNoErrorUnlessNamed) {
    const auto dir = test::make_temp_dir("tw-config");
    const auto file = (dir / "config.toml").string();
    // Nothing has been written to the directory yet, so the file is absent. With false as the
    // second argument that is not an error: the result has found = false, no alias, and still the
    // path that was looked for.
    const auto missing = load_config(file, false);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->found);
    EXPECT_EQ(file, missing->path);
    EXPECT_FALSE(missing->alias);

    // The same absent path with true, as for a file the user named, is an error that carries the
    // system's reason.
    const auto named = load_config(file, true);
    ASSERT_FALSE(named);
    EXPECT_EQ("could not read the config file " + file + ": No such file or directory", named.error().message());

    // Only absence is forgiven. A path that exists but cannot be read as a file is an error even
    // when the user did not name it.
    const auto directory = load_config(dir.string(), false);
    ASSERT_FALSE(directory);
    EXPECT_EQ(make_error_code(ConfigErrc::unreadable), directory.error().code);

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // load_config opens the file.
    std::ofstream(file) << "alias = \"Laptop\"\nqr = tru\n";
    const auto malformed = load_config(file, false);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(0u, malformed.error().message().find(file + ":2:9: ")) << malformed.error().message();

    // Opening the stream again empties the file first, so the malformed text is replaced and not
    // added to.
    std::ofstream(file) << whole_file;
    const auto found = load_config(file, false);
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->found);
    EXPECT_EQ("Laptop", found->alias.value_or(""));
    fs::remove_all(dir);
}

TEST(ConfigFile, DefaultFileAndHomeExpansion) {
    const Home home("/home/u");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Keeps a copy, as the pointer from getenv may not outlive the changes to the variable below.
    // An empty optional records that it was unset.
    const std::optional<std::string> old_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::unsetenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset, the path is built from HOME and .config. These are EXPECT
    // checks, so a failure still goes on to restore the variable.
    EXPECT_EQ("/home/u/.config/tidewren/config.toml", default_config_file());
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // XDG_CONFIG_HOME takes the place of the whole /home/u/.config part, not just of the home
    // directory.
    EXPECT_EQ("/cfg/tidewren/config.toml", default_config_file());
    if (old_xdg)
        ::setenv("XDG_CONFIG_HOME", old_xdg->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");

    // Only a ~ at the very start is expanded, and what follows the name is kept as it is, even a
    // lone slash. A user that does not exist leaves the text unchanged here, whereas parse_config
    // reports the same text as a bad value.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"~", "/home/u"},
        {"~/", "/home/u/"},
        {"~/in", "/home/u/in"},
        {"~root", "/root"},
        {"~root/in", "/root/in"},
        {"~no-such-user-here/in", "~no-such-user-here/in"},
        {"/srv/~/in", "/srv/~/in"},
        {"in~", "in~"},
    };
    for (const auto& [given, expanded] : cases)
        EXPECT_EQ(expanded, expand_home(given)) << given;
}

}  // namespace
}  // namespace tidewren::cli
