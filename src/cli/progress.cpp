#include "cli/progress.hpp"

#include "cli/environment.hpp"
#include "cli/format.hpp"
#include "core/util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

namespace tidewren::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plain progress lines (output not a terminal) come at most this often.
constexpr auto plain_progress_interval = 1s;
// The most of a line a label takes, in bytes, so the bar keeps its room.
constexpr std::size_t max_label_bytes = 32;
// The width of a plain line, with no terminal to fit.
constexpr std::size_t plain_line_width = 200;

double rate(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
}

}  // namespace

ProgressBar::ProgressBar(bool plain_lines) : terminal_(is_terminal()), plain_lines_(plain_lines) {}

std::string ProgressBar::line(const Progress& progress, double elapsed, std::size_t width) const {
    const auto moved = progress.bytes_done >= first_done_ ? progress.bytes_done - first_done_ : 0;
    const auto label = label_.empty() ? std::string() : label_ + " ";
    const auto room = width > label.size() ? width - label.size() : 0;
    return label + progress_line(progress.bytes_done, progress.bytes_total, progress.files_done,
                                 progress.files_total, rate(moved, elapsed), room);
}

void ProgressBar::update(const Progress& progress, std::string_view label) {
    if (!terminal_ && !plain_lines_)
        return;
    const auto now = Clock::now();
    if (!started_) {
        started_ = now;
        first_done_ = progress.bytes_done;
    }
    last_ = progress;
    label_ = std::string(label.substr(0, util::utf8_prefix_length(label, max_label_bytes)));
    const double elapsed = std::chrono::duration<double>(now - *started_).count();
    if (terminal_) {
        std::cout << "\r\x1b[K" << line(progress, elapsed, terminal_width() - 1) << std::flush;
        drawn_ = true;
    } else if (now - last_plain_ >= plain_progress_interval) {
        last_plain_ = now;
        std::cout << line(progress, elapsed, plain_line_width) << std::endl;
    }
}

void ProgressBar::finish(std::optional<Progress> last) {
    if (drawn_ && last) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - *started_).count();
        std::cout << "\r\x1b[K" << line(*last, elapsed, terminal_width() - 1);
    }
    if (drawn_)
        std::cout << "\n";
    drawn_ = false;
}

std::string transfer_summary(std::uint64_t bytes, Clock::duration elapsed) {
    const double seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
    // A transfer shorter than a second still shows a time its rate agrees with.
    return fmt::format("{} in {:.{}f} s ({}/s)", format_size(bytes), seconds, seconds < 0.995 ? 2 : 1,
                       format_size(static_cast<std::uint64_t>(rate(bytes, seconds))));
}

}  // namespace tidewren::cli
