#pragma once
// Sharing files with browsers: "share" turns the web share's Download mode on for the
// files it names, asks the front end about each browser ("share_request"), serves the
// files to the browsers it allows with progress, and "unshare" (or the service's stop)
// puts the upload page back.

#include "core/http/server/app_state.hpp"
#include "service/state.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::service {

using namespace std::chrono_literals;

/// The least time between two "share_progress" events of one download.
inline constexpr std::chrono::milliseconds share_progress_interval = 250ms;

struct Share;

/// The web share as the service switches it: the settings the server reads, Upload
/// mode's settings to put back, and the share under way (null when none is).
struct ShareSlot {
    http::server::SharedWebShare web_share;
    std::shared_ptr<const http::server::WebShareConfig> upload;
    std::mutex mutex;
    std::shared_ptr<Share> current;
};

/// "share": checks, then opens the files on the file pool and switches the web share to
/// them; one "share_started" or "share_failed".
void start_share(const std::shared_ptr<ServiceState>& state, std::vector<std::string> paths,
                 std::optional<std::string> pin);

/// "share_allow" / "share_deny": answers the browser's question of `session_id`, if it
/// still waits.
void answer_share(ServiceState& state, const std::string& session_id, bool allow);

/// "unshare": the upload page is back at once; the downloads under way are cut off, and
/// once each has said so, "share_ended".
void end_share(const std::shared_ptr<ServiceState>& state);

/// The service stops: ends the share as "unshare" does and waits for its "share_ended".
boost::asio::awaitable<void> stop_share(std::shared_ptr<ServiceState> state);

}  // namespace tidewren::service
