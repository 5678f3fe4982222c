/*
 * Turns the socket's bytes into checked lines. The reader asks the splitter for a buffered line
 * first and awaits the socket only when there is none, then feeds what arrived and tries again. At
 * end of stream it hands out the unterminated rest once and reports the end from then on. The
 * splitter's offsets keep start_ <= scan_ <= buffer_.size().
 */
#include "control/line_reader.hpp"

#include "core/util/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tidewren::control {

namespace asio = boost::asio;

void LineSplitter::feed(std::string_view bytes) {
    // Drop what was handed out once it is most of the buffer, so a long session does not
    // keep every line it ever read.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        // Cannot wrap, as scan_ is never below start_: with "ab\ncd" buffered, "ab" returned and
        // "cd" searched, 3 and 5 become 0 and 2.
        scan_ -= start_;
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::next_line() {
    const auto newline = buffer_.find('\n', scan_);
    if (newline == std::string::npos) {
        scan_ = buffer_.size();
        return std::nullopt;
    }
    auto end = newline;
    if (end > start_ && buffer_[end - 1] == '\r')
        --end;
    std::string line = buffer_.substr(start_, end - start_);
    start_ = scan_ = newline + 1;
    return line;
}

std::optional<std::string> LineSplitter::finish() {
    if (start_ >= buffer_.size())
        return std::nullopt;
    std::string rest = buffer_.substr(start_);
    start_ = scan_ = buffer_.size();
    return rest;
}

asio::awaitable<LineRead> LineReader::next_line() {
    for (;;) {
        auto line = splitter_.next_line();
        if (!line && at_end_)
            line = splitter_.finish();
        if (line) {
            // Checked on whole lines, since a character can be split between two reads. A refused
            // line is already consumed, so a later call goes on to the one after it.
            if (!util::is_valid_utf8(*line))
                co_return LineRead{LineRead::Kind::error, "stream did not contain valid UTF-8"};
            co_return LineRead{LineRead::Kind::line, std::move(*line)};
        }
        if (at_end_)
            co_return LineRead{LineRead::Kind::end, {}};

        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            at_end_ = true;
            continue;
        }
        if (ec)
            co_return LineRead{LineRead::Kind::error, ec.message()};
        splitter_.feed(std::string_view(chunk_.data(), n));
    }
}

}  // namespace tidewren::control
