#include "service/files.hpp"

#include "core/util/utf8.hpp"
#include "service/errors.hpp"

#include <boost/system/system_category.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tidewren::service::files {

namespace asio = boost::asio;

namespace {

std::string system_error_text(int error) {
    return boost::system::error_code(error, boost::system::system_category()).message();
}

// "photo.jpg" → ("photo", ".jpg"); ".bashrc" → ("", ".bashrc"); "README" → ("README", "").
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string numbered_name(std::string_view name, std::uint64_t n, std::size_t limit) {
    auto [stem, extension] = split_extension(name);
    const auto suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
    if (stem.size() + suffix.size() + extension.size() <= limit)
        return fmt::format("{}{}{}", stem, suffix, extension);
    // Too long: the stem gives way, or the whole name when the extension leaves no room.
    if (suffix.size() + extension.size() >= limit) {
        stem = name;
        extension = {};
    }
    auto keep = limit > suffix.size() + extension.size() ? limit - suffix.size() - extension.size() : 0;
    keep = std::min(keep, stem.size());
    // Back to the start of a character: never cut one in two.
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
        --keep;
    return fmt::format("{}{}{}", stem.substr(0, keep), suffix, extension);
}

std::size_t name_limit(const std::filesystem::path& dir) {
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : default_name_limit;
}

std::filesystem::path reserve_unique_path(const std::filesystem::path& dir, std::string_view name) {
    auto limit = name_limit(dir);
    bool created = false;
    for (std::uint64_t n = 1;;) {
        auto candidate = dir / numbered_name(name, n, limit);
        // An exclusive create fails on anything there, a link that leads nowhere too.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno == EEXIST) {
            ++n;
            continue;
        }
        // The directory went (an ended session removed it when it was empty): once more.
        std::error_code failed;
        if (errno != ENOENT || created || !std::filesystem::create_directories(dir, failed))
            return candidate;
        created = true;
        limit = name_limit(dir);
    }
}

util::Result<std::filesystem::path> move_without_replacing(const std::filesystem::path& from,
                                                           const std::filesystem::path& dir, std::string_view name) {
    using Moved = util::Result<std::filesystem::path>;
    const auto moved_to = [](std::filesystem::path path) { return Moved(boost::system::in_place_value, std::move(path)); };
    const auto failure = [](int error) {
        return Moved(boost::system::in_place_error,
                     util::Error(boost::system::error_code(error, boost::system::system_category())));
    };
    // Each name is tried once: the rename says whether anything is there, a link that
    // leads nowhere included, and a taken name moves on to the next number.
    const auto limit = name_limit(dir);
    for (std::uint64_t n = 1;; ++n) {
        auto destination = dir / numbered_name(name, n, limit);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
            return moved_to(destination);
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return failure(errno);
        // A file system without no-replace renames: a hard link never replaces either.
        if (::link(from.c_str(), destination.c_str()) == 0) {
            ::unlink(from.c_str());
            return moved_to(destination);
        }
        if (errno != EEXIST)
            return failure(errno);
    }
}

int sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return synced;
}

Placed place(const std::filesystem::path& staging, const std::filesystem::path& dir, std::string_view name) {
    auto moved = move_without_replacing(staging, dir, name);
    if (!moved) {
        discard(staging);
        return moved;
    }
    if (const int error = sync_directory(dir); error != 0)
        return Placed(boost::system::in_place_error,
                      util::Error(Errc::directory_sync_failed,
                                  fmt::format("{}: {}", util::to_valid_utf8(dir.string()), system_error_text(error))));
    return moved;
}

bool discard(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::remove(path, ignored);
}

bool remove_if_empty(const std::filesystem::path& dir) {
    // remove() takes a directory only when it is empty.
    std::error_code ignored;
    return std::filesystem::remove(dir, ignored);
}

std::error_code remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec;
}

std::error_code make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
}

std::vector<std::optional<std::uint64_t>> sizes_of(const std::vector<std::string>& paths) {
    std::vector<std::optional<std::uint64_t>> sizes;
    sizes.reserve(paths.size());
    for (const auto& path : paths) {
        struct stat metadata{};
        if (::stat(path.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode))
            sizes.emplace_back(static_cast<std::uint64_t>(metadata.st_size));
        else
            sizes.emplace_back(std::nullopt);
    }
    return sizes;
}

// Every job is named before it is awaited: GCC 12 mishandles a capturing lambda written
// inside a co_await expression (docs/development.md).

asio::awaitable<std::filesystem::path> reserve_unique_path(runtime::FileIoPool& pool, std::filesystem::path dir,
                                                           std::string name) {
    auto job = [dir = std::move(dir), name = std::move(name)] { return reserve_unique_path(dir, name); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<Placed> place(runtime::FileIoPool& pool, std::filesystem::path staging, std::filesystem::path dir,
                              std::string name) {
    auto job = [staging = std::move(staging), dir = std::move(dir), name = std::move(name)] {
        return place(staging, dir, name);
    };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<bool> discard(runtime::FileIoPool& pool, std::filesystem::path path) {
    auto job = [path = std::move(path)] { return discard(path); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<bool> remove_if_empty(runtime::FileIoPool& pool, std::filesystem::path dir) {
    auto job = [dir = std::move(dir)] { return remove_if_empty(dir); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<std::error_code> remove_tree(runtime::FileIoPool& pool, std::filesystem::path path) {
    auto job = [path = std::move(path)] { return remove_tree(path); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<std::error_code> make_directories(runtime::FileIoPool& pool, std::filesystem::path dir) {
    auto job = [dir = std::move(dir)] { return make_directories(dir); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<std::vector<std::optional<std::uint64_t>>> sizes_of(runtime::FileIoPool& pool,
                                                                     std::vector<std::string> paths) {
    auto job = [paths = std::move(paths)] { return sizes_of(paths); };
    co_return co_await pool.run(std::move(job));
}

}  // namespace tidewren::service::files
