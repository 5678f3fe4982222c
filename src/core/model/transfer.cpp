#include "core/model/transfer.hpp"

#include "core/log/log.hpp"
#include "core/model/blocks.hpp"
#include "core/runtime/file_pool.hpp"
#include "core/runtime/task_group.hpp"
#include "core/runtime/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tidewren::model {

namespace asio = boost::asio;

namespace detail {

// The state a sink and its stream share, guarded by the wait state's mutex. The end is a
// flag behind the chunks, so ending never waits for room and never discards a chunk;
// the consumer leaving is a flag too, and wakes a producer that waits for room.
struct ContentChannel : runtime::detail::WaitState {
    std::deque<Chunk> chunks;
    bool ended = false;
    bool consumer_gone = false;
    // Set by a producer that fails, with the end.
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

// The consumer's waits are the `consume` kind, the producer's the `observe` kind.
constexpr auto consumer_wait = runtime::detail::WaitKind::consume;
constexpr auto producer_wait = runtime::detail::WaitKind::observe;

bool has_item(runtime::detail::WaitState& base) {
    auto& state = static_cast<detail::ContentChannel&>(base);
    return !state.chunks.empty() || state.ended;
}

bool has_room(runtime::detail::WaitState& base) {
    auto& state = static_cast<detail::ContentChannel&>(base);
    return state.chunks.size() < content_stream_capacity || state.consumer_gone;
}

// Wakes the consumer (a chunk or the end is there) or the producer (room, or the
// consumer left). Requires the mutex; the waiter resumes on its own executor.
void wake(detail::ContentChannel& state, runtime::detail::WaitKind kind) {
    if (auto waiter = state.pop_front(kind))
        runtime::detail::complete(std::move(*waiter));
}

// The file a reader reads, shared by the reader and its pool jobs: opened by the first
// job, closed by the job that reaches the end or an error, or else with the last of its
// owners (a reader abandoned with its task, a job outliving it), never twice.
class ReaderFile {
public:
    explicit ReaderFile(std::string path) : path_(std::move(path)) {}
    ReaderFile(const ReaderFile&) = delete;
    ReaderFile& operator=(const ReaderFile&) = delete;
    ~ReaderFile() { close(); }

