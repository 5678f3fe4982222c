/*
 * Starts coroutines as tracked tasks, and cancels or waits for them as a set. Spawning records an
 * entry under a fresh id, then launches the coroutine with a completion handler that logs a
 * failure and erases the entry. Cancelling marks the entries and posts a signal to each task's
 * executor, while joining suspends until the map is empty. Handlers and joins hold the shared
 * state themselves, so it outlives the last group handle while they need it.
 */
#include "core/runtime/task_group.hpp"

#include "core/log/log.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/strand.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tidewren::runtime {

namespace asio = boost::asio;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::runtime::tasks");
    return instance;
}

// What cancelling one task needs. `ended` is read and written on the task's executor
// only (serial):
// a cancellation posted there just as the task ends must not reach the signal, whose
// handler belonged to the finished task.
struct Running {
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<bool> ended;
};

// Captures the shared pointers, not `task`, so the posted work stays valid after the entry is
// erased.
void post_cancel(const Running& task) {
    asio::post(task.executor, [signal = task.signal, ended = task.ended] {
        if (!*ended)
            signal->emit(asio::cancellation_type::terminal);
    });
}

struct Task {
    Running running;
    // Cancelled by the group: its end by that cancellation is no failure.
    bool cancelled;
};

}  // namespace

// `mutex` guards everything here but `name`, which is const and read without it.
struct TaskGroup::State {
    explicit State(std::string name) : name(std::move(name)) {}

    const std::string name;
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Task> running;
    // Fired when the last task ends while someone joins.
    std::optional<CancellationToken> drained;

    // Takes the token out under the lock but fires it after unlocking, so code that `cancel` sets
    // off never meets a held mutex. The exchange leaves `drained` empty, so a later join makes a
    // new token.
    void ended(std::uint64_t id) {
        std::optional<CancellationToken> fire;
        {
            std::lock_guard lock(mutex);
            running.erase(id);
            if (running.empty())
                fire = std::exchange(drained, std::nullopt);
        }
        if (fire)
            fire->cancel();
    }
};

TaskGroup::TaskGroup(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

void TaskGroup::spawn(const asio::any_io_executor& executor, std::string what, asio::awaitable<void> task) const {
    Running entry{task_strand(executor), std::make_shared<asio::cancellation_signal>(), std::make_shared<bool>(false)};
    std::uint64_t id = 0;
    {
        // The entry goes in before the task starts, since a task that ends quickly must find it
        // there to erase.
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        state_->running.emplace(id, Task{entry, false});
    }
    auto on_end = [state = state_, id, what = std::move(what), ended = entry.ended](std::exception_ptr failure) {
        *ended = true;
        if (failure) {
            bool stopping = false;
            {
                // Read before `ended(id)` erases the entry that carries the flag.
                std::lock_guard lock(state->mutex);
                if (const auto it = state->running.find(id); it != state->running.end())
                    stopping = it->second.cancelled;
            }
            try {
                std::rethrow_exception(failure);
            } catch (const boost::system::system_error& e) {
                // A task cancelled by its group may end by the cancellation itself.
                if (e.code() == asio::error::operation_aborted && stopping)
                    logger()->debug("{}: task {} ended on cancellation", state->name, what);
                else
                    logger()->error("{}: task {} failed: {}", state->name, what, e.what());
            } catch (const std::exception& e) {
                logger()->error("{}: task {} failed: {}", state->name, what, e.what());
            } catch (...) {
                logger()->error("{}: task {} failed with an unknown exception", state->name, what);
            }
        }
        state->ended(id);
    };
    // Binding the handler to the task's executor keeps `ended` on that executor. The map's copy of
    // the entry keeps the signal alive while the task runs.
    asio::co_spawn(entry.executor, std::move(task),
                   asio::bind_cancellation_slot(entry.signal->slot(), asio::bind_executor(entry.executor, std::move(on_end))));
}

void TaskGroup::cancel() const {
    std::vector<Running> tasks;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, task] : state_->running) {
            // Set before the signal is posted, so a task it aborts finds the flag when it ends.
            task.cancelled = true;
            tasks.push_back(task.running);
        }
    }
    for (const auto& task : tasks)
        post_cancel(task);
}

asio::awaitable<void> TaskGroup::join() const {
    auto state = state_;
    std::optional<CancellationToken> drained;
    {
        std::lock_guard lock(state->mutex);
        if (state->running.empty())
            co_return;
        // Joins that overlap share one token: with tasks 0 and 1 running, the end of 0 fires
        // nothing and the end of 1 wakes them all.
        if (!state->drained)
            state->drained.emplace();
        drained = state->drained;
    }
    co_await drained->cancelled();
}

asio::awaitable<void> TaskGroup::stop() const {
    // A task spawned after this call is not cancelled, yet the join waits for it too.
    cancel();
    co_await join();
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
}

}  // namespace tidewren::runtime
