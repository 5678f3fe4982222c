/*
 * Receives files in two steps: a file is created and locked in a private inbox directory, then
 * renamed into its final directory under a name nobody has, and that directory is synced.
 * Everything works relative to open directory descriptors, so a renamed or swapped path does not
 * redirect a step. File locks tell a running helper's files from abandoned ones, which clear_inbox
 * removes. Threads share the inbox's cached descriptor and leftovers, the numbers already used for
 * a name, and one sync batch per directory. The blocking functions come first; the coroutines at
 * the end run them on the file pool.
 */
#include "service/files.hpp"

#include "core/util/utf8.hpp"
#include "core/http/server/errors.hpp"
#include "service/errors.hpp"

#include <boost/system/system_category.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <sys/file.h>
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
    // The last dot decides, so "archive.tar.gz" gives ("archive.tar", ".gz") and a number lands
    // just before ".gz".
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

// The name to try as the n-th choice, at most `limit` bytes long as long as the number itself
// fits. For "photo.jpg", n = 1 gives the name unchanged and n = 2 gives "photo (2).jpg". With a
// limit of 12 those 13 bytes are too many: 12 - 4 - 4 leaves 4 bytes of stem, hence "phot
// (2).jpg".
std::string numbered_name(std::string_view name, std::uint64_t n, std::size_t limit) {
    auto [stem, extension] = split_extension(name);
    const auto suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
    if (stem.size() + suffix.size() + extension.size() <= limit)
        return fmt::format("{}{}{}", stem, suffix, extension);
    // Too long: the stem gives way, or the whole name when the extension leaves no room.
    if (suffix.size() + extension.size() >= limit) {
        // From here the extension counts as ordinary text. ".longextension" with n = 2 and a limit
        // of 10 keeps 10 - 4 = 6 bytes and becomes ".longe (2)", so the number survives and
        // successive names still differ.
        stem = name;
        extension = {};
    }
    // The sizes are unsigned, so the comparison has to come before the subtraction; without it a
    // suffix as long as the limit or longer would wrap around to a huge length.
    auto keep = limit > suffix.size() + extension.size() ? limit - suffix.size() - extension.size() : 0;
    keep = std::min(keep, stem.size());
    // Back to the start of a character: never cut one in two.
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
        --keep;
    return fmt::format("{}{}{}", stem.substr(0, keep), suffix, extension);
}

// The number to start with for this name: 1 when nothing is recorded, else one past the highest
// number found taken. It is only a hint that saves attempts; the exclusive create or the
// no-replace rename still decides whether a name is free.
std::uint64_t NameNumbers::first(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto found = next_.find(std::string(name));
    return found == next_.end() ? 1 : found->second;
}

void NameNumbers::taken(std::string_view name, std::uint64_t n) {
    std::lock_guard lock(mutex_);
    auto& next = next_[std::string(name)];
    // A new entry starts at 0, so the first call with n = 1 stores 2. The maximum keeps a slower
    // thread that reports a lower number from moving the start backwards.
    next = std::max(next, n + 1);
}

void NameNumbers::tried() {
    std::lock_guard lock(mutex_);
    ++tried_;
}

std::uint64_t NameNumbers::names_tried() const {
    std::lock_guard lock(mutex_);
    return tried_;
}

