// The background receiver's messages to the service manager and to the desktop.

#include "cli/desktop_notify.hpp"
#include "cli/sd_notify.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tidewren::cli {
namespace {

// A datagram socket bound at `name` as NOTIFY_SOCKET writes it ('@' for an abstract name).
int bind_datagram(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator; the zeroed struct supplies it. The name must fit in sun_path, as
    // nothing here checks its length.
    name.copy(address.sun_path, name.size());
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    // Counts exactly the name's bytes, because in an abstract address trailing zeros would be part
    // of the name. On Linux "@tw-notify-42" gives 2 + 13 = 15.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), length)) << name;
    return fd;
}

std::string next_datagram(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most five seconds, so a message that never comes fails the comparison instead of
    // hanging the test.
    if (::poll(&p, 1, 5000) <= 0)
        return "<none>";
    char buffer[256];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(ServiceManagerNotify, ReachesAPathOrAnAbstractNameAndNothingElse) {
    const auto path = "/tmp/tw-notify-" + std::to_string(::getpid());
    // The process id keeps parallel runs apart. Unlike the path, an abstract name leaves no file
    // to unlink.
    const auto abstract = "@tw-notify-" + std::to_string(::getpid());
    for (const auto& name : {path, abstract}) {
        const int fd = bind_datagram(name);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        // Sending before reading works in one thread because the bound socket queues the datagram.
        EXPECT_TRUE(notify_service_manager("READY=1")) << name;
        EXPECT_EQ("READY=1", next_datagram(fd)) << name;
        ::close(fd);
    }
    ::unlink(path.c_str());
    // Not run by a service manager, or a name that is neither: nobody to tell.
    for (const char* name : std::initializer_list<const char*>{"", "relative/socket", "@", nullptr}) {
        // nullptr stands for an unset variable, which is a different case from the empty string.
        if (name)
            ::setenv("NOTIFY_SOCKET", name, 1);
        else
            ::unsetenv("NOTIFY_SOCKET");
        EXPECT_FALSE(notify_service_manager("READY=1")) << (name ? name : "unset");
    }
    ::unsetenv("NOTIFY_SOCKET");
}

// Markup characters become entities and a newline becomes U+FFFD (bytes EF BF BD), while quotes
// and shell syntax pass through unchanged.
TEST(DesktopNotification, PeerTextsShowAsPlainText) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"Alice's phone", "Alice's phone"},
        {"<b>bold</b> & co", "&lt;b&gt;bold&lt;/b&gt; &amp; co"},
        {"two\nlines", "two\xEF\xBF\xBDlines"},
        {"$(rm -rf ~); `id`", "$(rm -rf ~); `id`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, notification_text(c.text)) << c.text;
}

}  // namespace
}  // namespace tidewren::cli
