#pragma once
// "receive_progress": how far an upload under way has come, for a front end that asked
// for it at start. The server counts the bytes it hands to the file writer; this side
// looks at that count on a timer, so the data path pays one addition per piece and
// nothing more.

#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tidewren::service {

/// The least time between two "receive_progress" events of one file.
inline constexpr std::chrono::milliseconds receive_progress_interval{250};

/// The upload of one file of an accepted session, as its progress is reported.
struct FollowedUpload {
    std::string session_id;
    std::string file_id;
    /// As "receive_file_done" will name it.
    std::string name;
    /// The offered size.
    std::uint64_t size = 0;
    /// The server's count of the bytes taken in (http::server::TargetPath::received).
    std::shared_ptr<const std::atomic<std::uint64_t>> received;
};

/// Emits "receive_progress" for `upload` every receive_progress_interval while its count
/// moved since the last event, never at its start (nothing taken in) or its end (all
/// of it). It never returns: it runs until cancelled, in a race against the upload's end.
boost::asio::awaitable<void> report_receive_progress(std::shared_ptr<ServiceState> state, FollowedUpload upload);

}  // namespace tidewren::service
