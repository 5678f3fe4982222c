#pragma once
// The service's disk work: the data directory's lock, the names received files take
// (numbered, never replacing anything), staging a file in the inbox, the durable move into
// the download directory, the inbox made, cleared at start and removed at the end, and the
// sizes of offered files. Everything under the download directory is done relative to
// descriptors held open (the download directory's, the inbox's), never through a path
// another local user could redirect.
// Each operation is a plain blocking function, and has a wrapper that runs it on the
// file pool: the runtime's worker threads never wait on a disk.

#include "core/runtime/file_pool.hpp"
#include "core/util/error.hpp"
#include "core/util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace tidewren::service::files {

/// The longest file name, in bytes, a directory takes when it cannot be asked.
inline constexpr std::size_t default_name_limit = 255;

/// The `n`th name tried for `name` (n = 1, 2, ...): `name` itself, then "{stem} ({n}){ext}"
/// (the extension from the last "." on; a name whose only "." leads has no stem). A name
/// longer than `limit` bytes has its stem shortened, on a character boundary, so that it
/// fits with its number and its extension; an extension too long to leave room for a
/// stem counts as part of the stem. `name` is valid UTF-8, and so is the result.
std::string numbered_name(std::string_view name, std::uint64_t n, std::size_t limit = default_name_limit);

/// The longest file name the directory open at `dir_fd` takes, in bytes.
std::size_t name_limit(int dir_fd);

/// Where the search for a free numbered name of each name starts, in one directory: the
/// number after the last one found taken or taken there. Many files of one name then
/// take one name each instead of trying every earlier number again (a peer offering
/// thousands of files of one name would otherwise cost the square of their count). A
/// number once found taken is not tried again, so a name freed meanwhile (its file
/// removed by the user) is only taken by a later search without these numbers: the
/// service keeps one per incoming session and directory. Counts the names tried through
/// it. Safe to share between threads.
class NameNumbers {
public:
    /// The first number worth trying for `name`: 1 when nothing is known of it.
    std::uint64_t first(std::string_view name) const;
    /// `n` of `name` was found taken or has just been taken: searches start after it.
    void taken(std::string_view name, std::uint64_t n);
    /// One more name tried (created, renamed to or linked to).
    void tried();
    /// How many names were tried through these numbers.
    std::uint64_t names_tried() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> next_;
    std::uint64_t tried_ = 0;
};

/// The staging directory under the download directory.
inline constexpr std::string_view inbox_name = ".tidewren-inbox";

/// The lock file that marks a data directory as held by a running helper.
inline constexpr std::string_view data_lock_name = "helper.lock";

/// An open descriptor, shared by whoever still works through it; closed with the last.
using SharedFd = std::shared_ptr<const util::UniqueFd>;

/// A directory held open, and the path it was opened at: every step inside it works
/// relative to the descriptor, so nothing that replaces a name on the way there can
/// redirect it. The path is for what is reported only.
struct Directory {
    std::filesystem::path path;
    SharedFd fd;
};

/// Holds `dir` for this process: an exclusive lock on its lock file, taken without
/// waiting and kept for as long as the descriptor lives. `data_dir_in_use` (the detail:
/// `dir` as given) when another process holds it; else the system's error.
util::Result<SharedFd> lock_directory(const std::filesystem::path& dir);

/// Opens the directory `dir` (a link to one is followed: the path is the user's choice).
util::Result<Directory> open_directory(const std::filesystem::path& dir);

/// Makes the inbox in `download` when it is missing (mode 0700) and opens it, never
/// through a link. Anything else than a directory of this process's user there is
/// refused (`inbox_refused`, naming it); a directory of ours open to others is made 0700.
util::Result<Directory> open_inbox(const Directory& download);

struct StagedFile;

/// The inbox of a download directory, opened when first needed and again once it was
/// removed (an ended session or another helper takes it away when it is empty). It also
/// keeps the staged files whose removal failed (an inbox made immutable, a file system
/// gone read-only) until they can be removed: such a file must not wait for the next
/// start of the helper. Safe to share between threads.
class Inbox {
public:
    explicit Inbox(Directory download) : download_(std::move(download)) {}
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    const Directory& download() const { return download_; }
    std::filesystem::path path() const { return download_.path / inbox_name; }

