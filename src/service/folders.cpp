#include "service/folders.hpp"

#include "core/util/filename.hpp"

#include <boost/system/system_category.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tidewren::service::files {

namespace asio = boost::asio;

namespace {

// Folders are made with every permission the umask leaves, as files are.
constexpr mode_t folder_mode = 0777;

// The directory `name` of `parent_fd`, opened never through a link, when it is a
// directory of this process's user; else -1 and errno (EPERM for another user's).
int open_own_directory(int parent_fd, const std::string& name) {
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || opened.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Something else took the name between the folder's making and its opening (a link, a
// file), or removed it: the folder is not the one made, and the next name is tried.
bool replaced(int error) {
    return error == ELOOP || error == ENOTDIR || error == ENOENT || error == EPERM;
}

}  // namespace

std::vector<std::string_view> offered_name_pieces(std::string_view offered) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= offered.size()) {
        auto end = offered.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = offered.size();
        const auto piece = offered.substr(start, end - start);
        if (!piece.empty() && piece != "." && piece != "..")
            pieces.push_back(piece);
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string> received_folders(std::string_view offered) {
    const auto pieces = offered_name_pieces(offered);
    std::vector<std::string> folders;
    // The last piece is the file's own name.
    for (std::size_t i = 0; i + 1 < pieces.size() && folders.size() < max_folder_depth; ++i)
        if (auto folder = util::sanitize_file_name(pieces[i]); !folder.empty())
            folders.push_back(std::move(folder));
    return folders;
}

SessionFolders::Opened SessionFolders::open(const Directory& download, const std::vector<std::string>& folders) {
    const auto failed = [](util::Error error, int cause) {
        return Opened(boost::system::in_place_error,
                      NotPlaced{std::move(error), boost::system::error_code(cause, boost::system::system_category())});
    };
    // Each folder is one step down: a piece that names no folder of its own ("..", or a
    // path of several) could lead out of the download directory.
    for (const auto& folder : folders)
        if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos)
            return failed(create_failed(download.path / folder, EINVAL), EINVAL);
    std::lock_guard lock(mutex_);
    Directory here = download;
    std::shared_ptr<NameNumbers> numbers;
    // Where the folders made so far lead, by the names they took.
    std::string taken;
    for (const auto& folder : folders) {
        const auto key = taken.empty() ? folder : taken + "/" + folder;
        const int parent_fd = here.fd->get();
        auto& made = made_[key];
        if (!made.name.empty()) {
            if (const int fd = open_own_directory(parent_fd, made.name); fd >= 0) {
                here = Directory{here.path / made.name, std::make_shared<const util::UniqueFd>(fd)};
                numbers = made.numbers;
                taken = taken.empty() ? made.name : taken + "/" + made.name;
                continue;
            }
            if (const int error = errno; !replaced(error))
                return failed(create_failed(here.path / made.name, error), error);
        }
        // Made exclusively: whatever holds a name already, a link that leads nowhere
        // included, is no folder of this session, and the next number is tried.
        const auto limit = name_limit(parent_fd);
        for (std::uint64_t n = folder_numbers_.first(key);; ++n) {
            auto candidate = numbered_name(folder, n, limit);
            if (::mkdirat(parent_fd, candidate.c_str(), folder_mode) != 0) {
                const int error = errno;
                if (error == EEXIST) {
                    folder_numbers_.taken(key, n);
                    continue;
                }
                return failed(create_failed(here.path / candidate, error), error);
            }
            folder_numbers_.taken(key, n);
            const int fd = open_own_directory(parent_fd, candidate);
            if (fd < 0) {
                const int error = errno;
                if (replaced(error))
                    continue;
                return failed(create_failed(here.path / candidate, error), error);
            }
            // The folder's entry is durable before a file in it is reported kept.
            if (const int error = sync_directory(here); error != 0) {
                ::close(fd);
                return failed(sync_failed(here, error), error);
            }
            made = Made{candidate, std::make_shared<NameNumbers>()};
            here = Directory{here.path / candidate, std::make_shared<const util::UniqueFd>(fd)};
            numbers = made.numbers;
            taken = taken.empty() ? candidate : taken + "/" + candidate;
            break;
        }
    }
    return Opened(boost::system::in_place_value, MadeFolder{std::move(here), std::move(numbers)});
}

Placed place_in_folders(const StagedFile& staged, const Directory& download, const std::vector<std::string>& folders,
                        std::string_view name, SessionFolders& session) {
    auto folder = session.open(download, folders);
    if (!folder) {
        discard(staged);
        return Placed(boost::system::in_place_error, folder.error());
    }
    return place(staged, folder->dir, name, folder->numbers.get());
}

// Named before it is awaited: GCC 12 mishandles a capturing lambda written inside a
// co_await expression (docs/development.md).
asio::awaitable<Placed> place_in_folders(runtime::FileIoPool& pool, StagedFile staged, Directory download,
                                         std::vector<std::string> folders, std::string name,
                                         std::shared_ptr<SessionFolders> session) {
    auto job = [staged = std::move(staged), download = std::move(download), folders = std::move(folders),
                name = std::move(name), session = std::move(session)] {
        return place_in_folders(staged, download, folders, name, *session);
    };
    co_return co_await pool.run(std::move(job));
}

}  // namespace tidewren::service::files
