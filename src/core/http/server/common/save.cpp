#include "core/http/server/common/save.hpp"

#include "core/log/log.hpp"
#include "core/util/ascii.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace tidewren::http::server::common {

namespace asio = boost::asio;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::http::server::common::save");
    return instance;
}

std::string os_error(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Write-back of a file being received is started every this many bytes.
constexpr std::uint64_t writeback_step = 8 * 1024 * 1024;

// A blocking file step's result: 0 or the errno.
struct Step {
    int error = 0;
};

timespec to_timespec(const std::optional<FileTime>& t) {
    timespec spec{};
    if (!t) {
        spec.tv_nsec = UTIME_OMIT;
        return spec;
    }
    spec.tv_sec = static_cast<time_t>(t->seconds);
    spec.tv_nsec = static_cast<long>(t->nanoseconds);
    return spec;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(std::span<const std::byte> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0x0F];
    }
    return out;
}

util::Result<FileTime> parse_file_time(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day))
        return Errc::invalid_date;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        return Errc::missing_time_separator;
    if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return Errc::invalid_time;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0))
        return Errc::date_out_of_range;
    // A leap second is read as the last second of its minute.
    if (hour > 23 || minute > 59 || second > 60)
        return Errc::time_out_of_range;
    std::size_t at = 19;
    std::uint32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        std::uint32_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start)
            return Errc::invalid_fraction;
    }
    int offset_minutes = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
            oh > 23 || om > 59)
            return Errc::invalid_offset;
        offset_minutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return Errc::missing_offset;
    }
    if (at != text.size())
        return Errc::trailing_input;
    const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + std::min(second, 59) - offset_minutes * 60;
    return FileTime{seconds, nanos};
}

namespace {

// What a writer's pool jobs share: the file, the running digest and how far write-back
// has been started. Owned jointly, so a job outliving an abandoned writer still finds it.
struct WriterState {
    explicit WriterState(std::shared_ptr<const util::UniqueFd> descriptor)
        : file(std::move(descriptor)), fd(file->get()) {}
    WriterState(const WriterState&) = delete;
    WriterState& operator=(const WriterState&) = delete;

