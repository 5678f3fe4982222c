#pragma once
// An incoming transfer as one state machine: plain data and functions, no socket, no disk,
// no executor. It is fed events (an offer, the front end's answer, an upload beginning or
// ending, a cancel from an address, an idle tick, ...) and returns the actions they call
// for (ask the front end, answer the peer, stage or place a file, report, ...); its owner
// carries them out and feeds back what they gave.
//
//   transfer:  pending ──accept──▶ accepted ──(peer side ends)──▶ ended (removed)
//                 └──decline, closed, cancelled──▶ (removed)
//   file:      waiting ─upload─▶ reserved ─staged─▶ uploading ─success─▶ placing ─placed─▶ done
//                 ▲                                   │  └─failure─▶ failed
//                 └──────── retry ◀─checksum mismatch─┘ (below max_checksum_attempts)
//   (the server's side stages and places nothing: an upload goes straight to uploading,
//   and its success, the file placed and about to be answered 200, to done)
//
// Two sides run it. The server's side (`Side::server`) admits what a peer asks for: one
// transfer at a time, uploads of the sender's own files with their tokens, cancels from
// the sender's address; it ends a transfer once every file is final, on the sender's
// cancel and after the idle limit. The service's side (`Side::service`) sees what the
// server admitted and keeps the front end's account: it stages and places each file,
// reports it once, and ends the transfer when the server's side has ended it and no
// file is under way.

#include "core/http/server/client_info.hpp"
#include "core/model/wire.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tidewren::http::server {

/// The result of one upload.
enum class FileOutcome : std::uint8_t { success = 0, failure = 1, checksum_mismatch = 2 };

/// Uploads of one file allowed when its checksum keeps failing.
inline constexpr std::uint8_t max_checksum_attempts = 3;

}  // namespace tidewren::http::server

