#pragma once
// The narrow interface between the control channel and the service behind it. The
// command loop calls one handler per command; each handler answers from state at hand
// (through the outbox) or starts a task, and returns at once.

#include "control/commands.hpp"
#include "control/event_outbox.hpp"
#include "control/events.hpp"
#include "core/runtime/file_pool.hpp"
#include "core/runtime/loop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::control {

/// How a start refused because another helper holds the data directory ends: the error's
/// text is "dataDir: {dir} " and this. A front end may wait for that helper and try again.
inline constexpr std::string_view data_dir_in_use_text = "is in use by another tidewren-helper";

class Service {
public:
    virtual ~Service() = default;

    /// "send": offer the files at `paths` to the known device with `fingerprint`, under
    /// `names` (one per path) when given, and `text` as one more file when given, giving
    /// the receiver `pin` when given.
    virtual void send(std::string fingerprint, std::vector<std::string> paths,
                      std::optional<std::vector<std::string>> names, std::optional<std::string> text,
                      std::optional<std::string> pin) = 0;
    /// "cancel_send": cancel the outgoing transfer in progress, if any.
    virtual void cancel_send() = 0;
    /// "accept": accept the pending incoming request with this id.
    virtual void accept(std::string session_id) = 0;
    /// "decline": decline the pending incoming request with this id.
    virtual void decline(std::string session_id) = 0;
    /// "list_devices": emit one "devices" event.
    virtual void list_devices() = 0;
    /// "status": emit one "status" event.
    virtual void status() = 0;
    /// "add_device": register with the device at `host` and `port` (the first port of
    /// the peer range when none is given); one "device_added" or "device_add_failed".
    virtual void add_device(std::string host, std::optional<std::uint16_t> port) = 0;
    /// "forget_device": stop remembering the device with `fingerprint`; one
    /// "device_forgotten".
    virtual void forget_device(std::string fingerprint) = 0;
    /// "list_remembered": emit one "remembered" event.
    virtual void list_remembered() = 0;
    /// "trust_device": trust the device with `fingerprint`, which it must have proven; one
    /// "device_trusted" or "device_trust_failed".
    virtual void trust_device(std::string fingerprint) = 0;
    /// "untrust_device": stop trusting `fingerprint`; one "device_untrusted".
    virtual void untrust_device(std::string fingerprint) = 0;
    /// "list_trusted": emit one "trusted" event.
    virtual void list_trusted() = 0;
    /// "share": offer the files at `paths` to browsers through the web share, behind
    /// `pin` when there is one; one "share_started" or "share_failed".
    virtual void share(std::vector<std::string> paths, std::optional<std::string> pin) = 0;
    /// "share_allow" (`allow`) or "share_deny": answers the browser of `session_id`.
    virtual void answer_share(std::string session_id, bool allow) = 0;
    /// "unshare": ends the share, if any; one "share_ended".
    virtual void unshare() = 0;

    /// Sends the stop signals, then waits at most one second for the HTTP server and at
    /// most one second for discovery.
    virtual boost::asio::awaitable<void> stop() = 0;
};

/// What the service needs from the process.
struct ServiceContext {
    /// The service's loop: its state lives there and is reached by posting to it.
    boost::asio::any_io_executor executor;
    runtime::FileIoPool& file_pool;
    std::shared_ptr<EventOutbox> outbox;
    /// The loops the server spreads its connections over; all on `executor` when none.
    std::shared_ptr<runtime::ConnectionLoops> connection_loops = nullptr;
};

/// A running service and what "started" reports about it.
struct StartedService {
    std::unique_ptr<Service> service;
    std::string alias;
    std::uint16_t port = 0;
};

/// Why the service could not start: the text of the "error" event.
struct StartFailure {
    std::string message;
};

using StartResult = boost::system::result<StartedService, StartFailure>;

/// Starts the service for a valid start command.
using ServiceStarter = std::function<boost::asio::awaitable<StartResult>(const StartCmd&, ServiceContext)>;

}  // namespace tidewren::control
