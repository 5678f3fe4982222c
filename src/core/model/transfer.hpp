#pragma once
// File content sources. Whenever this device sends file content (the body of an upload to
// a peer, or a file served to a browser), the content comes from a FileContentSource and
// is turned into a ContentStream: an asynchronous sequence of non-empty, immutable chunks
// that ends when the content ends. A stream carries no error items; a failure shows only
// as an early end (and a log line).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tidewren::runtime {
class FileIoPool;
class TaskGroup;
}  // namespace tidewren::runtime

namespace tidewren::model {

/// How many chunks a content stream holds before its producer waits for the consumer.
inline constexpr std::size_t content_stream_capacity = 16;
/// Chunks a file writer takes from its stream for one write at most.
inline constexpr std::size_t content_write_batch = 8;

/// The free space the file reader keeps in its read buffer before each read (512 KiB).
inline constexpr std::size_t file_read_reserve = 524288;

/// One piece of content: an immutable view of bytes in a block it shares ownership of.
/// Copies are cheap and share the block; the block is freed with its last chunk.
class Chunk {
public:
    /// An empty chunk.
    Chunk() = default;
    /// Takes over `bytes` (the application's own content).
    explicit Chunk(std::string bytes);
    explicit Chunk(std::vector<std::byte> bytes);
    /// Views `bytes`, which must lie in memory kept alive by `owner`; nothing is copied.
    Chunk(std::shared_ptr<const void> owner, std::span<const std::byte> bytes) noexcept;

    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
    /// The same bytes as characters.
    std::string_view chars() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }
    const std::byte* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    std::shared_ptr<const void> owner_;
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

namespace detail {
struct ContentChannel;
}  // namespace detail

class ContentSink;
class ContentStream;

/// Creates a connected producer and stream; at most content_stream_capacity chunks wait
/// between them at a time. Each side resumes on its own executor.
std::pair<ContentSink, ContentStream> make_content_channel();

/// The consuming end of file content. Move-only. Dropping it makes its producer stop: a
/// producer waiting for room, or sending later, sees the stream gone. Drop it before the
/// runtime whose executor it uses.
class ContentStream {
public:
    /// A stream that has already ended.
    ContentStream() = default;
    ContentStream(ContentStream&&) noexcept = default;
    ContentStream& operator=(ContentStream&& other) noexcept;
    ~ContentStream();

    /// Waits for the next chunk (never empty); nullopt once the content has ended, and on
    /// every call after that. A wait that is cancelled also yields nullopt but does not
    /// end the stream. Do not race next() against another wait: a chunk taken by a next()
    /// that loses the race is lost with it.
    boost::asio::awaitable<std::optional<Chunk>> next();

    /// Appends the chunks already waiting, without waiting, until `into` holds `limit`
    /// chunks. True when the content has ended (its end was among what waited).
    bool take_ready(std::vector<Chunk>& into, std::size_t limit);

    /// Once the stream has ended: why its producer could not give all of the content
    /// (ContentSink::fail), or no error when the content is whole.
    boost::system::error_code failure() const noexcept { return failure_; }

private:
    friend std::pair<ContentSink, ContentStream> make_content_channel();
    explicit ContentStream(std::shared_ptr<detail::ContentChannel> channel) noexcept
        : channel_(std::move(channel)) {}
    // At the end marker: notes the producer's failure, then lets go of the channel.
    void ended() noexcept;
    void release() noexcept;

    std::shared_ptr<detail::ContentChannel> channel_;
    boost::system::error_code failure_;
};

/// The producing end of file content: the application, or the file reader, sends chunks
/// here. Move-only. The stream ends after the chunks sent when finish() succeeds or the
/// sink is dropped, whichever comes first.
class ContentSink {
public:
    /// A sink connected to no stream (every send fails).
    ContentSink() = default;
    ContentSink(ContentSink&&) noexcept = default;
    ContentSink& operator=(ContentSink&& other) noexcept;
    ~ContentSink();

    /// Sends `chunk`, waiting while the stream already holds content_stream_capacity
    /// chunks. Returns false when the stream is gone (or the wait was cancelled): stop
    /// producing then. An empty chunk is not sent (a stream's chunks are never empty).
    boost::asio::awaitable<bool> send(Chunk chunk);

    /// Ends the stream after the chunks already sent (the end needs no room, so this never
    /// waits). Returns false when the stream is gone.
    boost::asio::awaitable<bool> finish();

    /// Ends the stream like finish(), marked as cut short by `error`: the content is not
    /// whole, and the stream's failure() says why.
    boost::asio::awaitable<bool> fail(boost::system::error_code error);

private:
    friend std::pair<ContentSink, ContentStream> make_content_channel();
    explicit ContentSink(std::shared_ptr<detail::ContentChannel> channel) noexcept
        : channel_(std::move(channel)) {}
    // Ends the stream (cut short by `failure` when set) and lets go of it; false when the
    // consumer left or there is no stream. Never throws.
    bool end_with(boost::system::error_code failure) noexcept;

    std::shared_ptr<detail::ContentChannel> channel_;
};

/// The path form of a file content source: the file is read from disk when its content is
/// needed.
struct FilePath {
    std::string path;
};

/// Where file content comes from: a file on disk, or a stream of chunks the application
/// produces itself.
using FileContentSource = std::variant<FilePath, ContentStream>;

/// Turns `source` into a content stream, consuming it. A byte stream is returned as it
/// is. For a path, a reader task is spawned into `tasks` on `executor` that reads the file on `pool`
/// (never blocking the runtime's workers) and ends the stream at the end of the file; a
/// file that cannot be opened or read ends the stream early, with an error in the log.
/// The reader holds the file open until it stops, and stops at its next send once the
/// stream is dropped.
ContentStream into_stream(FileContentSource source, const runtime::TaskGroup& tasks,
                          boost::asio::any_io_executor executor, runtime::FileIoPool& pool);

}  // namespace tidewren::model
