/*
 * Turns command-line paths into parallel lists of absolute paths and offered names, with their
 * total size. send_paths takes each argument in turn: a file goes through check_file, a folder
 * through add_folder, which calls check_file for the regular files it finds. Both add to the same
 * SendPaths, and a failure is recorded in problems while the rest is still looked at, so one run
 * reports them together. A final sort moves names and paths as pairs, because index i must mean
 * the same file in both.
 */
#include "cli/send_paths.hpp"

#include "core/util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tidewren::cli {

namespace {

namespace fs = std::filesystem;

// The size of the regular file at `path`, opened for reading as the helper will read it
// (through a link only when `follow`), or why it cannot be sent.
std::optional<std::string> check_file(const std::string& path, bool follow, std::uint64_t& size) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, so the type check below
    // can turn it down. Without `follow`, O_NOFOLLOW makes the open fail when the last component
    // is a link, even one put there after the walk looked at the entry.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return fmt::format("{}: {}", path, std::strerror(errno));
    struct stat st{};
    const int looked = ::fstat(fd, &st);
    // close may change errno, so the reason fstat failed is kept first.
    const int error = errno;
    ::close(fd);
    if (looked != 0)
        return fmt::format("{}: {}", path, std::strerror(error));
    if (!S_ISREG(st.st_mode))
        return fmt::format("{} is not a regular file", path);
    size = static_cast<std::uint64_t>(st.st_size);
    return std::nullopt;
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Walks the folder `root` (absolute, normalised), adding each regular file below it to
// `out` under `top` and its path below `root`.
void add_folder(const fs::path& root, const std::string& top, SendPaths& out) {
    std::size_t links = 0;
    std::size_t others = 0;
    std::size_t sent = 0;
    // Folders below `root` by their relative path, and those that hold a file sent.
    std::set<fs::path> folders;
    std::set<fs::path> holding;
    // A stack of folders still to be read takes the place of recursion.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const auto dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const auto& path = it->path();
            // symlink_status looks at the link itself, so a link to a folder is counted, not
            // walked, and cannot lead the walk in a circle.
            const auto status = it->symlink_status(ec);
            if (ec)
                break;
            const auto relative = path.lexically_relative(root);
            if (fs::is_symlink(status)) {
                ++links;
            } else if (fs::is_directory(status)) {
                folders.insert(relative);
                pending.push_back(path);
            } else if (!fs::is_regular_file(status)) {
                ++others;
            } else {
                std::uint64_t size = 0;
                if (const auto problem = check_file(path.string(), false, size)) {
                    out.problems.push_back(*problem);
                    continue;
                }
                // Marks each folder above the file: sub/deep/b.txt marks sub/deep, then sub, whose
                // parent path is empty and ends the loop. A folder with files only further down is
                // thus not counted as empty.
                for (auto up = relative.parent_path(); !up.empty(); up = up.parent_path())
                    holding.insert(up);
                ++sent;
                out.bytes += size;
                out.paths.push_back(path.string());
                const auto name = top.empty() ? relative : fs::path(top) / relative;
                // Only the offered name is made valid UTF-8; the entry in `paths` keeps the bytes
                // on disk, which opening the file needs.
                out.names.push_back(util::to_valid_utf8(name.generic_string()));
            }
        }
        if (ec)
            out.problems.push_back(fmt::format("{}: {}", dir.string(), ec.message()));
    }
    std::vector<std::string> said;
    if (links > 0)
        said.push_back(counted(links, "link", "links") + " skipped (links inside a folder are not followed)");
    if (others > 0)
        said.push_back(counted(others, "entry that is no regular file", "entries that are no regular file") +
                       " skipped");
    if (sent == 0) {
        said.push_back("nothing in it to send (empty folders are not sent)");
    } else {
        const auto empty = std::count_if(folders.begin(), folders.end(),
                                         [&](const fs::path& folder) { return !holding.count(folder); });
        if (empty > 0)
            said.push_back(counted(static_cast<std::size_t>(empty), "empty folder", "empty folders") + " not sent");
    }
    if (!said.empty()) {
        std::string note = root.string() + ": " + said.front();
        for (std::size_t i = 1; i < said.size(); ++i)
            note += "; " + said[i];
        out.notes.push_back(std::move(note));
    }
}

}  // namespace

SendPaths send_paths(const std::vector<std::string>& arguments) {
    SendPaths out;
    for (const auto& shown : arguments) {
        struct stat st{};
        if (::stat(shown.c_str(), &st) != 0) {
            out.problems.push_back(fmt::format("{}: {}", shown, std::strerror(errno)));
            continue;
        }
        std::error_code ec;
        auto path = fs::absolute(shown, ec);
        if (ec)
            path = shown;
        if (S_ISDIR(st.st_mode)) {
            // "album/", "album/." and "sub/.." name the folder itself.
            path = path.lexically_normal();
            // Normalising "/home/u/album/." leaves "/home/u/album/", which has no last name; its
            // parent path is the same folder without the slash. "/" has no relative path and stays
            // as it is.
            if (!path.has_filename() && path.has_relative_path())
                path = path.parent_path();
            out.folders = true;
            add_folder(path, util::to_valid_utf8(path.filename().string()), out);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            out.problems.push_back(fmt::format("{} is not a regular file", shown));
            continue;
        }
        std::uint64_t size = 0;
        if (const auto problem = check_file(shown, true, size)) {
            out.problems.push_back(*problem);
            continue;
        }
        out.bytes += size;
        out.paths.push_back(path.string());
        out.names.push_back(util::to_valid_utf8(path.filename().string()));
    }
    // Offered, and sent, in the order of their names.
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < out.paths.size(); ++i)
        files.emplace_back(std::move(out.names[i]), std::move(out.paths[i]));
    // Files with equal names, such as a/x.txt and b/x.txt given one by one, keep the order of the
    // arguments.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.names.clear();
    out.paths.clear();
    for (auto& [name, path] : files) {
        out.names.push_back(std::move(name));
        out.paths.push_back(std::move(path));
    }
    return out;
}

}  // namespace tidewren::cli
