#pragma once
// "receive_progress": how far an upload under way has come, for a front end that asked
// for it at start. The server counts the bytes it hands to the file writer; this side
// looks at those counts on one timer for every followed upload, so the data path pays one
// addition per piece, and a file only its entry in the list of followed uploads.

#include "service/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <list>
#include <memory>

namespace tidewren::service {

/// The least time between two "receive_progress" events of one file.
inline constexpr std::chrono::milliseconds receive_progress_interval{250};

/// Follows `upload` until the handle given back is let go (unfollow_receive_progress):
/// "receive_progress" comes for it at each tick of the one ticker while its count moved
/// since the last event, never at its start (nothing taken in) or its end (all of it). The
/// ticker is started on `loop` when none runs, and stops at a tick that finds nothing
/// followed. Called on the event loop, as everything that touches `Receiving` is.
std::list<FollowedUpload>::iterator follow_receive_progress(const std::shared_ptr<ServiceState>& state,
                                                            const boost::asio::any_io_executor& loop,
                                                            FollowedUpload upload);

/// Ends the following of an upload that follow_receive_progress began.
void unfollow_receive_progress(ServiceState& state, std::list<FollowedUpload>::iterator upload);

}  // namespace tidewren::service
