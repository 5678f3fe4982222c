#include "core/runtime/loop.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace tidewren::runtime {

namespace asio = boost::asio;

namespace {

// The loop the calling thread runs, if any: a task asking about its own loop, the common
// case, is answered without the registry.
thread_local const asio::io_context* running_here = nullptr;

// Every live Loop's context, for the questions asked from another thread (a task spawned
// onto another loop). Few entries, written only when a loop is made or goes.
struct Registry {
    std::shared_mutex mutex;
    std::vector<const asio::io_context*> loops;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

bool registered(const asio::io_context* context) {
    if (context == running_here)
        return true;
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    return std::find(r.loops.begin(), r.loops.end(), context) != r.loops.end();
}

}  // namespace

// Concurrency hint 1 (Context): one thread runs the loop. Other threads still post to it
// (the file pool's results, another loop's messages), so Asio keeps its locks for those.
Loop::Loop() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.loops.push_back(&context_);
}

Loop::~Loop() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.loops.erase(std::remove(r.loops.begin(), r.loops.end(), &context_), r.loops.end());
}

void Loop::run() {
    running_here = &context_;
    context_.run();
    running_here = nullptr;
}

bool is_serial(const asio::any_io_executor& executor) {
    if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
        executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr)
        return true;
    const auto* plain = executor.target<asio::io_context::executor_type>();
    return plain != nullptr && registered(&plain->context());
}

ConnectionLoops::ConnectionLoops(std::vector<asio::any_io_executor> loops) {
    if (loops.empty())
        throw std::invalid_argument("connections need a loop");
    for (auto& executor : loops)
        loops_.push_back(Entry{std::move(executor), std::make_shared<std::atomic<std::size_t>>(0)});
}

asio::any_io_executor ConnectionLoops::next() {
    const auto first = turn_.fetch_add(1, std::memory_order_relaxed);
    const Entry* chosen = nullptr;
    std::size_t fewest = 0;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        const auto& entry = loops_[(first + i) % loops_.size()];
        const auto load = entry.load->load(std::memory_order_relaxed);
        if (!chosen || load < fewest) {
            chosen = &entry;
            fewest = load;
        }
    }
    return chosen->executor;
}

ConnectionLoops::Lease ConnectionLoops::enter(const asio::any_io_executor& executor) {
    for (const auto& entry : loops_) {
        if (entry.executor == executor) {
            entry.load->fetch_add(1, std::memory_order_relaxed);
            return Lease(entry.executor, entry.load);
        }
    }
    throw std::invalid_argument("not one of the connection loops");
}

ConnectionLoops::Lease::Lease(Lease&& other) noexcept
    : executor_(std::move(other.executor_)), load_(std::exchange(other.load_, nullptr)) {}

ConnectionLoops::Lease& ConnectionLoops::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        leave();
        executor_ = std::move(other.executor_);
        load_ = std::exchange(other.load_, nullptr);
    }
    return *this;
}

void ConnectionLoops::Lease::leave() {
    if (load_)
        load_->fetch_sub(1, std::memory_order_relaxed);
    load_.reset();
}

}  // namespace tidewren::runtime
