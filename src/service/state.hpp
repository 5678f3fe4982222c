#pragma once
// What the parts of the service share: the settings fixed at start, the device store and
// the tables of incoming and outgoing transfers. The incoming transfers' machine lives on
// the event loop's strand; every other table sits behind its own mutex, held for one
// lookup or update only, never across a suspension point.

#include "control/event_outbox.hpp"
#include "core/discovery/store.hpp"
#include "core/http/client/v2.hpp"
#include "core/http/server/events.hpp"
#include "core/http/server/incoming.hpp"
#include "core/identity/identity.hpp"
#include "core/model/wire.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/file_pool.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/task_group.hpp"
#include "service/files.hpp"
#include "service/folders.hpp"
#include "service/remembered.hpp"
#include "service/trusted.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tidewren::service {

/// The server of the sender of an incoming request, where it is told when this device
/// stops before the session is over (stop_notice.hpp).
struct SenderEndpoint {
    http::client::v2::CallTarget target;
    /// What the sender's server certificate must have, over https.
    std::string fingerprint;
};

enum class SessionEnd { running, finished, cancelled };

/// What carrying out the receiving machine's actions needs of an accepted incoming
/// session, beside the machine's own account of it (`Receiving::machine`). Kept under a
/// lock of its own for the readers on other strands (stop_notice.hpp).
struct IncomingSession {
    /// Whether the server's side ended it, as the machine last said.
    SessionEnd end = SessionEnd::running;
    /// The request's sender, told when this device stops while the session runs.
    std::optional<SenderEndpoint> sender;
    /// The name each file is stored under, by id, as its last upload began.
    std::map<std::string, std::string> names;
    /// Where the search for a free name of each file name goes on, in the inbox and in the
    /// download directory: each session starts from the first free name, and its many
    /// files of one name take one name after another.
    std::shared_ptr<files::NameNumbers> staging_numbers = std::make_shared<files::NameNumbers>();
    std::shared_ptr<files::NameNumbers> placing_numbers = std::make_shared<files::NameNumbers>();
    /// The folders the session made for its files, when they keep their folders.
    std::shared_ptr<files::SessionFolders> folders = std::make_shared<files::SessionFolders>();
};

/// An incoming request waiting for "accept" or "decline".
struct PendingRequest {
    runtime::OneshotSender<http::server::AcceptedFiles> responder;
    /// Nothing when the sender names no server of its own.
    std::optional<SenderEndpoint> sender;
};

/// The incoming transfers: the service's side of the receiving machine
/// (core/http/server/incoming.hpp) and the requests' responders. Touched only on the event
/// loop's strand: the loop, the tasks it spawns for received files, and the front end's
/// answers, which are posted there (`loop`).
/// The upload of one file of an accepted session, as its progress is reported
/// (receive_progress.hpp).
struct FollowedUpload {
    std::string session_id;
    std::string file_id;
    /// As "receive_file_done" will name it.
    std::string name;
    /// The offered size.
    std::uint64_t size = 0;
    /// The server's count of the bytes taken in (http::server::TargetPath::received).
    std::shared_ptr<const std::atomic<std::uint64_t>> received;
    /// The count the last "receive_progress" of it gave.
    std::uint64_t reported = 0;
};

struct Receiving {
    http::server::incoming::Machine machine{http::server::incoming::Side::service};
    std::map<std::string, PendingRequest> pending;
    /// The uploads whose progress is reported, and whether the one ticker that reports
    /// them all runs.
    std::list<FollowedUpload> followed;
    bool following = false;
    /// The event loop's strand once it runs; guarded so that a front end's answer from
    /// another thread finds it.
    struct Loop {
        std::mutex mutex;
        std::optional<boost::asio::any_io_executor> executor;
    } loop;
};

/// The outgoing transfer while it runs.
struct OutgoingTransfer {
    /// Set once prepare-upload succeeded: the host text the calls go to and, when that is
    /// a host name, the addresses it resolved to then.
    std::vector<std::string> target_addresses;
    /// Set once prepare-upload succeeded: the receiver's session id.
    std::optional<std::string> session_id;
    runtime::CancellationToken cancel;
    /// Set when the receiver cancelled, before `cancel` fires.
    std::shared_ptr<std::atomic<bool>> cancelled_by_receiver = std::make_shared<std::atomic<bool>>(false);
};

struct ShareSlot;

template <class T>
struct Guarded {
    std::mutex mutex;
    T value;
};

struct ServiceState : std::enable_shared_from_this<ServiceState> {
    boost::asio::any_io_executor executor;
    /// Where every disk operation of the service runs (files.hpp).
    runtime::FileIoPool* file_pool = nullptr;
    /// Every task of the service; stopped, and waited for, when the service stops.
    runtime::TaskGroup tasks{"service"};
    std::shared_ptr<control::EventOutbox> outbox;

    std::string alias;
    std::uint16_t port = 0;
    std::optional<std::string> multicast_error;
    /// The download directory, open, and the inbox under it where files are staged.
    std::shared_ptr<files::Inbox> inbox;
    /// Received files keep the folders of their offered names (folders.hpp), instead of
    /// their last name alone.
    bool keep_folders = false;
    /// The data directory's lock, held for the whole life of the process.
    files::SharedFd data_lock;
    identity::Identity identity;
    /// This device's registration record, as announced and sent with every offer.
    model::RegisterDtoV2 registration;
    std::shared_ptr<discovery::DeviceStore> store = std::make_shared<discovery::DeviceStore>();
    /// The devices added by address, kept in the data directory.
    std::shared_ptr<RememberedDevices> remembered;
    /// The devices trusted to send without being asked, kept in the data directory.
    std::shared_ptr<TrustedDevices> trusted;
    /// See http::client::v2::upload_stall_limit.
    std::chrono::milliseconds upload_stall_limit = http::client::v2::upload_stall_limit;
    /// The front end asked for "receive_progress" at start.
    bool receive_progress = false;

    /// Fingerprint → when the device was hidden (it registered with port 0).
    Guarded<std::map<std::string, std::chrono::system_clock::time_point>> hidden;
    /// Reached only on the event loop's strand (see Receiving).
    Receiving receiving;
    Guarded<std::map<std::string, IncomingSession>> sessions;
    Guarded<std::optional<OutgoingTransfer>> sending;
    /// The web share's mode and the share with browsers under way (share.hpp).
    std::shared_ptr<ShareSlot> share;
};

}  // namespace tidewren::service
