#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tidewren::control {

/// Splits the control connection's bytes into lines. A line ends at "\n"; the "\n" and a
/// "\r" right before it are not part of it. Lines have no length limit.
class LineSplitter {
public:
    /// Appends bytes read from the connection.
    void feed(std::string_view bytes);
    /// The next complete line, if one is buffered.
    std::optional<std::string> next_line();
    /// At end of stream: the unterminated rest, if any, as a last line.
    std::optional<std::string> finish();

private:
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet returned
    std::size_t scan_ = 0;   // bytes before this offset hold no "\n"
};

/// What reading the next line gave.
struct LineRead {
    enum class Kind {
        line,   ///< `text` holds the line
        end,    ///< end of stream, no more lines
        error,  ///< `text` holds the read error
    };
    Kind kind;
    std::string text;
};

/// Reads lines of UTF-8 text from the control connection (a TCP connection or a UNIX
/// stream socket alike), 8192 bytes at a time. A line that is not valid UTF-8 is a read
/// error, as is any socket error.
class LineReader {
public:
    static constexpr std::size_t buffer_size = 8192;

    explicit LineReader(boost::asio::generic::stream_protocol::socket& socket) : socket_(socket) {}

    /// The next line. Cancellable: the bytes read so far stay buffered.
    boost::asio::awaitable<LineRead> next_line();

private:
    boost::asio::generic::stream_protocol::socket& socket_;
    LineSplitter splitter_;
    std::array<char, buffer_size> chunk_{};
    bool at_end_ = false;
};

}  // namespace tidewren::control
