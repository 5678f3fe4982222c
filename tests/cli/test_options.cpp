// The command line's words as the parser reads them: options anywhere, their short and
// long spellings, values that look like options, and the text of each usage error.
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tidewren::cli {
namespace {

// What a line set, in one line: the command, its arguments, then each option given.
std::string describe(const Options& o) {
    // The order of the parts is fixed here and does not follow the line: "--json send Beta --wait
    // 5" comes out with wait before json. An option that was not set prints nothing, so one
    // comparison also catches an option set by mistake.
    std::ostringstream out;
    out << o.command << " [";
    for (std::size_t i = 0; i < o.arguments.size(); ++i)
        out << (i ? "," : "") << o.arguments[i];
    out << "]";
    // A value that is present but empty would still print as the name and a bare "=", which keeps
    // it apart from an absent one.
    const auto text = [&](const char* name, const std::optional<std::string>& value) {
        if (value)
            out << " " << name << "=" << *value;
    };
    text("alias", o.alias);
    text("data-dir", o.data_dir);
    text("download-dir", o.download_dir);
    text("helper", o.helper);
    text("text", o.text);
    text("pin", o.pin);
    // Presence decides here, not the number: "--wait 0" has to show as wait=0.
    if (o.wait)
        out << " wait=" << o.wait->count();
    // The first entry spells out std::pair because the braced entries after it have no type of
    // their own and take it from there.
    for (const auto& [name, set] : {std::pair{"json", o.json}, {"yes", o.yes}, {"once", o.once},
                                    {"trusted", o.trusted}, {"trusted-only", o.trusted_only}, {"help", o.help},
                                    {"version", o.version}, {"no-qr", o.no_qr}, {"no-pin", o.no_pin}})
        if (set)
            out << " " << name;
    return out.str();
}

// The parse of `words` (after the program's name): describe() of it, or "error: TEXT".
std::string parse(std::vector<std::string> words) {
    // The name takes the place of argv[0]. It goes in before the pointers are collected, since
    // inserting can move the strings and would leave earlier pointers dangling.
    words.insert(words.begin(), "tidewren");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    // The argv of main ends in a null pointer, so this one does too; the count passed below comes
    // from words and leaves it out.
    argv.push_back(nullptr);
    const auto parsed = parse_options(static_cast<int>(words.size()), argv.data());
    if (const auto* error = std::get_if<std::string>(&parsed))
        return "error: " + *error;
    return describe(std::get<Options>(parsed));
}

TEST(ParseOptions, WhatEachLineSets) {
    // A repeated option keeps its last value, whichever spelling set it: "--dir /a --download-dir
    // /b" leaves /b. An option that needs a value takes the next word as it stands, so "--text
    // --json" sets the text and leaves json off, yet "--alias=" with nothing after the sign is an
    // error. --trusted-only switches on trusted as well. A usage error repeats the spelling that
    // was typed, --dir and not --download-dir.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, " []"},
        {{"--json", "send", "Beta", "--wait", "5", "a.txt", "b.txt"}, "send [Beta,a.txt,b.txt] wait=5 json"},
        {{"receive", "-y", "--dir", "/in", "--once"}, "receive [] download-dir=/in yes once"},
        {{"receive", "--yes", "--download-dir", "/in"}, "receive [] download-dir=/in yes"},
        {{"--dir", "/a", "--download-dir", "/b", "receive"}, "receive [] download-dir=/b"},
        {{"--alias", "A", "status", "--alias", "B"}, "status [] alias=B"},
        {{"send", "Beta", "--text", "-"}, "send [Beta] text=-"},
        {{"send", "Beta", "--text", "--json"}, "send [Beta] text=--json"},
        {{"send", "Beta", "--text", "-5 degrees"}, "send [Beta] text=-5 degrees"},
        {{"send", "Beta", "-"}, "send [Beta,-]"},
        {{"receive", "--trusted-only"}, "receive [] trusted trusted-only"},
        {{"share", "--pin", "0042", "--no-qr", "f"}, "share [f] pin=0042 no-qr"},
        {{"share", "--no-pin", "f"}, "share [f] no-pin"},
        {{"--data-dir", "/d", "--helper", "/h", "status"}, "status [] data-dir=/d helper=/h"},
        {{"devices", "--wait", "0"}, "devices [] wait=0"},
        {{"-h"}, " [] help"},
        {{"status", "--help", "--version"}, "status [] help version"},
        {{"--wait"}, "error: --wait needs a number of seconds"},
        {{"devices", "--wait", "soon"}, R"(error: --wait needs a number of seconds, not "soon")"},
        {{"devices", "--wait", "-1"}, R"(error: --wait needs a number of seconds, not "-1")"},
        {{"devices", "--wait", "99999999999"}, R"(error: --wait needs a number of seconds, not "99999999999")"},
        {{"status", "--alias"}, "error: --alias needs a value"},
        {{"receive", "--dir"}, "error: --dir needs a value"},
        {{"send", "Beta", "--text"}, "error: --text needs a value"},
        {{"status", "--bogus"}, "error: unknown option --bogus"},
        {{"--bogus=1", "status"}, "error: unknown option --bogus=1"},
        {{"status", "-x"}, "error: unknown option -x"},
        {{"--json=no", "status"}, "error: --json takes no value"},
        {{"--alias=Box", "status", "--dir=/in"}, "status [] alias=Box download-dir=/in"},
        {{"--alias=", "status"}, "error: --alias needs a value"},
        {{"send", "Beta", "--text", "--alias="}, "send [Beta] text=--alias="},
        {{"-yh", "receive"}, "receive [] yes help"},
        // "--" ends the options: what follows is arguments, whatever it looks like.
        {{"send", "Beta", "--", "--json", "-y"}, "send [Beta,--json,-y]"},
    };
    for (const auto& [words, expected] : cases) {
        std::string line;
        for (const auto& word : words)
            line += word + " ";
        // The joined words tell which case failed, and EXPECT lets the remaining cases run.
        EXPECT_EQ(expected, parse(words)) << line;
    }
}

}  // namespace
}  // namespace tidewren::cli
