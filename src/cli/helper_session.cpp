#include "cli/helper_session.hpp"

#include "cli/device_socket.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tidewren::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the helper has to answer "start".
constexpr auto start_patience = 30s;
// The descriptor under which the helper finds its end of the control connection.
constexpr int helper_control_fd = 3;
// How long a stopping helper has before it is killed.
constexpr auto stop_patience = 5s;

// Written to by the SIGINT handler, read by wait().
int interrupt_pipe[2] = {-1, -1};

// Does nothing but write(), which is allowed in a signal handler. The pipe is non-blocking, so the
// handler cannot hang on a full pipe, and a byte lost then does not matter because others are
// waiting.
void on_interrupt(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(interrupt_pipe[1], &byte, 1);
}

std::string system_error(int error) {
    return std::strerror(error);
}

// Collects output until end of file, an error or half a second of silence, so a helper that is
// still running cannot hold this up for good.
std::string read_all(int fd) {
    std::string out;
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 500) > 0) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// The helper's exit status text once it has ended ("exit status 2", "killed by signal 9").
std::string exit_text(pid_t pid) {
    int status = 0;
    // 50 tries, 100 ms apart, give the helper about 5 seconds to end.
    for (int i = 0; i < 50; ++i) {
        const auto done = ::waitpid(pid, &status, WNOHANG);
        // This collects the child. Its pid may then be reused by the system, so callers must drop
        // it afterwards.
        if (done == pid) {
            if (WIFEXITED(status))
                return fmt::format("exit status {}", WEXITSTATUS(status));
            if (WIFSIGNALED(status))
                return fmt::format("killed by signal {}", WTERMSIG(status));
        }
        ::usleep(100'000);
    }
    return "still running";
}

}  // namespace

void HelperSession::catch_interrupts(bool terminate_too) {
    if (interrupt_pipe[0] >= 0)
        return;
    if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    if (terminate_too)
        ::sigaction(SIGTERM, &action, nullptr);
}

bool HelperSession::pause(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return true;
        pollfd p{interrupt_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & POLLIN)) {
            char drained[16];
            while (::read(interrupt_pipe[0], drained, sizeof drained) > 0) {
            }
            return false;
        }
    }
}

HelperSession::HelperSession(pid_t pid, int stdout_fd, int stderr_fd, int socket)
    : pid_(pid), stdout_(stdout_fd), stderr_(stderr_fd), socket_(socket) {}

