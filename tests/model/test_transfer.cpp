// File content sources: the file reader and the application's byte streams, as the
// consumer of a content stream sees them.

#include "core/model/transfer.hpp"
#include "core/runtime/strand.hpp"

#include "core/runtime/runtime.hpp"
#include "core/runtime/task_group.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tidewren::model {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view target = "tidewren::model::transfer";
// The reader's read size and the stream's capacity, as the protocol fixes them.
constexpr std::size_t read_size = 524288;
constexpr std::size_t capacity = 16;
// Generous bound for anything that should happen at once; only turns a hang into a failure.
constexpr auto patience = 10s;

// Bytes that differ across chunk boundaries, so a lost, doubled or reordered chunk shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

std::string joined(const std::vector<Chunk>& chunks) {
    std::string all;
    for (const auto& chunk : chunks)
        all += chunk.chars();
    return all;
}

// The descriptor this process holds open on `path`, if any.
std::optional<int> open_descriptor(const std::string& path) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code link_error;
        if (fs::read_symlink(entry.path(), link_error) == path && !link_error)
            return std::stoi(entry.path().filename().string());
    }
    return std::nullopt;
}

// The file offset of the descriptor open on `path`: how far the reader has read.
std::optional<std::uint64_t> read_position(const std::string& path) {
    const auto fd = open_descriptor(path);
    if (!fd)
        return std::nullopt;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(*fd));
    for (std::string line; std::getline(info, line);)
        if (line.rfind("pos:", 0) == 0)
            return std::stoull(line.substr(4));
    return std::nullopt;
}

template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Drained {
    std::vector<Chunk> chunks;
    bool still_ended = false;  // next() after the end yields the end again
    boost::system::error_code failure;
};

asio::awaitable<Drained> drain(ContentStream stream) {
    Drained out;
    for (;;) {
        auto chunk = co_await stream.next();
        if (!chunk)
            break;
        out.chunks.push_back(std::move(*chunk));
    }
    out.still_ended = !(co_await stream.next()).has_value();
    out.failure = stream.failure();
    co_return out;
}

// The stream is shared so that a wait which times out never outlives it.
asio::awaitable<std::optional<Chunk>> next_of(std::shared_ptr<ContentStream> stream) {
    co_return co_await stream->next();
}

// Sends every chunk, then finishes unless told not to; the number of chunks accepted.
asio::awaitable<std::size_t> produce(ContentSink sink, std::vector<Chunk> chunks, bool finish,
                                     std::shared_ptr<std::atomic<std::size_t>> accepted) {
    for (auto& chunk : chunks) {
        if (!co_await sink.send(chunk))
            co_return accepted->load();
        ++*accepted;
    }
    if (finish)
        co_await sink.finish();
    co_return accepted->load();
}