    /// The inbox open (open_inbox), the one opened before unless that is `gone`, the
    /// descriptor of an inbox found removed.
    util::Result<Directory> open(const util::UniqueFd* gone = nullptr);
    /// Forgets the open inbox: the next open() opens it anew.
    void forget();

    /// Keeps `staged`, whose removal failed, for sweep().
    void keep(const StagedFile& staged);
    /// Whether anything is kept for sweep().
    bool has_leftovers() const;
    /// Removes the kept files that can be removed now, and answers how many went; the
    /// others stay kept. Blocking.
    std::size_t sweep();

private:
    Directory download_;
    mutable std::mutex mutex_;
    std::optional<Directory> open_;
    std::vector<StagedFile> leftovers_;
};

/// A file being received: created in the inbox, open for writing and locked (an
/// exclusive flock) for as long as its descriptor lives, so no other helper's clean-up
/// takes it.
struct StagedFile {
    /// The inbox it was created in, through this very descriptor.
    Directory inbox;
    /// Its name there.
    std::string name;
    /// Open for writing, empty when staged.
    SharedFd file;

    std::filesystem::path path() const { return inbox.path / name; }
};

/// Creates the first free numbered name of `name` in the inbox, exclusively and never
/// through a link (mode 0666 before the umask), and locks it, so that no concurrent
/// upload or helper can share the file. Anything present under a name takes it. An inbox
/// found removed is made and opened again, once. With `numbers`, the search starts where
/// it last ended. Failures: the inbox's refusal, or `http::server::Errc::create_failed`
/// ("Failed to create {path}: {system error}").
util::Result<StagedFile> stage(Inbox& inbox, std::string_view name, NameNumbers* numbers = nullptr);

/// Moves `from` in `from_dir` to the first free numbered name of `name` in `dir`, never
/// replacing anything there (a dangling symbolic link included), trying the next number
/// on every name that is taken; without no-replace renames, by a hard link. Both names
/// are relative to their directory's descriptor. With `numbers`, the search starts where
/// it last ended. The final path, or the system's error.
util::Result<std::filesystem::path> move_without_replacing(const Directory& from_dir, std::string_view from,
                                                           const Directory& dir, std::string_view name,
                                                           NameNumbers* numbers = nullptr);

/// Syncs of one directory shared by the callers that overlap: a caller that comes while a
/// sync runs waits for it to end, then one more sync runs for everyone who came meanwhile.
/// Each caller returns once a sync that started after its call has ended, so what it did
/// in the directory before the call is durable, and files placed at once cost one sync
/// together instead of one each. Safe to share between threads.
class SyncBatch {
public:
    /// Makes the directory open at a descriptor durable: 0, or -1 and errno (as fsync).
    using SyncFunction = int (*)(int fd);

    explicit SyncBatch(SyncFunction sync);
    SyncBatch(const SyncBatch&) = delete;
    SyncBatch& operator=(const SyncBatch&) = delete;

    /// Makes the directory open at `fd` durable, with the sync shared by the callers that
    /// overlap: 0 or the errno of the sync that covered this call.
    int sync(int fd);
    /// How many syncs ran.
    std::uint64_t syncs() const;
    /// How many callers wait for a sync that has not started yet.
    std::size_t waiting() const;

private:
    struct Waiter {
        int error = 0;
        bool done = false;
    };

    const SyncFunction sync_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::vector<Waiter*> waiting_;
    std::uint64_t syncs_ = 0;
};

/// Makes a directory's entries durable: 0 or the errno. Overlapping calls for one
/// directory (however it was opened) share their syncs (SyncBatch).
int sync_directory(const Directory& dir);

/// "Failed to create {path}: {system error}" (`http::server::Errc::create_failed`), as the
/// server's writer says it when it makes a file itself.
util::Error create_failed(const std::filesystem::path& path, int error);

/// "Failed to sync {dir}: {system error}" (`directory_sync_failed`).
util::Error sync_failed(const Directory& dir, int error);

