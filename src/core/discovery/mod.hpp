#pragma once
// Learning the peers: the discovery loop takes each message the multicast receive loops
// heard and, when the bounds on answers under way allow (answer_slots.hpp), spawns an
// answer task for it, which registers this device with the announcing peer over HTTP and
// records the peer's answer in the device store. A peer that does not answer is not
// recorded. An answer over https, with the announced fingerprint pinned, proves that
// fingerprint; one over http proves nothing (see store.hpp).

#include "core/discovery/answer_slots.hpp"
#include "core/discovery/store.hpp"
#include "core/identity/identity.hpp"
#include "core/http/client/v2.hpp"
#include "core/multicast/mod.hpp"
#include "core/runtime/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tidewren::discovery {

using namespace std::chrono_literals;

/// How long an answer waits for the peer's answer to its register request; a peer that
/// accepts the connection and never answers would otherwise hold the task for good. A
/// register request is answered at once by a device, without asking its user.
inline constexpr std::chrono::milliseconds default_answer_timeout = 10s;
/// How long an answer may take to connect, finish the TLS handshake and send its request:
/// a few round trips on the local network. A peer whose connections stay silent holds a
/// slot no longer than this.
inline constexpr std::chrono::milliseconds default_answer_connect_timeout = 3s;

/// What the discovery loop, the answer tasks and the service share.
struct DiscoveryContext {
    /// This device's registration record, sent to every peer answered.
    std::shared_ptr<multicast::Announcement> announcement;
    /// This device: its certificate and key are the client certificate of every answer.
    identity::Identity identity;
    std::shared_ptr<DeviceStore> store;
    std::chrono::milliseconds answer_timeout = default_answer_timeout;
    std::chrono::milliseconds answer_connect_timeout = default_answer_connect_timeout;
    /// Answers under way at once to one announcing address.
    std::size_t answers_per_address = max_answers_per_address;
    /// Answers under way at once under one announced fingerprint.
    std::size_t answers_per_fingerprint = max_answers_per_fingerprint;
    /// Answers under way at once in all.
    std::size_t answers = max_answers;
    /// Answers under way at once to endpoints that did not answer lately (answer_slots.hpp).
    std::size_t suspect_answers = max_suspect_answers;
};

/// What a peer's register answer says about it, as seen at `target` under `fingerprint`.
DeviceRecord device_record(const model::RegisterResponseDtoV2& info, std::string fingerprint,
                           const http::client::v2::CallTarget& target);

/// Registers this device (`own`) with the peer at `target` through `client`. Fails with
/// the client's error, `Other` with `no_answer` when the peer has not answered within
/// `timeout`; with a `connect_timeout`, a `Transport` error (timed out) when connecting,
/// the handshake and sending the request took longer than that.
boost::asio::awaitable<http::client::ClientResult<http::client::v2::RegisterResult>> register_in_time(
    http::client::PeerClient client, http::client::v2::CallTarget target, model::RegisterDtoV2 own,
    std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt);

/// Spawns an answer task into `answers` for every event that gets an answer slot, now or
/// once it has waited for one (answer_slots.hpp), until the end of the stream or a closed
/// channel; the other events are dropped (logged at DEBUG).
boost::asio::awaitable<void> discovery_loop(std::shared_ptr<multicast::MulticastEventChannel> events,
                                            std::shared_ptr<const DiscoveryContext> context,
                                            runtime::TaskGroup answers);

/// Registers with the peer that sent `event` and records its answer. `slot` is given back
/// as soon as the register request has ended, before the answer is recorded, with
/// whether the peer answered.
boost::asio::awaitable<void> answer(std::shared_ptr<const DiscoveryContext> context, multicast::MulticastEvent event,
                                    AnswerSlot slot);

/// Starts discovery on `sockets`: the discovery loop, the multicast supervisor with its
/// receive loops, and the announce task, all on `executor`. `stop` ends announcing and
/// receiving; the discovery loop then ends after the answers already heard are spawned.
/// The token returned fires once announcing and receiving have both ended.
runtime::CancellationToken start_discovery(const boost::asio::any_io_executor& executor, std::vector<multicast::MulticastSocket> sockets,
                     std::shared_ptr<const DiscoveryContext> context, runtime::CancellationToken stop);

}  // namespace tidewren::discovery
