/*
 * Reads and writes whole files with POSIX calls, reporting a failed call as a status with its
 * errno value. save_durably depends on a strict order: the content is written, synced and closed
 * under a temporary name, then the final name is placed, then sync_directory makes that entry
 * durable. Placing the name earlier could expose an incomplete file after a crash.
 */
#include "core/util/durable_file.hpp"

#include "core/util/unique_fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tidewren::util {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

}  // namespace

// Text is returned only once end of file is reached; an error midway discards what was read. An
// empty file yields `read` with empty text, distinct from `missing`.
FileText read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {errno == ENOENT ? ReadStatus::missing : ReadStatus::failed, {}, last_error()};
    UniqueFd file{fd};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {ReadStatus::failed, {}, last_error()};
        if (n == 0)
            return {ReadStatus::read, std::move(text), {}};
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    UniqueFd directory{fd};
    return ::fsync(directory.get()) == 0 && directory.close() == 0;
}

SaveResult save_durably(const std::filesystem::path& path, std::string_view text, mode_t mode, Placement placement) {
    // For "conf/a.json" the template is "conf/.a.json.XXXXXX". Staying in the target's directory
    // keeps both names on one file system, which link and rename require. mkostemp overwrites the
    // X's in this string, which later calls use as the real name.
    std::string temporary = (path.parent_path() / fmt::format(".{}.XXXXXX", path.filename().string())).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return {SaveStatus::failed, last_error()};
    UniqueFd file{fd};
    std::error_code error;
    const auto written = [&] {
        const auto fail = [&] {
            error = last_error();
            return false;
        };
        // mkostemp creates the file readable and writable by its owner alone; the requested mode
        // is set before any content goes in.
        if (::fchmod(file.get(), mode) != 0)
            return fail();
        // write may accept less than asked: if 6 of 10 bytes are taken, the next pass offers the
        // remaining 4. Empty text skips the loop and gives an empty file.
        while (!text.empty()) {
            const ssize_t n = ::write(file.get(), text.data(), text.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail();
            // A zero return sets no errno, so an error is supplied here and the loop cannot spin.
            if (n == 0) {
                error = std::make_error_code(std::errc::io_error);
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        // Closed explicitly because a close error must also prevent the file from being placed.
        if (::fsync(file.get()) != 0 || file.close() != 0)
            return fail();
        return true;
    }();
    SaveResult result{SaveStatus::failed, error};
    if (written) {
        const bool placed = placement == Placement::create_new ? ::link(temporary.c_str(), path.c_str()) == 0
                                                               : ::rename(temporary.c_str(), path.c_str()) == 0;
        // From here the new file has its name. If the directory sync fails, the status stays
        // `failed` although the file is in place, since its entry may not survive a crash.
        if (placed) {
            if (sync_directory(path.has_parent_path() ? path.parent_path() : "."))
                result = {SaveStatus::saved, {}};
            else
                result.error = last_error();
        } else {
            result = {errno == EEXIST && placement == Placement::create_new ? SaveStatus::exists : SaveStatus::failed,
                      last_error()};
        }
    }
    // After a rename the temporary name is gone already.
    ::unlink(temporary.c_str());
    return result;
}

}  // namespace tidewren::util
