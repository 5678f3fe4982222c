#pragma once
// How a transfer shows while it runs and once it is over: one bar redrawn in place on a
// terminal (plain lines instead where the command asks for them), and the summary line of
// both sides.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidewren::cli {

/// Where a transfer stands: bytes of the bar's total, and which file of how many.
struct Progress {
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
};

/// A progress bar with its speed and time left. On a terminal it is one line redrawn in
/// place; elsewhere it shows plain lines at most once a second when made with
/// `plain_lines`, and nothing otherwise.
class ProgressBar {
public:
    explicit ProgressBar(bool plain_lines);

    /// Shows `progress`, after `label` (a text safe for the terminal; none when empty).
    /// The speed counts from the first update: what came before took no time of this bar.
    void update(const Progress& progress, std::string_view label = {});
    /// Ends the bar's line, if one is drawn, showing `last` first when given (the bar full,
    /// say). The last progress shown, if any, is last_shown().
    void finish(std::optional<Progress> last = std::nullopt);
    const std::optional<Progress>& last_shown() const { return last_; }

private:
    std::string line(const Progress& progress, double elapsed, std::size_t width) const;

    bool terminal_;
    bool plain_lines_;
    bool drawn_ = false;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::uint64_t first_done_ = 0;
    std::optional<Progress> last_;
    std::string label_;
    std::chrono::steady_clock::time_point last_plain_{};
};

/// What a transfer moved in how long: "1.2 GiB in 12.3 s (98.1 MiB/s)".
std::string transfer_summary(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

}  // namespace tidewren::cli