HelperSession::HelperSession(HelperSession&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      socket_(std::exchange(other.socket_, -1)),
      port_(other.port_),
      alias_(std::move(other.alias_)),
      server_(std::exchange(other.server_, -1)),
      sideline_(std::exchange(other.sideline_, nullptr)),
      lines_(std::move(other.lines_)),
      closed_(other.closed_) {}

HelperSession::~HelperSession() {
    stop();
}

util::Result<HelperSession> HelperSession::open(const std::string& helper_binary, const control::StartCmd& start) {
    using Result = util::Result<HelperSession>;
    const auto fail = [](Errc code, std::string detail = {}) {
        return Result(boost::system::in_place_error, code, std::move(detail));
    };
    // The control connection is one end of a socketpair the helper inherits: there is no
    // port for another local process to connect to first.
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        return fail(Errc::socketpair_failed, system_error(errno));
    const auto close_all = [](std::initializer_list<int> fds) {
        for (const int fd : fds)
            ::close(fd);
    };
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        close_all({control[0], control[1]});
        return fail(Errc::pipe_failed, system_error(error));
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        close_all({control[0], control[1], out_pipe[0], out_pipe[1]});
        return fail(Errc::pipe_failed, system_error(error));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The helper writes nothing on standard output with --control-fd; the pipe keeps
    // anything it might write out of this program's own output.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The helper's end of the socketpair, the one descriptor it inherits besides the
    // standard three (a dup2 clears close-on-exec, even onto itself).
    posix_spawn_file_actions_adddup2(&actions, control[1], helper_control_fd);
    // A process group of its own keeps the terminal's Ctrl-C from the helper: this program
    // decides what an interrupt means (cancel the transfer, then stop the helper).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const auto fd_text = std::to_string(helper_control_fd);
    std::vector<char*> argv{const_cast<char*>(helper_binary.c_str()), const_cast<char*>("--control-fd"),
                            const_cast<char*>(fd_text.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, helper_binary.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the helper holds its end now: when it ends, this side reads the end of stream.
    close_all({control[1], out_pipe[1], err_pipe[1]});
    if (spawned != 0) {
        close_all({control[0], out_pipe[0], err_pipe[0]});
        return fail(Errc::spawn_failed, fmt::format("{}: {}", helper_binary, system_error(spawned)));
    }
    HelperSession session(pid, out_pipe[0], err_pipe[0], control[0]);

    session.send_line(control::to_json(start));
    std::optional<Event> event;
    const auto wake = session.wait(event, std::chrono::duration_cast<std::chrono::milliseconds>(start_patience));
    if (wake == Wake::closed) {
        // It ended without a word on the connection: not a helper, a helper refusing its
        // command line, ... What it wrote on standard error has been passed on already;
        // whatever is left goes with the error.
        auto reason = session.stderr_ >= 0 ? read_all(session.stderr_) : std::string();
        while (!reason.empty() && reason.back() == '\n')
            reason.pop_back();
        const auto status = exit_text(pid);
        session.pid_ = -1;
        return fail(Errc::helper_not_started, reason.empty() ? status : status + ": " + reason);
    }
    if (wake != Wake::event)
        return fail(Errc::start_unanswered, "no answer");
    if (const auto* error = event->as<control::event::Error>()) {
        const auto status = exit_text(pid);
        session.pid_ = -1;
        return fail(Errc::start_refused, fmt::format("{} ({})", error->message, status));
    }
    const auto* started = event->as<control::event::Started>();
    if (!started)
        return fail(Errc::start_misanswered, event->line);
    session.port_ = started->port;
    session.alias_ = started->alias;
    return Result(boost::system::in_place_value, std::move(session));
}

std::optional<HelperSession> HelperSession::join(const std::string& device_socket) {
    const auto connection = connect_device(device_socket);
    if (!connection)
        return std::nullopt;
    HelperSession session(-1, -1, -1, connection->fd);
    session.server_ = connection->server;
    std::optional<Event> event;
    if (session.wait(event, std::chrono::duration_cast<std::chrono::milliseconds>(start_patience)) != Wake::event)
        return std::nullopt;
    const auto* started = event->as<control::event::Started>();
    if (!started)
        return std::nullopt;
    session.port_ = started->port;
    session.alias_ = started->alias;
    return session;
}

void HelperSession::command(const control::Cmd& cmd) {
    send_line(control::to_json(cmd));
}

void HelperSession::send_line(std::string line) {
    if (socket_ < 0)
        return;
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL turns a connection closed by the helper into an error return; SIGPIPE would
        // end this program. send() may take only part of the line, hence the loop.
        const auto n = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The rest of the line is dropped without a report to the caller.
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

Wake HelperSession::wait(std::optional<Event>& event, std::chrono::milliseconds timeout, bool watch_input) {
    event.reset();
    const auto deadline = Clock::now() + timeout;
    std::vector<pollfd> fds;
    for (;;) {
        while (auto line = lines_.next_line()) {
            auto parsed = control::parse_event(*line);
            if (!parsed)
                continue;  // not an event: nothing a front end can act on
            event = Event{std::move(*line), std::move(*parsed)};
            if (sideline_)
                sideline_->seen(*event);
            return Wake::event;
        }
        if (closed_)
            return Wake::closed;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Wake::timeout;
        fds.assign({{socket_, POLLIN, 0},
                    {interrupt_pipe[0], POLLIN, 0},
                    {watch_input ? 0 : -1, POLLIN, 0},
                    {stderr_, POLLIN, 0}});
        if (sideline_)
            sideline_->watch(fds);
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return Wake::closed;
        if (ready <= 0)
            continue;
        if (sideline_ && fds.size() > 4)
            sideline_->serve(fds.data() + 4, fds.size() - 4);
        // The helper's log (TIDEWREN_LOG) goes on to our standard error, so a full pipe
        // never holds the helper up.
        if (fds[3].revents & (POLLIN | POLLHUP)) {
            char chunk[4096];
            const auto n = ::read(stderr_, chunk, sizeof chunk);
            if (n > 0) {
                [[maybe_unused]] auto written = ::write(STDERR_FILENO, chunk, static_cast<std::size_t>(n));
            } else if (n == 0) {
                ::close(stderr_);
                stderr_ = -1;
            }
        }
        if (fds[1].revents & POLLIN) {
            char drained[16];
            while (::read(interrupt_pipe[0], drained, sizeof drained) > 0) {
            }
            return Wake::interrupt;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[65536];
            const auto n = ::recv(socket_, chunk, sizeof chunk, 0);
            if (n > 0)
                lines_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
            else if (n == 0 || errno != EINTR)
                closed_ = true;
            continue;
        }
        if (fds[2].revents & (POLLIN | POLLHUP))
            return Wake::input;
    }
}

void HelperSession::stop() {
    if (socket_ >= 0 && server_ < 0) {
        command(control::Cmd{.cmd = "stop"});
        ::shutdown(socket_, SHUT_WR);
    }
    if (pid_ > 0) {
        const auto deadline = Clock::now() + stop_patience;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(20'000);
        }
        pid_ = -1;
    }
    for (int* fd : {&socket_, &stdout_, &stderr_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

}  // namespace tidewren::cli