    const std::string& path() const noexcept { return path_; }
    int get() const noexcept { return fd_; }
    void hold(int fd) noexcept { fd_ = fd; }
    bool open() const noexcept { return fd_ >= 0; }
    // close is not retried on EINTR: on Linux the descriptor is released either way.
    void close() noexcept {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    const std::string path_;
    int fd_ = -1;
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

// What one pool job of the reader did.
struct ReadStep {
    // The errno of the open that failed, or 0.
    int open_error = 0;
    // The errno of the read that failed, or 0; the file is closed then.
    int read_error = 0;
    // The bytes read into the block.
    std::size_t read = 0;
    // The end of the file was reached; the file is closed.
    bool at_end = false;
};

// A file this large is read with the system's read-ahead widened for a sequential reader.
constexpr off_t sequential_hint_size = static_cast<off_t>(file_read_reserve);

// One pool job of the reader: opens the file on the first, then reads until the block is
// full, the file ends or a read fails, and closes the file at its end or a failure. A file
// that fits in one block thus costs one job: open, read, the read that finds the end, close.
ReadStep read_step(ReaderFile& file, std::byte* into, std::size_t room) {
    ReadStep step;
    if (!file.open()) {
        const int opened = open_read_only(file.path());
        if (opened < 0) {
            step.open_error = -opened;
            return step;
        }
        file.hold(opened);
        struct stat st {};
        if (::fstat(opened, &st) == 0 && st.st_size > sequential_hint_size)
            ::posix_fadvise(opened, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    while (step.read < room) {
        const std::int64_t n = read_some(file.get(), into + step.read, room - step.read);
        if (n < 0) {
            step.read_error = static_cast<int>(-n);
            file.close();
            return step;
        }
        if (n == 0) {
            step.at_end = true;
            // Closed before the end is sent, so a consumer that saw the end no longer
            // finds the file held open.
            file.close();
            return step;
        }
        step.read += static_cast<std::size_t>(n);
    }
    return step;
}

// The reader task of the path form. Everything it uses is its own or shared, because the
// consumer may drop the stream at any time.
asio::awaitable<void> read_file(std::string path, ContentSink sink, runtime::FileIoPool* pool) {
    auto file = std::make_shared<ReaderFile>(path);
    ReadBuffer buffer;
    std::uint64_t total = 0;
    for (;;) {
        if (buffer.free_space() < file_read_reserve)
            buffer.renew();
        // The job owns the block it reads into and the file, should the task be abandoned
        // meanwhile.
        auto read_job = [file, block = buffer.block(), into = buffer.spare(), room = buffer.free_space()] {
            return read_step(*file, into, room);
        };
        const ReadStep step = co_await pool->run(std::move(read_job));
        if (step.open_error != 0) {
            logger()->error("Failed to open {}: {}", path, error_text(step.open_error));
            co_await sink.fail(boost::system::error_code(step.open_error, boost::system::system_category()));
            co_return;
        }
        if (step.read > 0) {
            total += step.read;
            auto chunk = buffer.split(step.read);
            if (!co_await sink.send(std::move(chunk))) {
                // The consumer is gone: nobody waits for the end.
                auto close_job = [file] {
                    file->close();
                    return true;
                };
                co_await pool->run(std::move(close_job));
                co_return;
            }
        }
        if (step.read_error != 0) {
            logger()->error("Failed to read file content: {}", error_text(step.read_error));
            co_await sink.fail(boost::system::error_code(step.read_error, boost::system::system_category()));
            co_return;
        }
        if (step.at_end) {
            logger()->info("Finished reading file content ({} bytes)", total);
            co_await sink.finish();
            co_return;
        }
    }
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

std::pair<ContentSink, ContentStream> make_content_channel() {
    auto state = std::make_shared<detail::ContentChannel>();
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
    std::deque<Chunk> dropped;
    std::vector<runtime::detail::PendingWait> producers;
    {
        std::lock_guard lock(state->mutex);
        state->consumer_gone = true;
        // Frees the chunks still waiting now rather than when the producer lets go.
        dropped.swap(state->chunks);
        producers = state->take_all(producer_wait);
    }
    for (auto& producer : producers)
        runtime::detail::complete(std::move(producer));
}

asio::awaitable<std::optional<Chunk>> ContentStream::next() {
    if (!channel_)
        co_return std::nullopt;
    auto state = channel_;
    for (;;) {
        std::optional<Chunk> item;
        bool at_end = false;
        {
            std::lock_guard lock(state->mutex);
            if (!state->chunks.empty()) {
                item.emplace(std::move(state->chunks.front()));
                state->chunks.pop_front();
                wake(*state, producer_wait);
            } else {
                at_end = state->ended;
            }
        }
        if (item)
            co_return item;
        if (at_end) {
            ended();
            co_return std::nullopt;
        }
        auto [error] = co_await runtime::detail::async_wait(*state, &has_item, consumer_wait, as_result);
        if (error)
            co_return std::nullopt;  // a cancelled wait: the stream goes on
    }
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
    {
        std::lock_guard lock(channel_->mutex);
        auto& chunks = channel_->chunks;
        const bool had_room = chunks.size() < content_stream_capacity;
        while (into.size() < limit && !chunks.empty()) {
            into.push_back(std::move(chunks.front()));
            chunks.pop_front();
        }
        ended = chunks.empty() && channel_->ended;
        if (!had_room && chunks.size() < content_stream_capacity)
            wake(*channel_, producer_wait);
    }
    if (ended)
        this->ended();
    return ended;
}

// --- ContentSink

ContentSink& ContentSink::operator=(ContentSink&& other) noexcept {
    if (this != &other) {
        end_with({});
        channel_ = std::move(other.channel_);
    }
    return *this;
}

ContentSink::~ContentSink() {
    end_with({});
}

asio::awaitable<bool> ContentSink::send(Chunk chunk) {
    if (!channel_)
        co_return false;
    if (chunk.empty())
        co_return true;
    auto state = channel_;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->consumer_gone)
                co_return false;
            if (state->chunks.size() < content_stream_capacity) {
                state->chunks.push_back(std::move(chunk));
                wake(*state, consumer_wait);
                co_return true;
            }
        }
        // Waits for room, or for the consumer to leave; a cancelled wait sends nothing.
        auto [error] = co_await runtime::detail::async_wait(*state, &has_room, producer_wait, as_result);
        if (error)
            co_return false;
    }
}

asio::awaitable<bool> ContentSink::finish() {
    co_return end_with({});
}

asio::awaitable<bool> ContentSink::fail(boost::system::error_code error) {
    co_return end_with(error);
}

bool ContentSink::end_with(boost::system::error_code failure) noexcept {
    if (!channel_)
        return false;
    auto state = std::move(channel_);
    std::lock_guard lock(state->mutex);
    if (state->consumer_gone)
        return false;
    // The end is a flag behind the chunks already sent: it never waits for room.
    state->ended = true;
    state->failure = failure;
    wake(*state, consumer_wait);
    return true;
}

// --- Sources

ContentStream into_stream(FileContentSource source, const runtime::TaskGroup& tasks, asio::any_io_executor executor,
                          runtime::FileIoPool& pool) {
    if (auto* stream = std::get_if<ContentStream>(&source)) {
        logger()->info("Reading file content via byte stream from application");
        return std::move(*stream);
    }
    auto& path = std::get<FilePath>(source).path;
    logger()->info("Reading file content from path: {}", path);
    auto [sink, stream] = make_content_channel();
    tasks.spawn(executor, "file reader", read_file(std::move(path), std::move(sink), &pool));
    return std::move(stream);
}

}  // namespace tidewren::model
