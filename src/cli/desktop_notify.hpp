#pragma once
// Desktop notifications of the background receiver, through `notify-send` when a desktop
// session is there to show them. The texts go to it as arguments of their own, never
// through a shell; a notification that cannot be shown is passed over.

#include <string>
#include <vector>

#include <sys/types.h>

namespace tidewren::cli {

class DesktopNotifier {
public:
    /// Notifies only when the environment has a desktop session (a session bus, an X or a
    /// Wayland display).
    DesktopNotifier();
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    bool enabled() const { return enabled_; }

    /// Shows `summary` over `body` (peer texts welcome: both are made plain first).
    void notify(const std::string& summary, const std::string& body);

    /// Collects the notify-send processes that ended.
    void reap();

private:
    bool enabled_ = false;
    std::vector<pid_t> running_;
};

/// `text` as a notification body shows it: no control characters, and the characters
/// notification servers read as markup written as entities.
std::string notification_text(std::string_view text);

}  // namespace tidewren::cli
