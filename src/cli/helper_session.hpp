#pragma once
// A tidewren-helper started for this command and its control connection: spawned on a
// free loopback port, its readiness line read, connected, started. Events are read one
// line at a time, with a deadline, while also watching the user's input and Ctrl-C.

#include "core/json/value.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tidewren::cli {

/// What the "start" command carries.
struct StartSettings {
    std::string alias;
    std::string device_model;
    std::string device_type;
    std::string data_dir;
    std::string download_dir;
};

/// One event of the helper: its line and its parsed form.
struct Event {
    std::string line;
    json::Value value;

    std::string type() const;
    /// The string at `key`, or "" when it is absent or not a string.
    std::string text(std::string_view key) const;
    /// The unsigned number at `key`, or 0.
    std::uint64_t number(std::string_view key) const;
    /// The value at `key`, or null.
    const json::Value& at(std::string_view key) const;
};

/// What woke a wait.
enum class Wake { event, input, interrupt, timeout, closed };

class HelperSession {
public:
    /// Starts `helper_binary`, connects and sends "start". Fails with one line saying why
    /// (the helper's own message or exit status included).
    static boost::system::result<HelperSession, std::string> open(const std::string& helper_binary,
                                                                  const StartSettings& settings);
    HelperSession(HelperSession&& other) noexcept;
    HelperSession& operator=(HelperSession&&) = delete;
    ~HelperSession();

    /// The port "started" reported.
    std::uint16_t port() const { return port_; }

    /// Sends one command line (a JSON object without the newline).
    void command(const std::string& json);

    /// Waits until an event arrives (returned through `event`), standard input becomes
    /// readable (when `watch_input`), Ctrl-C was pressed, or `timeout` passes.
    Wake wait(std::optional<Event>& event, std::chrono::milliseconds timeout, bool watch_input = false);

    /// Asks the helper to stop and waits a little for it; kills it after that.
    void stop();

    /// Makes Ctrl-C (SIGINT) wake wait() with Wake::interrupt instead of ending the process.
    static void catch_interrupts();

private:
    HelperSession(pid_t pid, int stdout_fd, int stderr_fd, int socket);
    std::optional<std::string> take_line();

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace tidewren::cli
