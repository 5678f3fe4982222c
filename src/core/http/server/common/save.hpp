#pragma once
// Writing a received file: the FileWriter task that creates the target, writes the
// chunks it is sent, checks the size and sets the timestamps; and the timestamp parser.

#include "core/http/server/events.hpp"
#include "core/model/transfer.hpp"
#include "core/runtime/file_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tidewren::http::server::common {

/// An instant with nanosecond precision, as file timestamps carry it.
struct FileTime {
    std::int64_t seconds = 0;  ///< since the Unix epoch, UTC
    std::uint32_t nanoseconds = 0;

    friend bool operator==(const FileTime&, const FileTime&) = default;
};

/// Parses an RFC 3339 date-time with offset ("Z" or "+02:00", optional fraction) into
/// the instant it names; the error text says what is wrong.
boost::system::result<FileTime, std::string> parse_file_time(std::string_view text);

/// What the FileWriter is given.
struct FileWriterJob {
    std::filesystem::path target;
    std::uint64_t expected_size = 0;
    std::optional<FileTime> modified;
    std::optional<FileTime> accessed;
};

/// Creates (or truncates) the target with mode 0666 before the umask, writes each chunk
/// of `chunks` until it ends, refusing a chunk that would exceed the expected size,
/// then flushes, checks the size, sets the length and the timestamps present. File
/// operations run on `pool`. Failure texts: "Failed to create {}: {}", "Expected {} bytes,
/// received at least {}", "Failed to write file: {}", "Failed to flush file: {}",
/// "Expected {} bytes, received {}".
boost::asio::awaitable<FileResult> write_file(FileWriterJob job, model::ContentStream chunks,
                                              runtime::FileIoPool& pool);

}  // namespace tidewren::http::server::common
