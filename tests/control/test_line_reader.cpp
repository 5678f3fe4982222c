#include "control/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewren::control {
namespace {

// Feeds `chunks` one after another and collects every line, the unterminated rest last.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) {
        splitter.feed(chunk);
        while (auto line = splitter.next_line())
            lines.push_back(*line);
    }
    if (auto rest = splitter.finish())
        lines.push_back(*rest);
    return lines;
}

TEST(LineSplitter, Table) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\nb\r\n"}, {"a", "b"}},
        {{"a\r", "\nb"}, {"a", "b"}},            // CR and LF in different reads
        {{"x\r\r\n"}, {"x\r"}},                  // only one CR before the LF is dropped
        {{"a\rb\n"}, {"a\rb"}},                  // a CR inside a line stays
        {{"\n\n"}, {"", ""}},
        {{"tail"}, {"tail"}},                    // end of stream ends the last line
        {{"ab", "cd", "\n", "ef"}, {"abcd", "ef"}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.lines, split(c.chunks));
}

TEST(LineSplitter, LongLinesAcrossManyReads) {
    const std::string big(100'000, 'x');
    std::vector<std::string> chunks;
    const std::string text = big + "\n" + big + "\r\nend\n";
    for (std::size_t i = 0; i < text.size(); i += 8192)
        chunks.push_back(text.substr(i, 8192));
    EXPECT_EQ((std::vector<std::string>{big, big, "end"}), split(chunks));
}

}  // namespace
}  // namespace tidewren::control
