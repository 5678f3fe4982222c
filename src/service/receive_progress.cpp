#include "service/receive_progress.hpp"

#include "core/runtime/sleep.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tidewren::service {

namespace asio = boost::asio;

asio::awaitable<void> report_receive_progress(std::shared_ptr<ServiceState> state, FollowedUpload upload) {
    // The race it runs in ends it once its upload is over: it returns at its next wake-up
    // instead of resuming into an exception, which every received file would pay for.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::uint64_t reported = 0;
    for (;;) {
        co_await runtime::sleep_for(receive_progress_interval);
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return;
        const auto done = upload.received->load(std::memory_order_relaxed);
        if (done == 0 || done >= upload.size || done == reported)
            continue;
        reported = done;
        control::event::ReceiveProgress progress{upload.session_id, upload.file_id, upload.name, done, upload.size};
        // On the home loop, beside the upload it follows: the machine is at hand.
        const auto* transfer = state->receiving.machine.find(upload.session_id);
        if (transfer == nullptr)
            continue;
        progress.files_done = transfer->received + transfer->failed;
        progress.files_total = static_cast<std::uint32_t>(std::min<std::size_t>(transfer->files.size(), UINT32_MAX));
        state->outbox->emit(std::move(progress));
    }
}

}  // namespace tidewren::service
