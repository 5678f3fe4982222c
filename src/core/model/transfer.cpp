#include "core/model/transfer.hpp"

#include "core/log/log.hpp"
#include "core/model/blocks.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/file_pool.hpp"
#include "core/runtime/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tidewren::model {

namespace asio = boost::asio;

namespace detail {

// The state a sink and its stream share. Chunks travel through a channel, nullopt being
// the end marker: closing the channel would discard the chunks still in it. The consumer
// leaving is a token rather than a closed channel, because Asio 1.81 does not wake a
// sender that waits for room in a closed channel.
struct ContentChannel {
    explicit ContentChannel(asio::any_io_executor executor)
        : channel(std::move(executor), content_stream_capacity) {}

    runtime::Channel<std::optional<Chunk>> channel;
    runtime::CancellationToken consumer_gone;
    // Set by a producer that fails, before its end marker is sent.
    std::mutex mutex;
    boost::system::error_code failure;
};

}  // namespace detail

namespace {

constexpr std::string_view log_target = "tidewren::model::transfer";

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
    return log::get(log_target);
}

std::string error_text(int error) {
    return std::system_category().message(error);
}

// Sends one item, waiting for room, until the consumer leaves. True when delivered to a
// stream that is still there.
asio::awaitable<bool> send_item(std::shared_ptr<detail::ContentChannel> state, std::optional<Chunk> item) {
    using namespace runtime;  // operator|| for the race
    if (state->consumer_gone.is_cancelled())
        co_return false;
    const boost::system::error_code no_error;
    // Room in the channel, or a consumer waiting: delivered without a wait, so without
    // the race below, which costs more than the item's hand-off itself.
    if (state->channel.try_send(no_error, std::move(item)))
        co_return true;
    // Racing the token wakes a sender that waits for room when the consumer leaves, and a
    // sender that arrives after it left.
    auto outcome = co_await (state->channel.async_send(no_error, std::move(item), as_result) ||
                             state->consumer_gone.cancelled());
    // Delivered means in the channel: a consumer that takes the item (the end marker
    // included) and leaves right after does not undo the delivery.
    co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

asio::awaitable<void> send_end(std::shared_ptr<detail::ContentChannel> state) {
    co_await send_item(std::move(state), std::nullopt);
}

// Closes the reader's file if the reader is abandoned before it closed it itself (its task
// destroyed with the runtime).
class FileHandle {
public:
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The reader's growable buffer. Each read lands in its free space and is split off as a
// chunk sharing the block, so file bytes are never copied on their way to the consumer; a
// block is freed with the last chunk that uses it.
class ReadBuffer {
public:
    std::size_t free_space() const noexcept { return capacity_ - filled_; }

    // The chunks already split off keep the old block, so room for more is a new block
    // (of the pool's, which reuses the blocks a consumer has let go).
    void renew() {
        block_ = take_file_block();
        capacity_ = file_read_reserve;
        filled_ = 0;
    }

    const std::shared_ptr<std::byte[]>& block() const noexcept { return block_; }
    std::byte* spare() const noexcept { return block_.get() + filled_; }

    Chunk split(std::size_t count) {
        Chunk chunk(block_, std::span<const std::byte>(spare(), count));
        filled_ += count;
        return chunk;
    }

private:
    std::shared_ptr<std::byte[]> block_;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
};

// The descriptor, or -errno.
int open_read_only(const std::string& path) {
    // The path is handed to the system as a C string, which would end at a NUL.
    if (path.find('\0') != std::string::npos)
        return -EINVAL;
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno != EINTR)
            return -errno;
    }
}

// The number of bytes read (0 at the end of the file), or -errno.
std::int64_t read_some(int fd, std::byte* into, std::size_t size) {
    for (;;) {
        const auto n = ::read(fd, into, size);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

asio::awaitable<void> close_file(FileHandle& file, runtime::FileIoPool& pool) {
    // close is not retried on EINTR: on Linux the descriptor is released either way.
    auto job = [fd = file.release()] { return ::close(fd); };
    co_await pool.run(std::move(job));
}

// The reader task of the path form. Everything it uses is its own or shared, because the
// consumer may drop the stream at any time.
asio::awaitable<void> read_file(std::string path, ContentSink sink, runtime::FileIoPool* pool) {
    auto open_job = [path] { return open_read_only(path); };
    const int opened = co_await pool->run(std::move(open_job));
    if (opened < 0) {
        logger()->error("Failed to open {}: {}", path, error_text(-opened));
        co_await sink.fail(boost::system::error_code(-opened, boost::system::system_category()));
        co_return;
    }
    FileHandle file(opened);
    ReadBuffer buffer;
    std::uint64_t total = 0;
    boost::system::error_code failure;
    for (;;) {
        if (buffer.free_space() < file_read_reserve)
            buffer.renew();
        // The job owns the block it reads into, should the task be abandoned meanwhile.
        auto read_job = [fd = file.get(), block = buffer.block(), into = buffer.spare(),
                         size = buffer.free_space()] { return read_some(fd, into, size); };
        const std::int64_t n = co_await pool->run(std::move(read_job));
        if (n < 0) {
            logger()->error("Failed to read file content: {}", error_text(static_cast<int>(-n)));
            failure = boost::system::error_code(static_cast<int>(-n), boost::system::system_category());
            break;
        }
        if (n == 0) {
            logger()->info("Finished reading file content ({} bytes)", total);
            break;
        }
        total += static_cast<std::uint64_t>(n);
        auto chunk = buffer.split(static_cast<std::size_t>(n));
        if (!co_await sink.send(std::move(chunk))) {
            // The consumer is gone: nobody waits for the end.
            co_await close_file(file, *pool);
            co_return;
        }
    }
    // Closed before the end is sent, so a consumer that saw the end no longer finds the
    // file held open.
    co_await close_file(file, *pool);
    if (failure)
        co_await sink.fail(failure);
    else
        co_await sink.finish();
}

}  // namespace

// --- Chunk

Chunk::Chunk(std::string bytes) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    data_ = reinterpret_cast<const std::byte*>(owned->data());
    size_ = owned->size();
    owner_ = std::move(owned);
}

