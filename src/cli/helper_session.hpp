#pragma once
// A tidewren-helper started for this command and its control connection: spawned with
// one end of a socketpair as its control connection (--control-fd), started. Events are read one
// line at a time, with a deadline, while also watching the user's input and Ctrl-C.

#include "control/commands.hpp"
#include "control/events.hpp"
#include "cli/errors.hpp"
#include "control/line_reader.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <poll.h>
#include <sys/types.h>

namespace tidewren::cli {

/// One event of the helper: its line as written, and what it says.
struct Event {
    std::string line;
    /// Nothing for an event of a type this build does not know.
    std::optional<control::ControlEvent> value;

    /// The event when it is an `E`, else null.
    template <class E>
    const E* as() const {
        return value ? std::get_if<E>(&*value) : nullptr;
    }
};

/// What woke a wait.
enum class Wake { event, input, interrupt, timeout, closed };

/// What a wait serves besides the helper: the device's socket, when this command owns the
/// helper and the other commands of the device come through it.
class Sideline {
public:
    virtual ~Sideline() = default;
    /// Appends the descriptors it waits on.
    virtual void watch(std::vector<pollfd>& fds) const = 0;
    /// Handles what the descriptors it appended say (`fds` starts at its first one).
    virtual void serve(const pollfd* fds, std::size_t count) = 0;
    /// Sees every event of the helper before the wait returns it.
    virtual void seen(const Event& event) = 0;
};

class HelperSession {
public:
    /// Starts `helper_binary`, connects and sends `start`. Fails with an error whose text
    /// is one line saying why (the helper's own message or exit status included).
    static util::Result<HelperSession> open(const std::string& helper_binary, const control::StartCmd& start);
    /// Joins the helper that the command serving `device_socket` owns: its "started" event
    /// is read first. Nothing when no command of this user serves the device.
    static std::optional<HelperSession> join(const std::string& device_socket);
    HelperSession(HelperSession&& other) noexcept;
    HelperSession& operator=(HelperSession&&) = delete;
    ~HelperSession();

    /// The port "started" reported.
    std::uint16_t port() const { return port_; }
    /// The alias "started" reported.
    const std::string& alias() const { return alias_; }

    /// Another command's helper, reached through the device's socket; its pid.
    bool joined() const { return server_ > 0; }
    pid_t server_pid() const { return server_; }

    /// Serves `sideline` during every wait from now on (nothing: no longer).
    void attach(Sideline* sideline) { sideline_ = sideline; }

    /// Sends one command.
    void command(const control::Cmd& cmd);

    /// Waits until an event arrives (returned through `event`), standard input becomes
    /// readable (when `watch_input`), Ctrl-C was pressed, or `timeout` passes.
    Wake wait(std::optional<Event>& event, std::chrono::milliseconds timeout, bool watch_input = false);

    /// Asks the helper to stop and waits a little for it; kills it after that. A joined
    /// helper is left running: only the connection to it closes.
    void stop();

    /// Makes Ctrl-C (SIGINT), and SIGTERM with `terminate_too`, wake wait() with
    /// Wake::interrupt instead of ending the process.
    static void catch_interrupts(bool terminate_too = false);

    /// Waits `duration`; false when Ctrl-C was pressed meanwhile.
    static bool pause(std::chrono::milliseconds duration);

private:
    HelperSession(pid_t pid, int stdout_fd, int stderr_fd, int socket);
    void send_line(std::string line);

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::string alias_;
    pid_t server_ = -1;
    Sideline* sideline_ = nullptr;
    control::LineSplitter lines_;
    bool closed_ = false;
};

}  // namespace tidewren::cli
