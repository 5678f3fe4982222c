#pragma once
// Building block of the runtime's wait primitives (Notify, CancellationToken, Oneshot):
// a list of suspended waits, guarded by the primitive's own mutex, whose entries can be
// completed by any thread and cancelled through Asio's per-operation cancellation
// (which is how the loser of a race `a || b` is stopped).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <optional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tidewren::runtime::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

/// Whether a completed wait took something (a permit) or only observed a state.
enum class WaitKind { consume, observe };

/// A suspended wait and the executor it resumes on. The executor is taken before the
/// handler is type-erased: the erased form cannot be asked for never-blocking execution.
struct PendingWait {
    WaitHandler handler;
    boost::asio::any_io_executor executor;
};

/// Completes a suspended wait on its own executor, never inline (a waiter resumed inside
/// `notify` or `cancel` would run while the caller may still hold its own locks).
void complete(PendingWait wait, boost::system::error_code ec = {});

/// Shared state of a wait primitive. Derived states add their flags; every member of
/// this class and of the derived state is guarded by `mutex`.
class WaitState : public std::enable_shared_from_this<WaitState> {
public:
    virtual ~WaitState() = default;

    std::mutex mutex;

    /// Adds a waiter; returns its id. Requires `mutex`.
    std::uint64_t add(PendingWait wait, WaitKind kind);
    /// Removes and returns the oldest waiter of this kind, if any. Requires `mutex`.
    std::optional<PendingWait> pop_front(WaitKind kind);
    /// Removes every waiter. Requires `mutex`.
    std::vector<PendingWait> take_all();
    /// Removes every waiter of this kind. Requires `mutex`.
    std::vector<PendingWait> take_all(WaitKind kind);
    /// Removes the waiter with this id if it is still waiting. Requires `mutex`.
    std::optional<PendingWait> remove(std::uint64_t id);

private:
    // Handlers are only ever move-constructed, never move-assigned: Asio 1.81's
    // any_completion_handler move assignment wraps the source instead of taking it over.
    // A list keeps erasing from the middle free of assignments.
    std::uint64_t next_id_ = 0;
    struct Waiter {
        std::uint64_t id;
        WaitKind kind;
        PendingWait wait;
    };
    std::list<Waiter> waiters_;
};

/// Cancellation handler installed in a waiter's slot: looks the waiter up by id, so a
/// cancellation that arrives after the wait completed does nothing.
class WaitCanceller {
public:
    WaitCanceller(std::shared_ptr<WaitState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    void operator()(boost::asio::cancellation_type type);

private:
    std::shared_ptr<WaitState> state_;
    std::uint64_t id_;
};

/// Starts a wait on `state`. `ready(state)` runs under the state's mutex: when it returns
/// true the wait completes at once (it may consume a permit); otherwise the wait is queued
/// until the primitive completes it or it is cancelled (operation_aborted). The caller
/// keeps `state` alive for the duration of the call.
///
/// `ready` is a plain function, not a capturing lambda: callers write this call inside a
/// co_await expression, where GCC 12 destroys a capturing lambda temporary twice.
template <class Token>
auto async_wait(WaitState& state, bool (*ready)(WaitState&), WaitKind kind, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, WaitState* state, bool (*ready)(WaitState&), WaitKind kind) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            boost::asio::any_io_executor executor =
                boost::asio::get_associated_executor(handler, boost::asio::system_executor());
            PendingWait wait{WaitHandler(std::move(handler)), std::move(executor)};
            std::unique_lock lock(state->mutex);
            if (ready(*state)) {
                lock.unlock();
                complete(std::move(wait));
                return;
            }
            const auto id = state->add(std::move(wait), kind);
            if (slot.is_connected())
                slot.template emplace<WaitCanceller>(state->shared_from_this(), id);
        },
        token, &state, ready, kind);
}

}  // namespace tidewren::runtime::detail