Chunk::Chunk(std::vector<std::byte> bytes) {
    auto owned = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
}

Chunk::Chunk(std::shared_ptr<const void> owner, std::span<const std::byte> bytes) noexcept
    : owner_(std::move(owner)), data_(bytes.data()), size_(bytes.size()) {}

// --- ContentStream

std::pair<ContentSink, ContentStream> make_content_channel(asio::any_io_executor executor) {
    auto state = std::make_shared<detail::ContentChannel>(std::move(executor));
    return {ContentSink(state), ContentStream(state)};
}

ContentStream& ContentStream::operator=(ContentStream&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

ContentStream::~ContentStream() {
    release();
}

void ContentStream::release() noexcept {
    if (!channel_)
        return;
    auto state = std::move(channel_);
    state->consumer_gone.cancel();
    // Frees the chunks still waiting now rather than when the producer lets go.
    while (state->channel.try_receive([](boost::system::error_code, std::optional<Chunk>) {})) {
    }
}

asio::awaitable<std::optional<Chunk>> ContentStream::next() {
    if (!channel_)
        co_return std::nullopt;
    auto state = channel_;
    auto [error, item] = co_await state->channel.async_receive(as_result);
    if (error)
        co_return std::nullopt;  // a cancelled wait: the stream goes on
    if (!item)
        ended();
    co_return std::move(item);
}

void ContentStream::ended() noexcept {
    {
        std::lock_guard lock(channel_->mutex);
        failure_ = channel_->failure;
    }
    release();
}

bool ContentStream::take_ready(std::vector<Chunk>& into, std::size_t limit) {
    if (!channel_)
        return true;
    bool ended = false;
    auto take = [&](boost::system::error_code error, std::optional<Chunk> item) {
        if (error)
            return;
        if (item)
            into.push_back(std::move(*item));
        else
            ended = true;
    };
    while (into.size() < limit && !ended && channel_->channel.try_receive(take)) {
    }
    if (ended)
        this->ended();
    return ended;
}

// --- ContentSink

ContentSink& ContentSink::operator=(ContentSink&& other) noexcept {
    if (this != &other) {
        end_detached();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

ContentSink::~ContentSink() {
    end_detached();
}

void ContentSink::end_detached() noexcept {
    if (!channel_)
        return;
    auto state = std::move(channel_);
    if (state->consumer_gone.is_cancelled())
        return;
    if (state->channel.try_send(boost::system::error_code{}, std::nullopt))
        return;
    // No room for the end marker now: a task waits for it, so a dropped sink never blocks.
    auto executor = state->channel.get_executor();
    asio::co_spawn(executor, send_end(std::move(state)), asio::detached);
}

asio::awaitable<bool> ContentSink::send(Chunk chunk) {
    if (!channel_)
        co_return false;
    if (chunk.empty())
        co_return true;
    std::optional<Chunk> item(std::move(chunk));
    co_return co_await send_item(channel_, std::move(item));
}

asio::awaitable<bool> ContentSink::finish() {
    if (!channel_)
        co_return false;
    const bool ended = co_await send_item(channel_, std::nullopt);
    // When the end did not get through, the destructor still ends the stream, unless the
    // consumer has left.
    if (ended)
        channel_.reset();
    co_return ended;
}

asio::awaitable<bool> ContentSink::fail(boost::system::error_code error) {
    if (!channel_)
        co_return false;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->failure = error;
    }
    co_return co_await finish();
}

// --- Sources

ContentStream into_stream(FileContentSource source, asio::any_io_executor executor, runtime::FileIoPool& pool) {
    if (auto* stream = std::get_if<ContentStream>(&source)) {
        logger()->info("Reading file content via byte stream from application");
        return std::move(*stream);
    }
    auto& path = std::get<FilePath>(source).path;
    logger()->info("Reading file content from path: {}", path);
    auto [sink, stream] = make_content_channel(executor);
    asio::co_spawn(executor, read_file(std::move(path), std::move(sink), &pool), asio::detached);
    return std::move(stream);
}

}  // namespace tidewren::model