namespace tidewren::http::server::incoming {

using Clock = std::chrono::steady_clock;

/// Which side runs the machine: see the top of this header.
enum class Side : std::uint8_t { server, service };

enum class Phase : std::uint8_t {
    pending,   ///< offered, the front end not asked or not answered yet
    accepted,  ///< the front end accepted; files may be uploaded
};

enum class FileState : std::uint8_t {
    waiting,    ///< accepted, no upload yet
    reserved,   ///< an upload began; its staging file is being made
    uploading,  ///< its content is being written
    placing,    ///< written whole: being moved into its final place
    retry,      ///< its checksum failed below the limit: it may be uploaded again
    done,       ///< received (answered 200)
    failed,     ///< ended without being received
};

struct File {
    model::FileDto dto;
    /// The upload token (the server's side; empty on the service's).
    std::string token;
    /// Upload attempts started, saturating at 255.
    std::uint8_t attempts = 0;
    FileState state = FileState::waiting;
    /// The last failure's text: a file in retry ends failed with it.
    std::string error;
};

struct Transfer {
    std::string id;
    ClientAddress address;
    Phase phase = Phase::pending;
    std::map<std::string, model::FileDto> offered;
    /// The accepted files.
    std::map<std::string, File> files;
    /// The service's side: the server's side ended the transfer (cancelled or not).
    bool peer_ended = false;
    bool cancelled = false;
    std::uint32_t received = 0;
    std::uint32_t failed = 0;
    /// The server's side: the accepted files done or failed, so that the end of each
    /// upload learns whether it was the last without a walk through them all.
    std::size_t final_files = 0;
    /// When it became accepted or its last upload ended (the server's side).
    Clock::time_point idle_since{};
};

// ---- events -----------------------------------------------------------------------------

/// A peer asks to send `files`.
struct Offer {
    std::string id;
    ClientAddress address;
    std::map<std::string, model::FileDto> files;
};

/// A file accepted on the server's side, with its token.
struct AcceptedFile {
    model::FileDto dto;
    std::string token;
};

/// The front end accepted. The service's side accepts every offered file (`files`
/// empty); the server's side is given the accepted files with their tokens.
struct Accept {
    std::string id;
    std::map<std::string, AcceptedFile> files;
    Clock::time_point now{};
};

/// The front end declined (the service's side), or the request answered otherwise than by
/// starting its session (the server's side: declined, no file accepted, failed).
struct Decline {
    std::string id;
};

/// The service's side: the accept could not reach the request, which had ended.
struct AnswerLost {
    std::string id;
};

/// The prepare-upload request ended without starting its session.
struct RequestClosed {
    std::string id;
};

/// An upload of `file_id` begins. The server's side checks `token` and `address`; the
/// service's side is given the attempt the server counted, and the file's description.
struct UploadBegins {
    std::string id;
    std::string file_id;
    std::string token;
    ClientAddress address;
    std::uint8_t attempt = 0;
    model::FileDto dto;
};

/// The service's side: the staging file of that attempt was made, or why not.
struct Staged {
    std::string id;
    std::string file_id;
    std::uint8_t attempt = 0;
    std::optional<std::string> error;
};

/// Upload `attempt` of a file ended (the server's side ignores the attempt and counts its
/// own). On the server's side a success is a file placed and answered 200.
struct UploadEnds {
    std::string id;
    std::string file_id;
    std::uint8_t attempt = 0;
    FileOutcome outcome = FileOutcome::success;
    std::string error;
    Clock::time_point now{};
};

/// The service's side: a file written whole was placed (`path`) or not (`error`), and
/// whether the server took the answer, so that it answers the sender 200.
struct Placed {
    std::string id;
    std::string file_id;
    std::optional<std::string> path;
    std::string error;
    bool answered = true;
};

/// The service's side: the server's side ended the transfer.
struct PeerEnded {
    std::string id;
    bool cancelled = false;
};

/// A cancel from `address`, naming a transfer or not.
struct Cancel {
    std::optional<std::string> id;
    ClientAddress address;
};

/// The server's side: is the accepted transfer `id` idle too long at `now`?
struct IdleTick {
    std::string id;
    Clock::time_point now{};
    Clock::duration limit{};
};

using Event = std::variant<Offer, Accept, Decline, AnswerLost, RequestClosed, UploadBegins, Staged, UploadEnds, Placed,
                           PeerEnded, Cancel, IdleTick>;

// ---- actions ----------------------------------------------------------------------------

/// Ask the front end about the offer (the server's side: tell the service).
struct AskFrontEnd {
    std::string id;
    bool operator==(const AskFrontEnd&) const = default;
};

/// The server's side: refuse the offer, another transfer holds the slot (409).
struct RefuseOffer {
    bool operator==(const RefuseOffer&) const = default;
};

/// The service's side: answer the waiting request: the accepted file ids, or declined.
struct AnswerOffer {
    std::string id;
    std::optional<std::set<std::string>> accepted;
    bool operator==(const AnswerOffer&) const = default;
};

/// The server's side: the transfer became accepted; its uploads may come.
struct Started {
    std::string id;
    bool operator==(const Started&) const = default;
};

/// The server's side: the sender cancelled its pending request: answer it 403.
struct CancelPending {
    std::string id;
    bool operator==(const CancelPending&) const = default;
};

/// The server's side: the cancel matched none of the sender's transfers (the sender may
/// be cancelling a transfer of this device's own).
struct NotOurs {
    std::string id;
    bool operator==(const NotOurs&) const = default;
};

/// The server's side: the upload may run; it is the file's attempt `attempt`.
struct UploadAdmitted {
    std::string id;
    std::string file_id;
    std::uint8_t attempt = 1;
    bool operator==(const UploadAdmitted&) const = default;
};

/// The service's side: make the file's staging file for that attempt.
struct Reserve {
    std::string id;
    std::string file_id;
    std::uint8_t attempt = 1;
    bool operator==(const Reserve&) const = default;
};

/// The service's side: move the file written whole into its final place.
struct Place {
    std::string id;
    std::string file_id;
    bool operator==(const Place&) const = default;
};

/// The service's side: remove what was staged for that attempt.
struct Discard {
    std::string id;
    std::string file_id;
    std::uint8_t attempt = 1;
    bool operator==(const Discard&) const = default;
};

/// The service's side: report the file's end: received at `path`, or failed with `error`.
struct FileDone {
    std::string id;
    std::string file_id;
    std::optional<std::string> path;
    std::optional<std::string> error;
    bool operator==(const FileDone&) const = default;
};

/// The service's side: the offer closed before the front end's answer took effect.
struct OfferClosed {
    std::string id;
    bool operator==(const OfferClosed&) const = default;
};

/// The server's side: check the accepted transfer's idleness again at `deadline`.
struct IdleWait {
    Clock::time_point deadline{};
    bool operator==(const IdleWait&) const = default;
};

/// The transfer ended and is gone: every file final (or the service's side: reported),
/// or cancelled (the sender's cancel, the idle limit, the request gone after the accept).
struct Ended {
    std::string id;
    bool cancelled = false;
    std::uint32_t received = 0;
    std::uint32_t failed = 0;
    bool operator==(const Ended&) const = default;
};

using Action = std::variant<AskFrontEnd, RefuseOffer, AnswerOffer, Started, CancelPending, NotOurs, UploadAdmitted,
                            Reserve, Place, Discard, FileDone, OfferClosed, IdleWait, Ended>;
using Actions = std::vector<Action>;

/// The transfers of one side. One transfer at a time reaches the server's side's slot;
/// the service's side may still be finishing one while the next is offered.
class Machine {
public:
    explicit Machine(Side side) : side_(side) {}

    /// Applies `event` and returns what must be done about it, in order.
    Actions feed(Event event);

    /// The transfer `id`, if the machine holds it.
    const Transfer* find(const std::string& id) const;
    /// The server's side: the transfer in the slot, if any.
    const Transfer* current() const;
    bool empty() const { return transfers_.empty(); }

private:
    void on(Offer& e, Actions& out);
    void on(Accept& e, Actions& out);
    void on(Decline& e, Actions& out);
    void on(AnswerLost& e, Actions& out);
    void on(RequestClosed& e, Actions& out);
    void on(UploadBegins& e, Actions& out);
    void on(Staged& e, Actions& out);
    void on(UploadEnds& e, Actions& out);
    void on(Placed& e, Actions& out);
    void on(PeerEnded& e, Actions& out);
    void on(Cancel& e, Actions& out);
    void on(IdleTick& e, Actions& out);

    Transfer* accepted(const std::string& id);
    // The file `file_id` of the accepted transfer `id` in `state` at `attempt` (any
    // attempt when 0).
    File* file_in(Transfer& transfer, const std::string& file_id, FileState state, std::uint8_t attempt = 0);
    void end_file(Transfer& transfer, const std::string& file_id, File& file, std::optional<std::string> path,
                  std::string error, Actions& out);
    // Ends `transfer` when its side's rule says it is over.
    void check_end(Transfer& transfer, Actions& out);
    void end(Transfer& transfer, Actions& out);

    Side side_;
    std::map<std::string, Transfer> transfers_;
};

/// Whether a file in `state` has an upload under way (or its placement).
bool under_way(FileState state);
/// Whether a file in `state` has ended.
bool final(FileState state);

}  // namespace tidewren::http::server::incoming