/// Why a complete file is not in its place: the text for the front end, and the system's
/// error alone, which names no path (for the peer).
struct NotPlaced {
    util::Error error;
    boost::system::error_code cause;
};

/// A complete file moved into its directory: its final path, or why it is not there.
using Placed = boost::system::result<std::filesystem::path, NotPlaced>;

/// Moves the complete file `staged` into `dir` (move_without_replacing) and makes the
/// move durable (sync_directory of `dir`) before anyone is told. A move that fails
/// removes the staged file; a sync that fails leaves the file where it went, reported
/// failed ("Failed to sync {dir}: {error}").
Placed place(const StagedFile& staged, const Directory& dir, std::string_view name,
             NameNumbers* numbers = nullptr);

/// Removes the staged file, if its name still is that file; false when nothing was removed.
bool discard(const StagedFile& staged);

/// Removes the staged file if its name still is that file (a failed move leaves it, and
/// its removal may have failed too). When that fails, the file is kept in `inbox` for
/// its next sweep and the answer says so, once, for the front end: "the partial file
/// {path} could not be removed ({error}); it is removed as soon as the inbox allows".
std::optional<std::string> remove_or_keep(Inbox& inbox, const StagedFile& staged);

/// Removes the inbox when it is empty; false when it stays (or was not there).
bool remove_if_empty(Inbox& inbox);

/// The clean-up at start: removes from the inbox of `download` what no running helper
/// holds (each file that can be locked; links and other entries that are no regular file,
/// removed, not followed; empty directories), then the inbox itself when it is empty. A
/// link or anything else that is no directory in the inbox's place is removed; a
/// directory of another user is left alone. True when no inbox is left.
bool clear_inbox(const Directory& download);

/// Creates `dir` and the directories above it that are missing.
std::error_code make_directories(const std::filesystem::path& dir);

/// The size of the file at each of `paths`, as the system reports it (symbolic links
/// followed); nothing for a path that cannot be looked at or is no regular file (a folder,
/// a device): such a path is not offered.
std::vector<std::optional<std::uint64_t>> sizes_of(const std::vector<std::string>& paths);

// The same operations on the file pool. Each resumes its caller on the caller's own
// executor; the job owns copies of its arguments.

boost::asio::awaitable<util::Result<SharedFd>> lock_directory(runtime::FileIoPool& pool, std::filesystem::path dir);
boost::asio::awaitable<util::Result<Directory>> open_directory(runtime::FileIoPool& pool, std::filesystem::path dir);
boost::asio::awaitable<util::Result<StagedFile>> stage(runtime::FileIoPool& pool, std::shared_ptr<Inbox> inbox,
                                                       std::string name,
                                                       std::shared_ptr<NameNumbers> numbers = nullptr);
boost::asio::awaitable<Placed> place(runtime::FileIoPool& pool, StagedFile staged, Directory dir, std::string name,
                                     std::shared_ptr<NameNumbers> numbers = nullptr);
boost::asio::awaitable<bool> discard(runtime::FileIoPool& pool, StagedFile staged);
boost::asio::awaitable<std::optional<std::string>> remove_or_keep(runtime::FileIoPool& pool,
                                                                  std::shared_ptr<Inbox> inbox, StagedFile staged);
/// Inbox::sweep, when anything is kept (0 when nothing is).
boost::asio::awaitable<std::size_t> sweep(runtime::FileIoPool& pool, std::shared_ptr<Inbox> inbox);
boost::asio::awaitable<bool> remove_if_empty(runtime::FileIoPool& pool, std::shared_ptr<Inbox> inbox);
boost::asio::awaitable<bool> clear_inbox(runtime::FileIoPool& pool, Directory download);
boost::asio::awaitable<std::error_code> make_directories(runtime::FileIoPool& pool, std::filesystem::path dir);
boost::asio::awaitable<std::vector<std::optional<std::uint64_t>>> sizes_of(runtime::FileIoPool& pool,
                                                                            std::vector<std::string> paths);

}  // namespace tidewren::service::files
