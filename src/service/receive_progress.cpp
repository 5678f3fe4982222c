#include "service/receive_progress.hpp"

#include "core/runtime/sleep.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tidewren::service {

namespace asio = boost::asio;

namespace {

void report(ServiceState& state, FollowedUpload& upload) {
    const auto done = upload.received->load(std::memory_order_relaxed);
    if (done == 0 || done >= upload.size || done == upload.reported)
        return;
    const auto* transfer = state.receiving.machine.find(upload.session_id);
    if (transfer == nullptr)
        return;
    upload.reported = done;
    control::event::ReceiveProgress progress{upload.session_id, upload.file_id, upload.name, done, upload.size};
    progress.files_done = transfer->received + transfer->failed;
    progress.files_total = static_cast<std::uint32_t>(std::min<std::size_t>(transfer->files.size(), UINT32_MAX));
    state.outbox->emit(std::move(progress));
}

// The one ticker: it runs while uploads are followed, so that a stream of small files,
// each over before a tick, costs no timer of its own. It holds the service only while it
// reports.
asio::awaitable<void> tick(std::weak_ptr<ServiceState> service) {
    // Stopped with the service's tasks: it returns at its next wake-up instead of
    // resuming into an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        co_await runtime::sleep_for(receive_progress_interval);
        const auto state = service.lock();
        if (!state)
            co_return;
        auto& receiving = state->receiving;
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none || receiving.followed.empty()) {
            receiving.following = false;
            co_return;
        }
        for (auto& upload : receiving.followed)
            report(*state, upload);
    }
}

}  // namespace

std::list<FollowedUpload>::iterator follow_receive_progress(const std::shared_ptr<ServiceState>& state,
                                                            const asio::any_io_executor& loop, FollowedUpload upload) {
    auto& receiving = state->receiving;
    auto followed = receiving.followed.insert(receiving.followed.end(), std::move(upload));
    if (!receiving.following) {
        receiving.following = true;
        state->tasks.spawn(loop, "receive progress", tick(std::weak_ptr<ServiceState>(state)));
    }
    return followed;
}

void unfollow_receive_progress(ServiceState& state, std::list<FollowedUpload>::iterator upload) {
    state.receiving.followed.erase(upload);
}

}  // namespace tidewren::service