    // Kept open for as long as a job may use it; closed with the last of its owners.
    const std::shared_ptr<const util::UniqueFd> file;
    const int fd;
    std::optional<Sha256> digest;
    /// The digest's hex, once the last job has taken it.
    std::optional<std::string> sha256;
    /// What the placement answered, when the last job ran it.
    std::optional<FileResult> placed;
    std::uint64_t written = 0;
    // Write-back has been started for [0, started) and waited for up to `settled`.
    std::uint64_t started = 0;
    std::uint64_t settled = 0;
};

// Writes `chunks` at the end of what is written, with as few system calls as it takes.
Step write_batch(WriterState& state, const std::vector<model::Chunk>& chunks) {
    if (state.digest)
        for (const auto& chunk : chunks)
            state.digest->update(chunk.bytes());
    std::vector<iovec> pieces;
    pieces.reserve(chunks.size());
    for (const auto& chunk : chunks)
        pieces.push_back({const_cast<std::byte*>(chunk.data()), chunk.size()});
    std::size_t first = 0;
    while (first < pieces.size()) {
        const auto count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
        const auto n = ::writev(state.fd, pieces.data() + first, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Step{errno};
        }
        state.written += static_cast<std::uint64_t>(n);
        // Skips what was written; a partial write goes on inside the piece it ended in.
        auto left = static_cast<std::size_t>(n);
        while (first < pieces.size() && left >= pieces[first].iov_len)
            left -= pieces[first++].iov_len;
        if (left > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return Step{};
}

// Starts write-back of what was written since the last call, once that is writeback_step
// or more, and waits for the step before it: the page cache holds at most two steps of
// the file that are not on disk, and the flush that makes the file durable at the end has
// little left to do. Failures here show again at that flush.
void start_writeback(WriterState& state) {
    if (state.written - state.started < writeback_step)
        return;
    ::sync_file_range(state.fd, static_cast<off_t>(state.started), static_cast<off_t>(state.written - state.started),
                      SYNC_FILE_RANGE_WRITE);
    if (state.started > state.settled)
        ::sync_file_range(state.fd, static_cast<off_t>(state.settled),
                          static_cast<off_t>(state.started - state.settled),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    state.settled = state.started;
    state.started = state.written;
}

// What the last pool job of a writer did: its last batch written, the flush, and the
// length and timestamps set once the content is whole.
struct FinalSteps {
    Step written;
    Step flushed;
    Step truncated;
    Step timed;
};


// What the last job needs beyond the batch: the content's end as the stream gave it, and
// the placement to run when that end is a whole file.
struct Ending {
    /// The stream ended (not cut short) among the chunks of the last batch.
    bool whole_stream = false;
    std::uint64_t expected = 0;
    std::optional<FileTime> modified;
    std::optional<FileTime> accessed;
    std::function<FileResult()> place;
    std::optional<std::string> expected_sha256;
};

// The writer's last job: the batch that ends the content (maybe none), the flush that
// makes it durable, then, when the content is whole, the length and the timestamps. A
// small file is thus written, flushed and finished in one pool job.
FinalSteps finish_file(WriterState& state, const std::vector<model::Chunk>& batch, const Ending& ending) {
    const auto expected = ending.expected;
    const auto& modified = ending.modified;
    const auto& accessed = ending.accessed;
    FinalSteps steps;
    if (!batch.empty()) {
        steps.written = write_batch(state, batch);
        if (steps.written.error != 0)
            return steps;
    }
    // The flush makes the content durable before the file is reported received; most of
    // it is on its way to the disk already.
    if (::fdatasync(state.fd) != 0) {
        steps.flushed.error = errno;
        return steps;
    }
    if (state.written != expected)
        return steps;
    if (::ftruncate(state.fd, static_cast<off_t>(state.written)) != 0)
        steps.truncated.error = errno;
    if (modified || accessed) {
        const timespec times[2] = {to_timespec(accessed), to_timespec(modified)};
        if (::futimens(state.fd, times) != 0)
            steps.timed.error = errno;
    }
    if (state.digest)
        state.sha256 = state.digest->hex();
    // Whole, durable and as expected: the file goes to its place from this job.
    if (ending.place && ending.whole_stream &&
        (!ending.expected_sha256 || (state.sha256 && util::ascii_iequal(*ending.expected_sha256, *state.sha256))))
        state.placed = ending.place();
    return steps;
}

}  // namespace

asio::awaitable<WriteResult> write_file(FileWriterJob job, model::ContentStream chunks, runtime::FileIoPool& pool) {
    // The file is written through the descriptor it came with, never opened by a name
    // someone else could have pointed elsewhere meanwhile.
    auto state = std::make_shared<WriterState>(std::move(job.target));
    if (job.digest)
        state->digest.emplace();

    // One pool job per batch: every chunk that waits when the job starts. The connection
    // keeps receiving into the chunk channel while a batch is written. The batch that
    // ends the content, by the stream's end or by the expected size, is written by the
    // job that flushes and finishes the file: a small file's one job does not wait for
    // the end to be sent after its only chunk.
    std::uint64_t received = 0;
    std::vector<model::Chunk> last;
    bool ended = false;
    for (;;) {
        auto first = co_await chunks.next();
        if (!first) {
            ended = true;
            break;
        }
        std::vector<model::Chunk> batch;
        batch.push_back(std::move(*first));
        ended = chunks.take_ready(batch, model::content_write_batch);
        // A chunk that would exceed the expected size is not written, nor what follows it.
        std::optional<util::Error> too_long;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            received += batch[i].size();
            if (received > job.expected_size) {
                too_long = util::Error(Errc::content_too_long, fmt::format("{} {}", job.expected_size, received));
                batch.resize(i);
                break;
            }
        }
        if (too_long) {
            if (!batch.empty()) {
                auto write_job = [state, batch = std::move(batch)] { return write_batch(*state, batch); };
                const auto written = co_await pool.run(std::move(write_job));
                if (written.error != 0)
                    co_return util::Error(Errc::write_failed, os_error(written.error));
            }
            co_return std::move(*too_long);
        }
        if (ended || received == job.expected_size) {
            last = std::move(batch);
            break;
        }
        auto write_job = [state, batch = std::move(batch)] {
            const Step written = write_batch(*state, batch);
            if (written.error == 0)
                start_writeback(*state);
            return written;
        };
        const auto written = co_await pool.run(std::move(write_job));
        if (written.error != 0)
            co_return util::Error(Errc::write_failed, os_error(written.error));
    }

    Ending ending{ended && chunks.failure() == boost::system::error_code(), job.expected_size, job.modified,
                  job.accessed, std::move(job.place), std::move(job.expected_sha256)};
    auto final_job = [state, last = std::move(last), ending = std::move(ending)] {
        return finish_file(*state, last, ending);
    };
    const FinalSteps steps = co_await pool.run(std::move(final_job));
    if (steps.written.error != 0)
        co_return util::Error(Errc::write_failed, os_error(steps.written.error));
    // Content whole by its size is whole only once the stream ends without more.
    if (!ended) {
        auto extra = co_await chunks.next();
        if (extra) {
            received += extra->size();
            co_return util::Error(Errc::content_too_long, fmt::format("{} {}", job.expected_size, received));
        }
    }
    if (steps.flushed.error != 0)
        co_return util::Error(Errc::flush_failed, os_error(steps.flushed.error));
    if (received != job.expected_size)
        co_return util::Error(Errc::content_too_short, fmt::format("{} {}", job.expected_size, received));
    if (steps.truncated.error != 0)
        logger()->warn("Could not truncate file to {} bytes: {}", received, os_error(steps.truncated.error));
    if (steps.timed.error != 0)
        logger()->warn("Could not set file timestamps: {}", os_error(steps.timed.error));
    WrittenFile file;
    file.sha256 = std::move(state->sha256);
    file.placed = std::move(state->placed);
    co_return file;
}

}  // namespace tidewren::http::server::common
