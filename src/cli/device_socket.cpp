#include "cli/device_socket.hpp"

#include "cli/errors.hpp"
#include "cli/options.hpp"

#include <fmt/format.h>

#include <fstream>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tidewren::cli {

namespace {

namespace fs = std::filesystem;

// A stable 64-bit name for a data directory: FNV-1a, the same in every build (a name, not
// a secret: who may connect is decided by the directory's owner and the peer's uid).
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The directory the device sockets live in, made when missing: this user's runtime
// directory when the session has one, else one of this user's own under /tmp.
std::string socket_directory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return std::string(runtime) + "/tidewren";
    return fmt::format("/tmp/tidewren-{}", ::geteuid());
}

// Makes `dir` (mode 0700) unless it is there, and checks that it is a directory of this
// user that nobody else may enter or write: the empty text, else why not.
std::string make_private_directory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::strerror(errno);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    if (st.st_uid != ::geteuid())
        return fmt::format("owned by uid {}", st.st_uid);
    if ((st.st_mode & 077) != 0)
        return fmt::format("mode {:04o}", st.st_mode & 07777);
    return {};
}

bool fill_address(sockaddr_un& address, const std::string& path) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::optional<uid_t> peer_uid(int fd, pid_t* pid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    if (pid != nullptr)
        *pid = credentials.pid;
    return credentials.uid;
}

util::Result<std::string> device_socket_path(const std::string& data_dir) {
    const auto dir = socket_directory();
    if (const auto why = make_private_directory(dir); !why.empty())
        return util::Error(Errc::device_dir_unsafe, fmt::format("{} ({})", dir, why));
    // One device per data directory, however the directory is spelled.
    std::error_code ignored;
    auto canonical = fs::weakly_canonical(fs::absolute(data_dir, ignored), ignored);
    if (canonical.empty())
        canonical = fs::path(data_dir).lexically_normal();
    return fmt::format("{}/device-{:016x}.sock", dir, fnv1a(canonical.string()));
}

std::optional<DeviceConnection> connect_device(const std::string& path) {
    sockaddr_un address;
    if (!fill_address(address, path))
        return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    int connected = -1;
    do
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (connected != 0 && errno == EINTR);
    pid_t server = -1;
    // Only a command of this user may speak for this user's device.
    if (connected != 0 || peer_uid(fd, &server) != ::geteuid()) {
        ::close(fd);
        return std::nullopt;
    }
    return DeviceConnection{fd, server};
}

util::Result<int> listen_device(const std::string& path) {
    const auto failed = [&](int error) {
        return util::Error(Errc::device_listen_failed, fmt::format("{}: {}", path, std::strerror(error)));
    };
    sockaddr_un address;
    if (!fill_address(address, path))
        return failed(ENAMETOOLONG);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return failed(errno);
    // A socket left by a command that ended without removing it.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    return fd;
}

std::string device_owner_command(pid_t pid) {
    // Its command line read as this program reads its own.
    std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(cmdline, word, '\0');)
        words.push_back(std::move(word));
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    if (!argv.empty()) {
        const auto parsed = parse_options(static_cast<int>(argv.size()), argv.data());
        if (const auto* options = std::get_if<Options>(&parsed); options && options->command == "up")
            return "tidewren up";
    }
    return "tidewren receive";
}

}  // namespace tidewren::cli