std::size_t name_limit(int dir_fd) {
    // fpathconf gives -1 both on an error and when the file system sets no limit; either way the
    // default applies.
    const long limit = ::fpathconf(dir_fd, _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : default_name_limit;
}

util::Error create_failed(const std::filesystem::path& path, int error) {
    return util::Error(http::server::Errc::create_failed,
                       fmt::format("{}: {} (os error {})", util::to_valid_utf8(path.string()), std::strerror(error), error));
}

util::Error sync_failed(const Directory& dir, int error) {
    return util::Error(Errc::directory_sync_failed,
                       fmt::format("{}: {}", util::to_valid_utf8(dir.path.string()), system_error_text(error)));
}

namespace {

util::Error system_error(int error) {
    return util::Error(boost::system::error_code(error, boost::system::system_category()));
}

// Whether `name` in the directory `dir_fd` is the file open at `fd` (a link never is).
bool names_file(int dir_fd, const std::string& name, int fd) {
    // Device and inode together identify a file. While `fd` is open its inode cannot be given to a
    // new file, so a match means the name still leads to this very file and not to a later one
    // that took its name.
    struct stat named{};
    struct stat opened{};
    return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Gives 0 or the errno value. A flock belongs to the open file description: it lasts until the
// last descriptor of that opening is closed, and two separate openings exclude each other even
// within one process.
int lock(int fd, int operation) {
    int locked = 0;
    do
        locked = ::flock(fd, operation);
    while (locked != 0 && errno == EINTR);
    return locked == 0 ? 0 : errno;
}

// The descriptor is closed when the last copy of the pointer goes, and a lock taken on it ends
// then too. Whoever needs the lock must therefore keep a copy.
SharedFd share(int fd) {
    return std::make_shared<const util::UniqueFd>(fd);
}

// Removes the regular file `name` of `dir_fd` unless a running helper holds it: its lock
// taken, and the name still that file, nothing can be writing it any more.
void remove_unheld(int dir_fd, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since it was
    // listed, and O_NOFOLLOW refuses a link put in its place.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    const util::UniqueFd file(fd);
    // The attempt must not wait: a running helper holds its staged file's lock for as long as it
    // keeps the file, and a failure here is the sign to leave that file alone.
    if (lock(fd, LOCK_EX | LOCK_NB) != 0)
        return;
    if (names_file(dir_fd, name, fd))
        ::unlinkat(dir_fd, name.c_str(), 0);
}

// The entries of the directory open at `dir_fd`, "." and ".." left out.
std::vector<std::string> entries_of(int dir_fd) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so the listing works on a duplicate and the
    // caller's stays open. Both share one read position, which is why the listing is rewound
    // before it is read.
    const int listed = ::dup(dir_fd);
    if (listed < 0)
        return names;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return names;
    }
    ::rewinddir(dir);
    // The names are collected in full before the caller removes anything, so removals cannot
    // disturb the reading of the directory.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

// Claims the data directory for one helper through a lock on a file inside it. The claim lasts as
// long as the returned descriptor is held, and the system drops it when the process ends, so a
// lock file left on disk blocks nobody. A second helper gets data_dir_in_use at once instead of
// waiting.
util::Result<SharedFd> lock_directory(const std::filesystem::path& dir) {
    const auto path = dir / data_lock_name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return system_error(errno);
    auto held = share(fd);
    if (const int error = lock(fd, LOCK_EX | LOCK_NB); error != 0) {
        if (error == EWOULDBLOCK)
            return util::Error(Errc::data_dir_in_use, dir.string());
        return system_error(error);
    }
    return held;
}

util::Result<Directory> open_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return system_error(errno);
    return Directory{dir, share(fd)};
}

// Makes the inbox when it is missing, then opens it and checks what was really opened. An existing
// directory is accepted only when it belongs to the effective user, and loses its group and other
// permissions if it has them. A link or a plain file in its place is refused and left as it is.
util::Result<Directory> open_inbox(const Directory& download) {
    const int download_fd = download.fd->get();
    const auto path = download.path / inbox_name;
    const std::string name(inbox_name);
    const auto refused = [&](std::string_view why) {
        return util::Error(Errc::inbox_refused, fmt::format("{}: {}", util::to_valid_utf8(path.string()), why));
    };
    // Twice at most: another helper may remove an empty inbox between its making and its
    // opening.
    for (int attempt = 0;; ++attempt) {
        if (::mkdirat(download_fd, name.c_str(), 0700) != 0 && errno != EEXIST)
            return create_failed(path, errno);
        const int fd = ::openat(download_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == ENOENT && attempt == 0)
                continue;
            struct stat there{};
            if ((error == ELOOP || error == ENOTDIR) &&
                ::fstatat(download_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
                return refused(S_ISLNK(there.st_mode) ? "it is a symbolic link" : "it is not a directory");
            return create_failed(path, error);
        }
        auto inbox = share(fd);
        struct stat made{};
        // Owner and mode are read from the open descriptor, not from the name, so they describe
        // the directory that is returned even if the name is swapped meanwhile.
        if (::fstat(fd, &made) != 0)
            return create_failed(path, errno);
        if (made.st_uid != ::geteuid())
            return refused("it belongs to another user");
        // Nobody else may look into what is being received, nor add or swap a name there.
        if ((made.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
            return create_failed(path, errno);
        return Directory{path, std::move(inbox)};
    }
}

// Returns the cached inbox, or opens it anew when there is none or when the cached descriptor is
// `gone`, the one the caller found dead. If another thread has already replaced that one, the
// pointers differ and its fresh inbox is returned instead of a further one being opened. A failed
// opening clears the cache, so the next call tries again.
util::Result<Directory> Inbox::open(const util::UniqueFd* gone) {
    std::lock_guard lock(mutex_);
    if (open_ && open_->fd.get() != gone)
        return *open_;
    auto opened = open_inbox(download_);
    if (opened)
        open_ = *opened;
    else
        open_.reset();
    return opened;
}

void Inbox::forget() {
    std::lock_guard lock(mutex_);
    open_.reset();
}

namespace {

// Removes the staged file if its name still is that file: 0 when it is gone (or the name
// is another's now), else the system's error.
int remove_staged(const StagedFile& staged) {
    if (!names_file(staged.inbox.fd->get(), staged.name, staged.file->get()))
        return 0;
    if (::unlinkat(staged.inbox.fd->get(), staged.name.c_str(), 0) == 0 || errno == ENOENT)
        return 0;
    return errno;
}

}  // namespace

// The stored copy keeps the file's descriptor open, and with it the lock and the inode that
// remove_staged later compares the name with.
void Inbox::keep(const StagedFile& staged) {
    std::lock_guard lock(mutex_);
    leftovers_.push_back(staged);
}

bool Inbox::has_leftovers() const {
    std::lock_guard lock(mutex_);
    return !leftovers_.empty();
}

std::size_t Inbox::sweep() {
    std::vector<StagedFile> kept;
    {
        std::lock_guard lock(mutex_);
        // The list is taken out whole so that the unlinking below runs without the mutex and keep
        // is not held up. Files that fail again are appended afterwards, which preserves whatever
        // was added in between.
        kept.swap(leftovers_);
    }
    std::size_t removed = 0;
    std::vector<StagedFile> left;
    for (auto& staged : kept) {
        // A file that is already gone, or whose name now belongs to another file, also counts as
        // removed, since nothing is left to do for it.
        if (remove_staged(staged) == 0)
            ++removed;
        else
            left.push_back(std::move(staged));
    }
    std::lock_guard lock(mutex_);
    for (auto& staged : left)
        leftovers_.push_back(std::move(staged));
    return removed;
}

// Gives nothing when the file is gone, else a text for the caller to report. In that case the file
// has been handed to the inbox, and a later sweep tries it again.
std::optional<std::string> remove_or_keep(Inbox& inbox, const StagedFile& staged) {
    const int error = remove_staged(staged);
    if (error == 0)
        return std::nullopt;
    inbox.keep(staged);
    return fmt::format("the partial file {} could not be removed ({}); it is removed as soon as the inbox allows",
                       util::to_valid_utf8(staged.path().string()), std::strerror(error));
}

// Creates an empty file in the inbox and returns it open for writing and locked. If "a.txt"
// exists, the create fails with EEXIST, 1 is recorded as taken and "a (2).txt" is next. `numbers`
// may be null, and counting then starts at 1. The lock is held through the returned file, so that
// file must be kept until it is placed or discarded.
util::Result<StagedFile> stage(Inbox& inbox, std::string_view name, NameNumbers* numbers) {
    auto dir = inbox.open();
    if (!dir)
        return dir.error();
    auto limit = name_limit(dir->fd->get());
    bool reopened = false;
    for (std::uint64_t n = numbers ? numbers->first(name) : 1;;) {
        auto candidate = numbered_name(name, n, limit);
        if (numbers)
            numbers->tried();
        // An exclusive create fails on anything there, a link that leads nowhere too.
        const int fd =
            ::openat(dir->fd->get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EEXIST) {
                if (numbers)
                    numbers->taken(name, n);
                ++n;
                continue;
            }
            // The inbox went (an ended session, or another helper, removed it empty): once more.
            if (error == ENOENT && !reopened) {
                reopened = true;
                // `dir` still holds the old descriptor while open runs, so its address cannot be
                // reused for a new one and the comparison in open stays valid.
                const auto* gone = dir->fd.get();
                dir = inbox.open(gone);
                if (!dir)
                    return dir.error();
                limit = name_limit(dir->fd->get());
                continue;
            }
            return create_failed(dir->path / candidate, error);
        }
        auto file = share(fd);
        // This lock waits, unlike the one in remove_unheld: a clean-up holds the file only for a
        // moment, and afterwards names_file tells whether the file survived it.
        if (const int error = lock(fd, LOCK_EX); error != 0)
            return create_failed(dir->path / candidate, error);
        // Another helper's clean-up may have taken the file between its creation and the
        // lock: then the name is free again, or someone else's, and is tried anew.
        if (names_file(dir->fd->get(), candidate, fd)) {
            if (numbers)
                numbers->taken(name, n);
            // The directory goes along with the file, so that later steps look the name up in the
            // inbox it was created in, even if the cached inbox has been replaced since.
            return StagedFile{std::move(*dir), std::move(candidate), std::move(file)};
        }
    }
}

// Renames `from` to the first free numbered form of `name` and returns the full destination path.
// With "a.txt" and "a (2).txt" present and no recorded numbers, the tries at 1 and 2 end in EEXIST
// and the file becomes "a (3).txt". An error other than a taken name ends the search at once.
util::Result<std::filesystem::path> move_without_replacing(const Directory& from_dir, std::string_view from,
                                                           const Directory& dir, std::string_view name,
                                                           NameNumbers* numbers) {
    using Moved = util::Result<std::filesystem::path>;
    std::uint64_t n = numbers ? numbers->first(name) : 1;
    const auto moved_to = [&](const std::string& final) {
        if (numbers)
            numbers->taken(name, n);
        return Moved(boost::system::in_place_value, dir.path / final);
    };
    const auto tried = [&] {
        if (numbers)
            numbers->tried();
    };
    const auto taken = [&] {
        if (numbers)
            numbers->taken(name, n);
    };
    const std::string source(from);
    const int from_fd = from_dir.fd->get();
    const int to_fd = dir.fd->get();
    // Each name is tried once: the rename says whether anything is there, a link that
    // leads nowhere included, and a taken name moves on to the next number.
    const auto limit = name_limit(to_fd);
    for (;; ++n) {
        const auto destination = numbered_name(name, n, limit);
        tried();
        // The kernel checks and renames in one step. Looking first and renaming afterwards would
        // leave a gap in which another process could create the name and lose its file.
        if (::renameat2(from_fd, source.c_str(), to_fd, destination.c_str(), RENAME_NOREPLACE) == 0)
            return moved_to(destination);
        if (errno == EEXIST) {
            taken();
            // The lambdas capture `n` by reference, so taken has recorded the current number
            // before the loop raises it.
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS)
            return system_error(errno);
        // A file system without no-replace renames: a hard link never replaces either.
        if (::linkat(from_fd, source.c_str(), to_fd, destination.c_str(), 0) == 0) {
            ::unlinkat(from_fd, source.c_str(), 0);
            return moved_to(destination);
        }
        if (errno != EEXIST)
            return system_error(errno);
        taken();
    }
}

SyncBatch::SyncBatch(SyncFunction sync) : sync_(sync) {}

// Syncs a directory, sharing one call among threads that ask at the same time. Say A is syncing
// when B and C arrive: both wait, since A's sync may have begun before their renames. When A ends,
// one of them wakes, takes both waiters and syncs once, so three requests cost two syncs. The
// runner's own `fd` serves everyone it covers, so all callers of a batch must pass descriptors of
// the same directory.
int SyncBatch::sync(int fd) {
    std::unique_lock lock(mutex_);
    Waiter self;
    // The waiter lives on this thread's stack. The pointer stays good because the function does
    // not return before `done` is set, and by then the waiter is off the list.
    waiting_.push_back(&self);
    while (!self.done) {
        if (running_) {
            ended_.wait(lock);
            continue;
        }
        // This sync covers everyone who came before it starts, and nobody after.
        running_ = true;
        auto covered = std::move(waiting_);
        waiting_.clear();
        // The mutex is released for the slow system call, so that others can queue up meanwhile;
        // `running_` keeps a second sync from starting.
        lock.unlock();
        const int error = sync_(fd) == 0 ? 0 : errno;
        lock.lock();
        running_ = false;
        ++syncs_;
        for (auto* waiter : covered) {
            // Each covered caller gets the same error, because its own change may be the one that
            // did not reach the disk.
            waiter->error = error;
            waiter->done = true;
        }
        ended_.notify_all();
    }
    return self.error;
}

std::uint64_t SyncBatch::syncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
}

std::size_t SyncBatch::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

namespace {

// The sync batch of each directory that was synced, by its file's identity, so that
// descriptors opened apart (a session's folder is opened anew for each file) share one.
// Batches nobody holds are let go once there are many.
class DirectorySyncs {
public:
    std::shared_ptr<SyncBatch> of(dev_t device, ino_t inode) {
        std::lock_guard lock(mutex_);
        auto& slot = batches_[{device, inode}];
        if (slot)
            return slot;
        slot = std::make_shared<SyncBatch>(&::fsync);
        auto batch = slot;  // held here, so the sweep keeps it
        // A use count of 1 means that only the map holds the batch. Nobody can take a new copy
        // meanwhile, as copies are handed out under this mutex, so a batch with a sync running or
        // waiting is never dropped.
        if (batches_.size() > kept_batches)
            std::erase_if(batches_, [](const auto& entry) { return entry.second.use_count() == 1; });
        return batch;
    }

private:
    static constexpr std::size_t kept_batches = 64;

    struct KeyHash {
        std::size_t operator()(const std::pair<dev_t, ino_t>& key) const noexcept {
            return std::hash<ino_t>()(key.second) ^ (std::hash<dev_t>()(key.first) << 1);
        }
    };
    std::mutex mutex_;
    std::unordered_map<std::pair<dev_t, ino_t>, std::shared_ptr<SyncBatch>, KeyHash> batches_;
};

DirectorySyncs& directory_syncs() {
    // Never destroyed: a pool thread may sync while the process exits.
    static auto* instance = new DirectorySyncs;
    return *instance;
}

}  // namespace

// Makes renames into the directory last through a crash; syncing a file alone does not guarantee
// its directory entry. Returns 0 or the errno value. The batch is found by device and inode, so
// different paths to one directory share it.
int sync_directory(const Directory& dir) {
    const int fd = dir.fd->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    return directory_syncs().of(st.st_dev, st.st_ino)->sync(fd);
}

// Moves a staged file to its final directory and makes the move durable. If the move fails, the
// staged file is discarded. If only the sync fails, the result is an error too, but the file stays
// under its new name, since its durability is all that is in doubt.
Placed place(const StagedFile& staged, const Directory& dir, std::string_view name, NameNumbers* numbers) {
    auto moved = move_without_replacing(staged.inbox, staged.name, dir, name, numbers);
    if (!moved) {
        discard(staged);
        return Placed(boost::system::in_place_error, NotPlaced{moved.error(), moved.error().code});
    }
    if (const int error = sync_directory(dir); error != 0)
        return Placed(boost::system::in_place_error,
                      NotPlaced{sync_failed(dir, error), boost::system::error_code(error, boost::system::system_category())});
    return Placed(boost::system::in_place_value, std::move(*moved));
}

// True only when this call removed the file. The name is checked first, so that a file someone
// else has since created under it stays.
bool discard(const StagedFile& staged) {
    return names_file(staged.inbox.fd->get(), staged.name, staged.file->get()) &&
           ::unlinkat(staged.inbox.fd->get(), staged.name.c_str(), 0) == 0;
}

bool remove_if_empty(Inbox& inbox) {
    // Removing a directory takes it only when it is empty, and never a link.
    const std::string name(inbox_name);
    if (::unlinkat(inbox.download().fd->get(), name.c_str(), AT_REMOVEDIR) != 0)
        return false;
    // The cached descriptor now leads to a deleted directory, in which no file can be created.
    // Dropping it makes the next open create the inbox anew.
    inbox.forget();
    return true;
}

// Removes what earlier runs left in the inbox and then the inbox itself. True means that nothing
// is in its place any more, which includes its never having existed; an inbox of another user is
// not touched.
bool clear_inbox(const Directory& download) {
    const int download_fd = download.fd->get();
    const std::string name(inbox_name);
    const int fd = ::openat(download_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link, or anything else that is no directory, in the inbox's place.
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(download_fd, name.c_str(), 0) == 0;
        return errno == ENOENT;
    }
    const util::UniqueFd inbox(fd);
    struct stat made{};
    if (::fstat(fd, &made) != 0 || made.st_uid != ::geteuid())
        return false;
    for (const auto& entry : entries_of(fd)) {
        struct stat there{};
        if (::fstatat(fd, entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Only regular files can be held by a helper, so only they go through the lock. Links are
        // removed themselves, not their targets, and a subdirectory goes only when it is empty.
        if (S_ISREG(there.st_mode))
            remove_unheld(fd, entry);
        else
            ::unlinkat(fd, entry.c_str(), S_ISDIR(there.st_mode) ? AT_REMOVEDIR : 0);
    }
    // Fails while a running helper's file is still inside, so an inbox in use outlives the
    // clean-up and the result is false.
    return ::unlinkat(download_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

std::error_code make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
}

// Gives one entry per path, in the same order, so that callers can match them by index. A missing
// path, a directory or a device gives no size, while an empty file gives 0; links are followed.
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

asio::awaitable<util::Result<SharedFd>> lock_directory(runtime::FileIoPool& pool, std::filesystem::path dir) {
    // The job owns its arguments and calls the blocking overload of the same name, chosen because
    // no pool is passed. The wrappers below follow the same pattern.
    auto job = [dir = std::move(dir)] { return lock_directory(dir); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<util::Result<Directory>> open_directory(runtime::FileIoPool& pool, std::filesystem::path dir) {
    auto job = [dir = std::move(dir)] { return open_directory(dir); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<util::Result<StagedFile>> stage(runtime::FileIoPool& pool, std::shared_ptr<Inbox> inbox,
                                                std::string name, std::shared_ptr<NameNumbers> numbers) {
    // The shared pointers keep the inbox and the numbers alive while the job runs on a pool
    // thread; the numbers may be null, which get() passes on as such.
    auto job = [inbox = std::move(inbox), name = std::move(name), numbers = std::move(numbers)] {
        return stage(*inbox, name, numbers.get());
    };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<Placed> place(runtime::FileIoPool& pool, StagedFile staged, Directory dir, std::string name,
                              std::shared_ptr<NameNumbers> numbers) {
    // The job's own copy of the staged file keeps it open and locked until the move is over, so
    // that another helper's clean-up cannot take it halfway.
    auto job = [staged = std::move(staged), dir = std::move(dir), name = std::move(name), numbers = std::move(numbers)] {
        return place(staged, dir, name, numbers.get());
    };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<bool> discard(runtime::FileIoPool& pool, StagedFile staged) {
    auto job = [staged = std::move(staged)] { return discard(staged); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<std::optional<std::string>> remove_or_keep(runtime::FileIoPool& pool, std::shared_ptr<Inbox> inbox,
                                                           StagedFile staged) {
    auto job = [inbox = std::move(inbox), staged = std::move(staged)] { return remove_or_keep(*inbox, staged); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<std::size_t> sweep(runtime::FileIoPool& pool, std::shared_ptr<Inbox> inbox) {
    // With no leftovers the pool is not troubled at all. A file kept just after this look waits
    // for the next sweep.
    if (!inbox->has_leftovers())
        co_return 0;
    auto job = [inbox = std::move(inbox)] { return inbox->sweep(); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<bool> remove_if_empty(runtime::FileIoPool& pool, std::shared_ptr<Inbox> inbox) {
    auto job = [inbox = std::move(inbox)] { return remove_if_empty(*inbox); };
    co_return co_await pool.run(std::move(job));
}

asio::awaitable<bool> clear_inbox(runtime::FileIoPool& pool, Directory download) {
    auto job = [download = std::move(download)] { return clear_inbox(download); };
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
