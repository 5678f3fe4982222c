#pragma once
// Writing a received file: the FileWriter task that writes the chunks it is sent into the
// file it is given open, checks the size and sets the timestamps; and the timestamp parser.

#include "core/http/server/errors.hpp"
#include "core/http/server/events.hpp"
#include "core/model/transfer.hpp"
#include "core/runtime/file_pool.hpp"
#include "core/util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
/// the instant it names; the error (`invalid_date` ... `trailing_input`) says what is wrong.
util::Result<FileTime> parse_file_time(std::string_view text);

/// Incremental SHA-256 (OpenSSL's EVP, which uses the CPU's SHA instructions).
class Sha256 {
public:
    Sha256();
    void update(std::span<const std::byte> bytes);
    /// The digest of everything given, in lower-case hex. Call once.
    std::string hex();

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

/// What the FileWriter is given.
struct FileWriterJob {
    /// The file, open for writing and empty; written through this descriptor only.
    std::shared_ptr<const util::UniqueFd> target;
    std::uint64_t expected_size = 0;
    std::optional<FileTime> modified;
    std::optional<FileTime> accessed;
    /// Compute the SHA-256 of the content while writing it.
    bool digest = false;
    /// Run in the last pool job once the content has ended whole at its size, been
    /// flushed, and, when `expected_sha256` is set, matches it (TargetPath::place).
    std::function<FileResult()> place{};
    /// The checksum `place` waits for (lower or upper case hex).
    std::optional<std::string> expected_sha256{};
};

/// A file the FileWriter wrote whole.
struct WrittenFile {
    // Not an aggregate: a failure text must not read as a digest.
    WrittenFile() = default;

    /// The content's SHA-256 in lower-case hex, when the job asked for it.
    std::optional<std::string> sha256;
    /// What the job's `place` answered, when it ran.
    std::optional<FileResult> placed;
};

using WriteResult = util::Result<WrittenFile>;

/// Writes the chunks of `chunks` into the target from its start until the stream ends, a batch of whatever is waiting at a time, refusing a chunk
/// that would exceed the expected size, then flushes, checks the size, sets the length
/// and the timestamps present. Write-back starts while the content arrives, so the final
/// flush is short. File operations, and the digest, run on `pool`. Failures:
/// `content_too_long`, `write_failed`, `flush_failed`, `content_too_short`.
boost::asio::awaitable<WriteResult> write_file(FileWriterJob job, model::ContentStream chunks,
                                               runtime::FileIoPool& pool);

}  // namespace tidewren::http::server::common
