#pragma once
// Announcing this device on the multicast sockets and hearing the announcements of
// others. The announce task sends the announcement three times after start; one receive
// loop per socket turns the datagrams of other devices into `MulticastEvent`s on the
// multicast event channel; the supervisor owns the receive loops and ends the channel's
// stream once every loop has ended. What is done with a heard announcement belongs to
// discovery.

#include "core/model/wire.hpp"
#include "core/multicast/socket.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tidewren::multicast {

using namespace std::chrono_literals;

/// The delay before each announcement: they go out about 0.1 s, 0.6 s and 2.6 s after
/// start, and never again.
inline constexpr std::array<std::chrono::milliseconds, 3> announce_schedule{100ms, 500ms, 2000ms};
/// The receive buffer of a loop; a longer datagram is cut to this size.
inline constexpr std::size_t receive_buffer_size = 65536;
/// Receive errors in a row after which a loop gives up its socket.
inline constexpr int max_consecutive_receive_errors = 10;
/// Events queued before a receive loop waits for the discovery loop.
inline constexpr std::size_t multicast_event_capacity = 64;

/// A message heard from another device and where it came from.
struct MulticastEvent {
    model::MulticastMessageV2 message;
    boost::asio::ip::udp::endpoint source;
};

/// Carries the heard messages to the discovery loop; nullopt marks the end of the stream
/// (every receive loop has ended), after the events still queued.
using MulticastEventChannel = runtime::Channel<std::optional<MulticastEvent>>;

/// This device's registration record, announced and sent to the peers it answers; read
/// under a shared lock, replaced under an exclusive one. Any thread.
class Announcement {
public:
    explicit Announcement(model::RegisterDtoV2 record) : record_(std::move(record)) {}

    model::RegisterDtoV2 get() const {
        std::shared_lock lock(mutex_);
        return record_;
    }
    void set(model::RegisterDtoV2 record) {
        std::unique_lock lock(mutex_);
        record_ = std::move(record);
    }

private:
    mutable std::shared_mutex mutex_;
    model::RegisterDtoV2 record_;
};

/// Sends the announcement (with `announce` true) on every socket after each delay of the
/// schedule; ends after the third or when `stop` fires during a delay.
boost::asio::awaitable<void> announce(std::vector<MulticastSocket> sockets, std::shared_ptr<const Announcement> record,
                                      runtime::CancellationToken stop);

/// Runs one receive loop per socket until `stop` fires or every loop has ended on its
/// own (logged once), then ends the event stream. Messages carrying `own_fingerprint`
/// are this device's own, looped back, and are dropped.
boost::asio::awaitable<void> supervise(std::vector<MulticastSocket> sockets, std::string own_fingerprint,
                                       std::shared_ptr<MulticastEventChannel> events, runtime::CancellationToken stop);

/// One socket's receive loop: until `stop`, ten receive errors in a row, or a closed
/// channel.
boost::asio::awaitable<void> receive_loop(MulticastSocket socket, std::string own_fingerprint,
                                          std::shared_ptr<MulticastEventChannel> events,
                                          runtime::CancellationToken stop);

}  // namespace tidewren::multicast
