/*
 * Spawns a program with its output on pipes, talks to ports as a line-based TCP client, and runs
 * shell commands. Process and LineClient share one scheme: poll until a fixed deadline, append
 * whatever arrives to a buffer, and cut lines from the front of that buffer, so bytes beyond one
 * line wait for the next call. A collected exit status also marks the pid as reaped, which decides
 * whether it may still be signalled.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tidewren::test {

namespace {

// Never returns a negative number, because poll() would take that as waiting without limit.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what is available on `fd` into `out` within the deadline; false at end/error/timeout.
bool read_some(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready <= 0)
        return false;
    char chunk[65536];
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    out.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Ends at end of stream or after two seconds in total, so a descendant that still holds the pipe
// open cannot block the test.
std::string drain_fd(int fd) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (read_some(fd, all, deadline)) {
    }
    return all;
}

}  // namespace

Process::Process(const std::string& binary, const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on 1
    // and 2 lack the flag and stay open there.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent must also close its own write ends here, or reading would not reach end of stream
    // after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    if (rc != 0)
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

// Kills and reaps a child whose status was never collected, so that neither a running process nor
// a zombie is left behind.
Process::~Process() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
}

// Once the status is known the pid has been reaped and may belong to another process, so nothing
// is sent.
void Process::signal(int signal_number) {
    if (!status_ && pid_ > 0)
        ::kill(pid_, signal_number);
}

std::optional<std::string> Process::stdout_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before reading because one read can bring several lines:
        // "a\nb\nc" yields "a", then "b", while "c" waits for its newline or for stdout_rest().
        if (const auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
            auto line = out_buffer_.substr(0, nl);
            out_buffer_.erase(0, nl + 1);
            return line;
        }
        if (!read_some(out_, out_buffer_, deadline))
            return std::nullopt;
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // waitpid() has no timeout of its own, so it is polled without blocking every 5 ms.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported as shells do it: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // Marks the killed process as reaped; this call returns nothing, but a later wait()
            // returns -1.
            status_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::string Process::stderr_text() {
    return drain_fd(err_);
}

std::string Process::stdout_rest() {
    return out_buffer_ + drain_fd(out_);
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

LineClient::LineClient(std::uint16_t port) : fd_(connect_loopback(port)) {}

LineClient::~LineClient() {
    close();
}

void LineClient::send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. A call may accept only part of the bytes, hence the
        // loop.
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool LineClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0)
        return false;
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        // Set on end of stream and on a receive error, but not on a timeout; read_to_end() and
        // silent_for() depend on that difference.
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> LineClient::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            auto line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

std::optional<std::vector<std::string>> LineClient::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    if (!eof_)
        return std::nullopt;
    std::vector<std::string> lines;
    // With eof_ set, fill() returns at once, so this only splits what is buffered; a last piece
    // without a newline is not returned.
    while (auto line = read_line(0ms))
        lines.push_back(*line);
    return lines;
}

bool LineClient::silent_for(std::chrono::milliseconds quiet) {
    // Comparing sizes means that lines buffered earlier but not yet read do not count as noise.
    const auto before = buffer_.size();
    fill(std::chrono::steady_clock::now() + quiet);
    return buffer_.size() == before && !eof_;
}

// Closes only the sending direction: the peer sees end of input while its replies can still be
// read.
void LineClient::shutdown_write() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void LineClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // A second call, such as the one from the destructor, then does nothing.
    fd_ = -1;
}

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.output.append(chunk, n);
    // The output has been read to its end by now, so the command cannot be stuck on a full pipe
    // while pclose() waits for it.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The newline is included because LineClient::send() adds none; the result can be sent as it is.
std::string start_line(std::string_view alias, std::string_view data_dir) {
    return R"({"cmd":"start","alias":")" + std::string(alias) + R"(","deviceModel":"Test","deviceType":"desktop","dataDir":")" +
           std::string(data_dir) + R"(","downloadDir":"/tmp/tw-dl"})" + "\n";
}

}  // namespace tidewren::test
