// What a front end sends on the control connection: bytes split into lines (fed in
// pieces as reads would give them), each line checked for UTF-8, the first read as the
// start command and every later one as a command. The size of the pieces comes from the
// input's length, so a seed stays a plain text.
//
// Properties: the lines are exactly the input cut at each "\n" (less one "\r" before it),
// whatever the pieces; an error event quoting any line is JSON that reads back.

#include "check.hpp"

#include "control/commands.hpp"
#include "control/events.hpp"
#include "control/line_reader.hpp"
#include "core/json/parser.hpp"
#include "core/util/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace control = tidewren::control;

namespace {

std::vector<std::string> expected_lines(std::string_view input) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < input.size()) {
        auto end = input.find('\n', start);
        const bool ended = end != std::string_view::npos;
        if (!ended)
            end = input.size();
        auto line = input.substr(start, end - start);
        if (ended && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

void take(const std::string& line, bool first) {
    if (!tidewren::util::is_valid_utf8(line))
        return;  // the reader's error: the connection ends
    if (first) {
        (void)control::parse_start_cmd(line);
    } else if (auto cmd = control::parse_cmd(line)) {
        FUZZ_CHECK(tidewren::util::is_valid_utf8(cmd->cmd));
    }
    const auto event = control::to_json(control::event::Error{line});
    FUZZ_CHECK(tidewren::json::parse(event).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t piece = 1 + size % 17;

    control::LineSplitter splitter;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        splitter.feed(input.substr(at, piece));
        while (auto line = splitter.next_line()) {
            take(*line, lines.empty());
            lines.push_back(std::move(*line));
        }
    }
    if (auto rest = splitter.finish()) {
        take(*rest, lines.empty());
        lines.push_back(std::move(*rest));
    }
    FUZZ_CHECK(!splitter.finish());
    FUZZ_CHECK(lines == expected_lines(input));
    return 0;
}
