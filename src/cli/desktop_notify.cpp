#include "cli/desktop_notify.hpp"

#include "cli/format.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tidewren::cli {

namespace {

bool has_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// More notifications than this still being shown at once are dropped: a peer offering
// again and again must not pile up processes.
constexpr std::size_t max_running = 8;

}  // namespace

std::string notification_text(std::string_view text) {
    std::string out;
    for (const char c : terminal_safe(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

DesktopNotifier::DesktopNotifier()
    : enabled_(has_variable("DBUS_SESSION_BUS_ADDRESS") || has_variable("DISPLAY") ||
               has_variable("WAYLAND_DISPLAY")) {}

DesktopNotifier::~DesktopNotifier() {
    reap();
}

void DesktopNotifier::notify(const std::string& summary, const std::string& body) {
    reap();
    if (!enabled_ || running_.size() >= max_running)
        return;
    const auto shown_summary = notification_text(summary);
    const auto shown_body = notification_text(body);
    // "--" ends the options: a text starting with "-" is a text.
    std::vector<char*> argv{const_cast<char*>("notify-send"), const_cast<char*>("--app-name=tidewren"),
                            const_cast<char*>("--"), const_cast<char*>(shown_summary.c_str()),
                            const_cast<char*>(shown_body.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Not there (no notify-send on PATH): nothing shown, nothing else changes.
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        running_.push_back(pid);
    posix_spawn_file_actions_destroy(&actions);
}

void DesktopNotifier::reap() {
    std::erase_if(running_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace tidewren::cli
