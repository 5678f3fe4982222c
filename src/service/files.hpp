#pragma once
// The service's disk work: the names received files take (numbered, never replacing
// anything), reserving a staging file, the durable move into the download directory,
// the directories made at start and removed at the end, and the sizes of offered files.
// Each operation is a plain blocking function, and has a wrapper that runs it on the
// file pool: the runtime's worker threads never wait on a disk.

#include "core/runtime/file_pool.hpp"
#include "core/util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

/// The longest file name `dir` takes, in bytes.
std::size_t name_limit(const std::filesystem::path& dir);

/// Creates the first free numbered name of `name` in `dir` exclusively, so that no
/// concurrent upload can choose the same staging file, and returns it. Anything present
/// under a name takes it, a dangling symbolic link too. `dir` is created when it is
/// missing. When the file cannot be created for another reason than its existence, the
/// path is returned all the same: writing it will then fail and say why.
std::filesystem::path reserve_unique_path(const std::filesystem::path& dir, std::string_view name);

/// Moves `from` to the first free numbered name of `name` in `dir`, never replacing
/// anything there (a dangling symbolic link included), trying the next number on every
/// name that is taken. The final path, or the system's error.
util::Result<std::filesystem::path> move_without_replacing(const std::filesystem::path& from,
                                                                                 const std::filesystem::path& dir,
                                                                                 std::string_view name);

/// Makes a directory's entries durable: 0 or the errno.
int sync_directory(const std::filesystem::path& dir);

/// A complete file moved into its directory: its final path, or why it is not there.
using Placed = util::Result<std::filesystem::path>;

/// Moves the complete file `staging` into `dir` (move_without_replacing) and makes the
/// move durable (sync_directory of `dir`) before anyone is told. A move that fails
/// removes `staging`; a sync that fails leaves the file where it went, reported failed
/// ("Failed to sync {dir}: {error}").
Placed place(const std::filesystem::path& staging, const std::filesystem::path& dir, std::string_view name);

/// Removes the file `path`, if it is there; false when nothing was removed.
bool discard(const std::filesystem::path& path);

/// Removes the directory `dir` when it is empty; false when it stays (or was not there).
bool remove_if_empty(const std::filesystem::path& dir);

/// Removes `path` and, for a directory, everything under it; a symbolic link is removed,
/// not followed. Nothing there is no error.
std::error_code remove_tree(const std::filesystem::path& path);

/// Creates `dir` and the directories above it that are missing.
std::error_code make_directories(const std::filesystem::path& dir);

/// The size of the file at each of `paths`, as the system reports it (symbolic links
/// followed); nothing for a path that cannot be looked at or is no regular file (a folder,
/// a device): such a path is not offered.
std::vector<std::optional<std::uint64_t>> sizes_of(const std::vector<std::string>& paths);

// The same operations on the file pool. Each resumes its caller on the caller's own
// executor; the job owns copies of its arguments.

boost::asio::awaitable<std::filesystem::path> reserve_unique_path(runtime::FileIoPool& pool, std::filesystem::path dir,
                                                                  std::string name);
boost::asio::awaitable<Placed> place(runtime::FileIoPool& pool, std::filesystem::path staging,
                                     std::filesystem::path dir, std::string name);
boost::asio::awaitable<bool> discard(runtime::FileIoPool& pool, std::filesystem::path path);
boost::asio::awaitable<bool> remove_if_empty(runtime::FileIoPool& pool, std::filesystem::path dir);
boost::asio::awaitable<std::error_code> remove_tree(runtime::FileIoPool& pool, std::filesystem::path path);
boost::asio::awaitable<std::error_code> make_directories(runtime::FileIoPool& pool, std::filesystem::path dir);
boost::asio::awaitable<std::vector<std::optional<std::uint64_t>>> sizes_of(runtime::FileIoPool& pool,
                                                                            std::vector<std::string> paths);

}  // namespace tidewren::service::files