class FileContent : public ::testing::Test {
protected:
    FileContent() {
        std::string pattern = (fs::temp_directory_path() / "tidewren-transfer-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::system_category(), "mkdtemp");
        dir_ = fs::canonical(pattern);
    }
    ~FileContent() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string write_file(std::string_view name, const std::string& bytes) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    ContentStream stream_of(const std::string& path) {
        return into_stream(FilePath{path}, readers_, runtime_.executor(), runtime_.file_pool());
    }

    // Runs `task` on the runtime and waits for its result, failing on a hang.
    template <class T>
    std::optional<T> await(asio::awaitable<T> task) {
        auto result = asio::co_spawn(tidewren::runtime::task_strand(runtime_.executor()), std::move(task), asio::use_future);
        if (result.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish";
            return std::nullopt;
        }
        return result.get();
    }

    std::string line(std::string_view level, const std::string& message) const {
        return std::string(level) + " " + std::string(target) + ": " + message;
    }

    fs::path dir_;
    test::LogCapture log_;
    runtime::Runtime runtime_;  // stopped before the capture and the directory go
    runtime::TaskGroup readers_{"file readers"};
};

TEST_F(FileContent, EmptyFileEndsWithoutAChunk) {
    const auto path = write_file("empty", "");
    const auto drained = await(drain(stream_of(path)));
    ASSERT_TRUE(drained);
    EXPECT_TRUE(drained->chunks.empty());
    EXPECT_TRUE(drained->still_ended);
    EXPECT_FALSE(drained->failure);  // whole
    EXPECT_EQ((std::vector<std::string>{line("INFO", "Reading file content from path: " + path),
                                        line("INFO", "Finished reading file content (0 bytes)")}),
              log_.lines());
    EXPECT_TRUE(eventually([&] { return !open_descriptor(path); })) << "the file stays open";
}

TEST_F(FileContent, UnreadablePathEndsTheStreamWithAnError) {
    struct Case {
        std::string path;
        std::string error;
        int failure;  // what the stream says cut it short
    };
    const std::vector<Case> cases{
        {(dir_ / "missing").string(),
         "Failed to open " + (dir_ / "missing").string() + ": " + std::system_category().message(ENOENT), ENOENT},
        // A directory opens but cannot be read.
        {dir_.string(), "Failed to read file content: " + std::system_category().message(EISDIR), EISDIR},
    };
    for (const auto& c : cases) {
        const auto before = log_.lines().size();
        const auto drained = await(drain(stream_of(c.path)));
        ASSERT_TRUE(drained) << c.path;
        EXPECT_TRUE(drained->chunks.empty()) << c.path;
        EXPECT_EQ(c.failure, drained->failure.value()) << c.path;
        const auto all = log_.lines();
        EXPECT_EQ((std::vector<std::string>{line("INFO", "Reading file content from path: " + c.path),
                                            line("ERROR", c.error)}),
                  std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
        EXPECT_TRUE(eventually([&] { return !open_descriptor(c.path); })) << c.path << " stays open";
    }
}

TEST_F(FileContent, LargeFileArrivesInReadSizedChunks) {
    const auto content = patterned(3 * 1024 * 1024 + 7);
    const auto path = write_file("large", content);
    const auto drained = await(drain(stream_of(path)));
    ASSERT_TRUE(drained);
    EXPECT_GT(drained->chunks.size(), 1u);
    for (const auto& chunk : drained->chunks) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(chunk.size(), read_size);
    }
    EXPECT_TRUE(joined(drained->chunks) == content) << "the bytes differ from the file";
    EXPECT_TRUE(log_.contains("INFO", target, "Finished reading file content (3145735 bytes)"));
    EXPECT_TRUE(eventually([&] { return !open_descriptor(path); })) << "the file stays open";
}

// Each pool job is a wake-up of a pool thread and of the reader: a file is opened, read
// and, at its end, closed in as few jobs as its blocks take, so a small file costs one.
TEST_F(FileContent, ReaderTakesOnePoolJobPerBlock) {
    struct Case {
        std::size_t size;
        std::uint64_t jobs;
    };
    const std::vector<Case> cases{
        {0, 1},
        {16 * 1024, 1},
        {read_size - 1, 1},
        // A full block leaves no room to see the end in the same job.
        {read_size, 2},
        {3 * read_size + 7, 4},
    };
    for (const auto& c : cases) {
        const auto content = patterned(c.size);
        const auto path = write_file("sized-" + std::to_string(c.size), content);
        const auto before = runtime_.file_pool().jobs_started();
        const auto drained = await(drain(stream_of(path)));
        ASSERT_TRUE(drained) << c.size;
        EXPECT_EQ(c.jobs, runtime_.file_pool().jobs_started() - before) << c.size;
        EXPECT_TRUE(joined(drained->chunks) == content) << c.size << ": the bytes differ from the file";
        EXPECT_FALSE(drained->failure) << c.size;
        EXPECT_TRUE(eventually([&] { return !open_descriptor(path); })) << c.size << ": the file stays open";
    }
}

TEST_F(FileContent, DroppingTheStreamStopsTheReader) {
    const auto path = write_file("dropped", patterned(24 * read_size));
    auto stream = std::make_shared<ContentStream>(stream_of(path));
    const auto first = await(next_of(stream));
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(open_descriptor(path)) << "the reader should still hold the file";

    stream.reset();
    EXPECT_TRUE(eventually([&] { return !open_descriptor(path); })) << "the reader did not stop";
    EXPECT_EQ(0u, log_.count_prefix(line("INFO", "Finished")));
    EXPECT_EQ(0u, log_.count_prefix("ERROR"));
}

TEST_F(FileContent, ReaderWaitsWhileSixteenChunksAreUnread) {
    const auto content = patterned(24 * read_size + 3);
    const auto path = write_file("unread", content);
    ContentStream stream = stream_of(path);

    // Sixteen chunks fit in the stream, and one more read may wait to be sent.
    constexpr std::uint64_t bound = (capacity + 1) * read_size;
    EXPECT_TRUE(eventually([&] { return read_position(path).value_or(0) >= capacity * read_size; }))
        << "the reader did not fill the stream";
    // Room for a reader that ignores the bound to run past it (it needs a few milliseconds
    // for the whole file); a correct reader stays put whatever the delay.
    std::this_thread::sleep_for(200ms);
    const auto position = read_position(path);
    ASSERT_TRUE(position) << "the reader read the whole file without a consumer";
    EXPECT_LE(*position, bound);

    const auto drained = await(drain(std::move(stream)));
    ASSERT_TRUE(drained);
    EXPECT_TRUE(joined(drained->chunks) == content) << "the bytes differ from the file";
}

TEST_F(FileContent, ByteStreamPassesChunksThroughUnchanged) {
    const std::vector<Chunk> sent{Chunk(std::string("first")), Chunk(std::string()),
                                  Chunk(std::vector<std::byte>{std::byte{0}, std::byte{0xFF}})};
    auto [sink, stream] = make_content_channel();
    auto accepted = std::make_shared<std::atomic<std::size_t>>(0);
    auto producer = asio::co_spawn(tidewren::runtime::task_strand(runtime_.executor()), produce(std::move(sink), sent, true, accepted),
                                   asio::use_future);
    const auto drained = await(drain(into_stream(std::move(stream), readers_, runtime_.executor(), runtime_.file_pool())));
    ASSERT_TRUE(drained);
    ASSERT_EQ(2u, drained->chunks.size()) << "the empty chunk is not passed on";
    // The very bytes the application handed over, not copies.
    EXPECT_EQ(sent[0].data(), drained->chunks[0].data());
    EXPECT_EQ(sent[2].data(), drained->chunks[1].data());
    EXPECT_EQ(std::string("\0\xFF", 2), drained->chunks[1].chars());
    EXPECT_TRUE(drained->still_ended);
    ASSERT_EQ(std::future_status::ready, producer.wait_for(patience));
    EXPECT_EQ(3u, producer.get());
    EXPECT_EQ((std::vector<std::string>{line("INFO", "Reading file content via byte stream from application")}),
              log_.lines());
}

TEST_F(FileContent, AFullStreamEndsAfterItsChunksWhenTheSinkFinishesOrIsDropped) {
    // The stream is full: the end needs no room, so neither form waits for the consumer.
    std::vector<Chunk> sent;
    for (std::size_t i = 0; i < capacity; ++i)
        sent.emplace_back(std::to_string(i));
    std::vector<std::string> expected;
    for (const auto& chunk : sent)
        expected.emplace_back(chunk.chars());
    for (const bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "finished" : "dropped");
        auto [sink, stream] = make_content_channel();
        auto accepted = std::make_shared<std::atomic<std::size_t>>(0);
        ASSERT_EQ(capacity, await(produce(std::move(sink), sent, finish, accepted)));

        const auto drained = await(drain(std::move(stream)));
        ASSERT_TRUE(drained);
        std::vector<std::string> got;
        for (const auto& chunk : drained->chunks)
            got.emplace_back(chunk.chars());
        EXPECT_EQ(expected, got);
        EXPECT_TRUE(drained->still_ended);
        EXPECT_FALSE(drained->failure);
    }
}

TEST_F(FileContent, DroppingTheStreamReleasesAWaitingProducer) {
    std::vector<Chunk> sent(capacity + 4, Chunk(std::string("x")));
    auto [sink, stream] = make_content_channel();
    auto accepted = std::make_shared<std::atomic<std::size_t>>(0);
    auto producer = asio::co_spawn(tidewren::runtime::task_strand(runtime_.executor()), produce(std::move(sink), sent, true, accepted),
                                   asio::use_future);
    ASSERT_TRUE(eventually([&] { return accepted->load() == capacity; }));

    { auto gone = std::move(stream); }
    ASSERT_EQ(std::future_status::ready, producer.wait_for(patience)) << "the producer still waits";
    // The leaving stream frees what is queued; the send that was waiting for room may be
    // taken by that and count as delivered, but no later one.
    const auto delivered = producer.get();
    EXPECT_LE(capacity, delivered);
    EXPECT_GE(capacity + 1, delivered) << "sends went on succeeding without a consumer";
}

}  // namespace
}  // namespace tidewren::model
