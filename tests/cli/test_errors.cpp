// The command line's error codes: the one line printed after "tidewren: " when no helper
// could be started or reached.
#include "cli/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewren::cli {
namespace {

// Checks the wording of the command line's error codes by building a util::Error from a code and a
// detail and comparing its message with the full expected line. Each code places the detail in its
// own way, after a prefix, in brackets or split in two, and all of them must belong to the
// category tidewren.cli.
TEST(CliErrorText, EveryCodeWithAndWithoutDetail) {
    struct Case {
        Errc code;
        std::string detail;
        std::string text;
    };
    // For helper_not_started the detail is divided at its first colon. "exit status 2: error: bad
    // option: x" puts "exit status 2" in brackets and leaves "error: bad option: x", with its own
    // colon, after them.
    const std::vector<Case> cases{
        {Errc::socketpair_failed, "Too many open files", "socketpair: Too many open files"},
        {Errc::pipe_failed, "Too many open files", "pipe: Too many open files"},
        {Errc::spawn_failed, "/opt/tw/helper: No such file or directory",
         "could not start the helper /opt/tw/helper: No such file or directory"},
        {Errc::helper_not_started, "exit status 2", "the helper did not start (exit status 2)"},
        {Errc::helper_not_started, "exit status 2: error: bad option: x",
         "the helper did not start (exit status 2): error: bad option: x"},
        {Errc::start_unanswered, "no answer", "the helper did not answer the start command (no answer)"},
        {Errc::start_refused, "cannot create /x (exit status 1)",
         "the helper could not start: cannot create /x (exit status 1)"},
        {Errc::start_misanswered, R"({"type":"devices","devices":[]})",
         R"(the helper answered the start command with {"type":"devices","devices":[]})"},
    };
    for (const auto& c : cases) {
        const util::Error error(c.code, c.detail);
        EXPECT_EQ(c.text, error.message()) << static_cast<int>(c.code);
        EXPECT_STREQ("tidewren.cli", error.code.category().name());
    }
}

}  // namespace
}  // namespace tidewren::cli
