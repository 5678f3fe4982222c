#pragma once
// Drives a built binary as a front end would: spawn it with pipes on standard output and
// error, read its lines, connect to its ports. Every wait has a deadline so a broken
// helper fails a test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tidewren::test {

using namespace std::chrono_literals;

/// Generous upper bound for anything that should happen at once.
inline constexpr std::chrono::milliseconds patience = 10s;

class Process {
public:
    /// Starts `binary` with `args` (program name excluded).
    Process(const std::string& binary, const std::vector<std::string>& args);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    /// The next line of standard output, without "\n"; nothing at end or timeout.
    std::optional<std::string> stdout_line(std::chrono::milliseconds timeout = patience);
    /// Waits for the exit status; nothing on timeout (the process is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout = patience);
    /// Sends `signal_number` to the process while it runs.
    void signal(int signal_number);
    /// Everything written to standard error (call after wait()).
    std::string stderr_text();
    /// Everything written to standard output after the lines already read (after wait()).
    std::string stdout_rest();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buffer_;
    std::optional<int> status_;
};

/// A TCP connection to 127.0.0.1:port (close-on-exec); -1 when it could not be made.
int connect_loopback(std::uint16_t port);

/// A descriptor a `LineClient` takes over: a connected stream socket (one end of a
/// socketpair, say).
struct AdoptFd {
    int fd = -1;
};

/// A client of newline-delimited text over TCP, or over any connected stream socket.
class LineClient {
public:
    /// Connects to 127.0.0.1:port; check connected().
    explicit LineClient(std::uint16_t port);
    /// Speaks over `adopted.fd`, and closes it when done.
    explicit LineClient(AdoptFd adopted) : fd_(adopted.fd) {}
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    /// The next line without "\n"; nothing at end of stream or timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = patience);
    /// Reads every remaining line until the peer closes; nothing on timeout.
    std::optional<std::vector<std::string>> read_to_end(std::chrono::milliseconds timeout = patience);
    /// True when nothing arrives within `quiet` (and the connection stays open).
    bool silent_for(std::chrono::milliseconds quiet);
    void shutdown_write();
    void close();

private:
    // Reads once into the buffer; false at end of stream, error or deadline.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

/// What a finished command printed and how it ended.
struct CommandResult {
    int status = -1;
    std::string output;
};

/// Runs `command` through the shell and collects its standard output.
CommandResult run_command(const std::string& command);

/// The helper's start command with the given alias.
std::string start_line(std::string_view alias, std::string_view data_dir = "/tmp/tw-data");

}  // namespace tidewren::test
