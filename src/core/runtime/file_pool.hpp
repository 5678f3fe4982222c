#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tidewren::runtime {

/// Threads reserved for blocking file operations, so the runtime's two worker threads
/// never wait on a disk.
class FileIoPool {
public:
    static constexpr std::size_t default_threads = 4;

    explicit FileIoPool(std::size_t threads = default_threads) : pool_(threads) {}
    ~FileIoPool() { pool_.join(); }

    FileIoPool(const FileIoPool&) = delete;
    FileIoPool& operator=(const FileIoPool&) = delete;

    /// Runs `job` on the pool and resumes the caller on its own executor with the result.
    /// `job` must not throw. Name the job before awaiting this (see docs/development.md:
    /// GCC 12 and capturing lambdas written inside a co_await expression).
    template <class F, class R = std::invoke_result_t<F&>>
    boost::asio::awaitable<R> run(F job) {
        static_assert(!std::is_void_v<R>, "file jobs return their outcome");
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
            [this](auto handler, F job) {
                jobs_.fetch_add(1, std::memory_order_relaxed);
                auto caller = boost::asio::get_associated_executor(handler);
                auto work = boost::asio::make_work_guard(caller);
                boost::asio::post(pool_, [handler = std::move(handler), job = std::move(job),
                                          work = std::move(work)]() mutable {
                    R result = job();
                    auto caller = work.get_executor();
                    boost::asio::post(caller, [handler = std::move(handler),
                                               result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                    work.reset();
                });
            },
            boost::asio::use_awaitable, std::move(job));
    }

    void stop() { pool_.stop(); }

    /// How many jobs were handed to the pool so far. Each is a wake-up of a pool thread
    /// and one of its caller: what the file readers and writers keep to one per batch.
    std::uint64_t jobs_started() const { return jobs_.load(std::memory_order_relaxed); }

private:
    boost::asio::thread_pool pool_;
    std::atomic<std::uint64_t> jobs_{0};
};

}  // namespace tidewren::runtime
