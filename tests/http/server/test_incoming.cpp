// The incoming-transfer machine on its own: tables of event sequences and the actions each
// event must give, on the server's side and on the service's, including the races that
// otherwise show only end to end.

#include "core/http/server/incoming.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace tidewren::http::server::incoming {
namespace {

using namespace std::chrono_literals;

// Feeds the incoming-transfer state machine hand-written sequences of events and compares the
// actions that come back, with no sockets or files involved. A table row gets a fresh Machine for
// one side; run feeds it the row's events in order, texts turns the returned actions into short
// strings, and those are compared step by step, so a step's expectation rests on the steps before
// it in its row. The small builders fill events with fixed defaults, such as transfer "S", the
// usual sender and the time t0. The last test reads the machine's state directly instead of its
// actions.
ClientAddress address(const char* ip) { return ClientAddress{boost::asio::ip::make_address(ip), std::nullopt}; }

// The address that offers and uploads come from unless a step says otherwise. The machine compares
// addresses, so a step that uses `stranger` with a correct id and token must still get nowhere.
const ClientAddress sender = address("10.0.0.2");
const ClientAddress stranger = address("10.0.0.3");
// A fixed time and not a reading of the clock, so that idle deadlines come out as exact numbers
// that the tables can spell out.
const Clock::time_point t0 = Clock::time_point() + 1000s;
constexpr Clock::duration limit = 120s;

// The name is the id plus ".bin", matching the path that placed() reports for the same file. The
// expected texts name files by their id.
model::FileDto dto(std::string id) { return model::FileDto{id, id + ".bin", 1, "application/octet-stream", {}, {}, {}}; }

// Gives an action the short form used in the tables. Fields that are left out of the text, such as
// a token, are not checked by any table, so a new field that matters has to be added here as well.
std::string text(const Action& action) {
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            // The last branch takes whatever type is left and reads id, cancelled, received and
            // failed from it, so a new kind of action needs a branch of its own above it. An
            // answer shows the number of accepted files: "answer S 0" is an accept of an empty
            // transfer, while "answer S declined" has no accepted set at all. An idle deadline is
            // shown in whole seconds after t0, so t0 + 120s gives "idle wait 120s".
            if constexpr (std::is_same_v<T, AskFrontEnd>)
                return "ask " + a.id;
            else if constexpr (std::is_same_v<T, RefuseOffer>)
                return "refuse";
            else if constexpr (std::is_same_v<T, AnswerOffer>)
                return "answer " + a.id + (a.accepted ? fmt::format(" {}", a.accepted->size()) : " declined");
            else if constexpr (std::is_same_v<T, Started>)
                return "started " + a.id;
            else if constexpr (std::is_same_v<T, CancelPending>)
                return "cancel pending " + a.id;
            else if constexpr (std::is_same_v<T, NotOurs>)
                return "not ours " + a.id;
            else if constexpr (std::is_same_v<T, UploadAdmitted>)
                return fmt::format("admit {} {}", a.file_id, a.attempt);
            else if constexpr (std::is_same_v<T, Reserve>)
                return fmt::format("reserve {} {}", a.file_id, a.attempt);
            else if constexpr (std::is_same_v<T, Place>)
                return "place " + a.file_id;
            else if constexpr (std::is_same_v<T, Discard>)
                return fmt::format("discard {} {}", a.file_id, a.attempt);
            else if constexpr (std::is_same_v<T, FileDone>)
                return "done " + a.file_id + " " + (a.path ? "at " + *a.path : "failed " + a.error.value_or("?"));
            else if constexpr (std::is_same_v<T, OfferClosed>)
                return "closed " + a.id;
            else if constexpr (std::is_same_v<T, IdleWait>)
                return fmt::format("idle wait {}s", std::chrono::duration_cast<std::chrono::seconds>(a.deadline - t0).count());
            else
                return fmt::format("ended {} {} received {} failed {}", a.id, a.cancelled ? "cancelled" : "finished",
                                   a.received, a.failed);
        },
        action);
}

// Keeps the order of the actions, which is part of what is checked: a "discard a 3" has to come
// before the "done a failed" of the same step, and "ended" after the last report.
std::vector<std::string> texts(const Actions& actions) {
    std::vector<std::string> out;
    for (const auto& action : actions)
        out.push_back(text(action));
    return out;
}

// One event and the complete list of actions it must give. An empty list is a check too: the event
// must be ignored, or change the state without telling anyone.
struct Step {
    Event event;
    std::vector<std::string> actions;
};

// One row: a history played from a machine's creation on. The same events can give other actions
// on the other side, so the side belongs to the row.
struct Case {
    const char* name;
    Side side;
    std::vector<Step> steps;
};

// Mismatches are recorded without stopping, so the remaining steps and cases still run. After a
// wrong step the later failures of the same case may be mere consequences; start with the first
// one reported. Steps are numbered from 1 in the message.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Several rows stop with a transfer still open, so a machine shared between cases would
        // carry it into the next one.
        Machine machine(c.side);
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(c.steps[i].actions, texts(machine.feed(c.steps[i].event))) << c.name << ", step " << i + 1;
    }
}

// By default a transfer with the single file "a", for which one final outcome ends the transfer on
// the server's side. An empty list gives a transfer without files, which on the service's side
// ends only with the server's end.
Offer offer(std::string id, std::vector<std::string> files = {"a"}, ClientAddress from = sender) {
    Offer o{std::move(id), from, {}};
    for (auto& f : files)
        o.files.emplace(f, dto(f));
    return o;
}

// The front end's accept, on the service's side: every offered file.
Accept accept(std::string id) { return Accept{std::move(id), {}, {}}; }

// The server's side accepts with the files and their tokens ("t" + id).
Accept server_accept(std::string id, std::vector<std::string> files, Clock::time_point now = t0) {
    Accept a{std::move(id), {}, now};
    // File "a" gets the token "ta", so upload("a", "ta") is admitted and upload("a", "tb")
    // presents the token of another file.
    for (auto& f : files)
        a.files.emplace(f, AcceptedFile{dto(f), "t" + f});
    return a;
}

// An upload as the server sees it: it carries a token, and its attempt number stays 0 because the
// machine counts attempts itself on this side and returns the number, as in "admit a 1".
UploadBegins upload(std::string file, std::string token = {}, ClientAddress from = sender) {
    return UploadBegins{"S", std::move(file), std::move(token), from, 0, {}};
}
// An upload as the service hears of it: no token, but the attempt number and the file's
// description. The number ties later Staged and UploadEnds events to the right attempt.
UploadBegins attempt(std::string file, std::uint8_t n) { return UploadBegins{"S", file, {}, sender, n, dto(file)}; }
// Steps on the server's side leave `n` at 0; those on the service's side must name the attempt
// that ended, since two attempts of a file can overlap there. `now` matters where the idle time is
// checked.
UploadEnds ends(std::string file, FileOutcome outcome, std::uint8_t n = 0, Clock::time_point now = t0) {
    // The text that must turn up again in the file's report when this outcome is its last, for
    // example "done a failed Checksum mismatch".
    const char* error = outcome == FileOutcome::checksum_mismatch ? "Checksum mismatch"
                        : outcome == FileOutcome::failure          ? "Upload aborted"
                                                                   : "";
    return UploadEnds{"S", std::move(file), n, outcome, error, now};
}
// Without an error the place to write to is ready and the step gives no action. With one, the file
// fails at once with that text.
Staged staged(std::string file, std::uint8_t n, std::optional<std::string> error = std::nullopt) {
    return Staged{"S", std::move(file), n, std::move(error)};
}
// The path is filled in even when `answered` is false. Such a step must still give "done a failed
// upload aborted", which shows that the flag decides and not the presence of a path.
Placed placed(std::string file, bool answered = true) {
    return Placed{"S", file, "/dl/" + file + ".bin", answered ? "" : "upload aborted", answered};
}

// An offer gets one outcome, and whichever event comes first settles it: after "closed S", an
// accept or a decline gives nothing. Once the accept has been answered, the closing request ends
// the transfer instead, and files that never began count neither as received nor as failed, hence
// "received 0 failed 0" with two files offered. A new offer is passed on while the last transfer
// is still open, which the server's side would refuse.
TEST(IncomingMachine, OffersAndTheFrontEndsAnswer) {
    run({
        {"accept after the sender left",
         Side::service,
         {{offer("S"), {"ask S"}}, {RequestClosed{"S"}, {"closed S"}}, {accept("S"), {}}, {Decline{"S"}, {}}}},
        {"the accept could not reach the request: closed once",
         Side::service,
         {{offer("S"), {"ask S"}},
          {accept("S"), {"answer S 1"}},
          {AnswerLost{"S"}, {"closed S"}},
          {RequestClosed{"S"}, {}}}},
        {"the request ended after the accept reached it: the transfer ends, cancelled",
         Side::service,
         {{offer("S", {"a", "b"}), {"ask S"}},
          {accept("S"), {"answer S 2"}},
          {RequestClosed{"S"}, {"ended S cancelled received 0 failed 0"}},
          {AnswerLost{"S"}, {}}}},
        {"declined, then the request closes quietly",
         Side::service,
         {{offer("S"), {"ask S"}}, {Decline{"S"}, {"answer S declined"}}, {RequestClosed{"S"}, {}}, {accept("S"), {}}}},
        {"unknown transfers change nothing",
         Side::service,
         {{accept("X"), {}}, {Decline{"X"}, {}}, {attempt("a", 1), {}}, {PeerEnded{"X", false}, {}}}},
        {"a transfer without files ends with the server's end",
         Side::service,
         {{offer("S", {}), {"ask S"}}, {accept("S"), {"answer S 0"}}, {PeerEnded{"S", false}, {"ended S finished received 0 failed 0"}}}},
        {"the service's side hears of the next offer while it finishes the last transfer",
         Side::service,
         {{offer("S"), {"ask S"}}, {accept("S"), {"answer S 1"}}, {offer("T"), {"ask T"}}}},
    });
}

// The slot takes no second offer whoever sends it: a repeated "S" is refused like "T". Events
// about the refused "T" must not touch "S", because a refused request still cleans up after
// itself. RequestClosed gives no action on this side, yet it frees the slot, as the offer after it
// shows.
TEST(IncomingMachine, OneTransferAtATimeOnTheServersSide) {
    run({
        {"a second offer while one is pending or accepted",
         Side::server,
         {{offer("S"), {"ask S"}},
          {offer("T", {"a"}, stranger), {"refuse"}},
          {offer("S"), {"refuse"}},
          {Decline{"T"}, {}},  // the refused request's clean-up leaves the slot alone
          {server_accept("T", {"a"}), {}},
          {server_accept("S", {"a"}), {"started S"}},
          {offer("T", {"a"}, stranger), {"refuse"}},
          {Decline{"S"}, {}},  // an accepted transfer is not pending: it stays
          {server_accept("S", {"a"}), {}}}},
        {"the slot is free again once the request closed",
         Side::server,
         {{offer("S"), {"ask S"}}, {RequestClosed{"S"}, {}}, {offer("T"), {"ask T"}}}},
    });
}

// A cancel without an id works for a pending transfer from its own sender and does nothing
// otherwise; an accepted transfer has to be named. A pending one stays in place after its cancel
// until its request closes, so repeating the cancel gives the same action. An accepted one is gone
// at once: the running upload's end is then ignored, and another cancel gives "not ours S".
TEST(IncomingMachine, CancelsFromTheSenderAndFromOthers) {
    run({
        {"cancel while pending, with or without the id",
         Side::server,
         {{offer("S"), {"ask S"}},
          {Cancel{std::nullopt, stranger}, {}},
          {Cancel{"S", stranger}, {"not ours S"}},
          {Cancel{"other", sender}, {"not ours other"}},
          {Cancel{std::nullopt, sender}, {"cancel pending S"}},
          {Cancel{"S", sender}, {"cancel pending S"}}}},
        {"cancel of an accepted transfer from an address that is not the sender's",
         Side::server,
         {{offer("S"), {"ask S"}},
          {server_accept("S", {"a"}), {"started S"}},
          {Cancel{"S", stranger}, {"not ours S"}},
          {Cancel{std::nullopt, sender}, {}},
          {upload("a", "ta"), {"admit a 1"}},
          {Cancel{"S", sender}, {"ended S cancelled received 0 failed 0"}},
          {ends("a", FileOutcome::success), {}},
          {Cancel{"S", sender}, {"not ours S"}}}},
    });
}

// A refused upload shows as an empty list. A checksum mismatch leaves the file open for two more
// attempts, so the third mismatch is final and, for a single file, ends the transfer. In the last
// row "c" reports its end three times; if repeats counted, the three files would seem done while
// "a" still waits for its retry. The closing counts stay 0 on this side even after successful
// files.
TEST(IncomingMachine, UploadsOnTheServersSide) {
    run({
        {"only the sender's own files, with their tokens, one upload at a time",
         Side::server,
         {{offer("S", {"a", "b"}), {"ask S"}},
          {upload("a", "ta"), {}},  // not accepted yet
          {server_accept("S", {"a", "b"}), {"started S"}},
          {upload("a", "tb"), {}},
          {upload("a", "ta", stranger), {}},
          {upload("c", "ta"), {}},
          {upload("a", "ta"), {"admit a 1"}},
          {upload("a", "ta"), {}},
          {ends("b", FileOutcome::success), {}},  // not uploading: nothing changes
          {ends("a", FileOutcome::success), {}},
          {upload("a", "ta"), {}},
          {upload("b", "tb"), {"admit b 1"}},
          {ends("b", FileOutcome::failure), {"ended S finished received 0 failed 0"}},
          {upload("b", "tb"), {}}}},
        {"the checksum attempt limit",
         Side::server,
         {{offer("S"), {"ask S"}},
          {server_accept("S", {"a"}), {"started S"}},
          {upload("a", "ta"), {"admit a 1"}},
          {ends("a", FileOutcome::checksum_mismatch), {}},
          {upload("a", "ta"), {"admit a 2"}},
          {ends("a", FileOutcome::checksum_mismatch), {}},
          {upload("a", "ta"), {"admit a 3"}},
          {ends("a", FileOutcome::checksum_mismatch), {"ended S finished received 0 failed 0"}},
          {upload("a", "ta"), {}}}},
        {"ends only with its last file, whatever the order and however often an end repeats",
         Side::server,
         {{offer("S", {"a", "b", "c"}), {"ask S"}},
          {server_accept("S", {"a", "b", "c"}), {"started S"}},
          {upload("c", "tc"), {"admit c 1"}},
          {upload("a", "ta"), {"admit a 1"}},
          {ends("c", FileOutcome::success), {}},
          {ends("c", FileOutcome::success), {}},  // done already: counts once
          {ends("c", FileOutcome::failure), {}},
          {ends("a", FileOutcome::checksum_mismatch), {}},  // retry: not the file's end
          {upload("b", "tb"), {"admit b 1"}},
          {ends("b", FileOutcome::failure), {}},
          {upload("a", "ta"), {"admit a 2"}},
          {ends("a", FileOutcome::success), {"ended S finished received 0 failed 0"}}}},
    });
}

// A tick during an upload sets the deadline one limit after the tick: at 1200s that is 1320s. The
// upload ends at 1320s and the idle time starts again, so the deadline moves to 1440s. At 1439s
// the transfer still waits, and at exactly 1440s it ends as cancelled, although "b" was never
// sent.
TEST(IncomingMachine, IdleLimitOnTheServersSide) {
    run({
        {"idle expiry during an upload waits for the upload's end",
         Side::server,
         {{offer("S", {"a", "b"}), {"ask S"}},
          {IdleTick{"S", t0 + limit, limit}, {}},  // pending: no idle limit
          {server_accept("S", {"a", "b"}), {"started S"}},
          {IdleTick{"S", t0, limit}, {"idle wait 120s"}},
          {IdleTick{"other", t0 + limit, limit}, {}},
          {upload("a", "ta"), {"admit a 1"}},
          {IdleTick{"S", t0 + 10 * limit, limit}, {"idle wait 1320s"}},
          {ends("a", FileOutcome::success, 0, t0 + 11 * limit), {}},
          {IdleTick{"S", t0 + 12 * limit - 1s, limit}, {"idle wait 1440s"}},
          {IdleTick{"S", t0 + 12 * limit, limit}, {"ended S cancelled received 0 failed 0"}},
          {upload("b", "tb"), {}},
          {IdleTick{"S", t0 + 13 * limit, limit}, {}}}},
    });
}

// A file passes from reserve through staged and the upload's end to place and its report; a
// failure on the way leads straight to the report. The server's end of the transfer is held back
// until no file is under way, so "ended" follows the last "done". Where two attempts overlap, the
// late Staged and end of attempt 1 concern that attempt alone: it is discarded while attempt 2
// goes on to be placed.
TEST(IncomingMachine, FilesOnTheServicesSide) {
    run({
        {"stage, write, place, report; the end after the last report",
         Side::service,
         {{offer("S", {"a", "b"}), {"ask S"}},
          {accept("S"), {"answer S 2"}},
          {attempt("a", 1), {"reserve a 1"}},
          {attempt("b", 1), {"reserve b 1"}},
          {staged("a", 1), {}},
          {staged("b", 1, "Refusing the staging directory"), {"done b failed Refusing the staging directory"}},
          {PeerEnded{"S", false}, {}},
          {ends("a", FileOutcome::success, 1), {"place a"}},
          {placed("a"), {"done a at /dl/a.bin", "ended S finished received 1 failed 1"}}}},
        {"the checksum attempt limit: one report, with the last outcome",
         Side::service,
         {{offer("S"), {"ask S"}},
          {accept("S"), {"answer S 1"}},
          {attempt("a", 1), {"reserve a 1"}},
          {staged("a", 1), {}},
          {ends("a", FileOutcome::checksum_mismatch, 1), {"discard a 1"}},
          {attempt("a", 2), {"reserve a 2"}},
          {staged("a", 2), {}},
          {ends("a", FileOutcome::checksum_mismatch, 2), {"discard a 2"}},
          {attempt("a", 3), {"reserve a 3"}},
          {staged("a", 3), {}},
          {ends("a", FileOutcome::checksum_mismatch, 3), {"discard a 3", "done a failed Checksum mismatch"}},
          {PeerEnded{"S", false}, {"ended S finished received 0 failed 1"}}}},
        {"a file waiting for its retry when the transfer ends fails with its mismatch",
         Side::service,
         {{offer("S"), {"ask S"}},
          {accept("S"), {"answer S 1"}},
          {attempt("a", 1), {"reserve a 1"}},
          {staged("a", 1), {}},
          {ends("a", FileOutcome::checksum_mismatch, 1), {"discard a 1"}},
          {PeerEnded{"S", true}, {"done a failed Checksum mismatch", "ended S cancelled received 0 failed 1"}}}},
        {"the next attempt began before the last one's end came",
         Side::service,
         {{offer("S"), {"ask S"}},
          {accept("S"), {"answer S 1"}},
          {attempt("a", 1), {"reserve a 1"}},
          {staged("a", 1), {}},
          {attempt("a", 2), {"reserve a 2"}},
          {staged("a", 1), {}},
          {staged("a", 2), {}},
          {ends("a", FileOutcome::checksum_mismatch, 1), {"discard a 1"}},
          {PeerEnded{"S", false}, {}},
          {ends("a", FileOutcome::success, 2), {"place a"}},
          {placed("a"), {"done a at /dl/a.bin", "ended S finished received 1 failed 0"}}}},
        {"a cancel while files are under way: each is reported, then the end",
         Side::service,
         {{offer("S", {"a", "b"}), {"ask S"}},
          {accept("S"), {"answer S 2"}},
          {attempt("a", 1), {"reserve a 1"}},
          {attempt("b", 1), {"reserve b 1"}},
          {PeerEnded{"S", true}, {}},
          {staged("a", 1), {}},
          {staged("b", 1), {}},
          {ends("b", FileOutcome::failure, 1), {"discard b 1", "done b failed Upload aborted"}},
          {ends("a", FileOutcome::failure, 1), {"discard a 1", "done a failed Upload aborted",
                                                "ended S cancelled received 0 failed 2"}}}},
    });
}

// What the sender counts as sent (answered 200) and what the receiver reports as received
// agree after every cancel, decline and fault.
TEST(IncomingMachine, CountsAgreeWithTheAnswersGiven) {
    // The upload's successful end does not yet count as received; the answer to Placed decides. A
    // cancel that arrives between the two therefore waits, and the transfer ends as cancelled with
    // one file received. In the third row a second, successful Placed comes after the failed one
    // and is ignored, so the file stays failed.
    run({
        {"a cancel just as the last upload of a file ends: the file answered 200 counts",
         Side::service,
         {{offer("S", {"a"}), {"ask S"}},
          {accept("S"), {"answer S 1"}},
          {attempt("a", 1), {"reserve a 1"}},
          {staged("a", 1), {}},
          {ends("a", FileOutcome::success, 1), {"place a"}},
          {PeerEnded{"S", true}, {}},
          {placed("a"), {"done a at /dl/a.bin", "ended S cancelled received 1 failed 0"}}}},
        {"a placement the server no longer waits for: never answered 200, never received",
         Side::service,
         {{offer("S", {"a"}), {"ask S"}},
          {accept("S"), {"answer S 1"}},
          {attempt("a", 1), {"reserve a 1"}},
          {staged("a", 1), {}},
          {ends("a", FileOutcome::success, 1), {"place a"}},
          {placed("a", false), {"done a failed upload aborted"}},
          {PeerEnded{"S", true}, {"ended S cancelled received 0 failed 1"}}}},
        {"a placement that failed is answered 500 and counts failed",
         Side::service,
         {{offer("S", {"a"}), {"ask S"}},
          {accept("S"), {"answer S 1"}},
          {attempt("a", 1), {"reserve a 1"}},
          {staged("a", 1), {}},
          {ends("a", FileOutcome::success, 1), {"place a"}},
          {Placed{"S", "a", std::nullopt, "No space left on device"}, {"done a failed No space left on device"}},
          {placed("a"), {}},
          {PeerEnded{"S", false}, {"ended S finished received 0 failed 1"}}}},
        {"the server's side: a cancel just after the last file's 200 finds no transfer of the sender's",
         Side::server,
         {{offer("S", {"a"}), {"ask S"}},
          {server_accept("S", {"a"}), {"started S"}},
          {upload("a", "ta"), {"admit a 1"}},
          {ends("a", FileOutcome::success), {"ended S finished received 0 failed 0"}},
          {Cancel{"S", sender}, {"not ours S"}}}},
    });
}

// Adapters also read the machine's state between events, so phases, file states and tokens have to
// be right even where an event gives no action.
TEST(IncomingMachine, StateAsTheAdaptersReadIt) {
    Machine machine(Side::server);
    machine.feed(offer("S", {"a"}));
    // An assertion that stops the test, because the next line reads through the pointer.
    ASSERT_NE(nullptr, machine.current());
    EXPECT_EQ(Phase::pending, machine.current()->phase);
    machine.feed(server_accept("S", {"a"}));
    machine.feed(upload("a", "ta"));
    machine.feed(ends("a", FileOutcome::checksum_mismatch));
    // A reference into the machine's own state, to be read before any further event is fed. After
    // one mismatch the file is in `retry`, with one attempt counted and its token unchanged, so
    // the sender can use the same token again.
    const auto& file = machine.find("S")->files.at("a");
    EXPECT_EQ(FileState::retry, file.state);
    EXPECT_EQ(1, file.attempts);
    EXPECT_EQ("ta", file.token);
    EXPECT_EQ(nullptr, machine.find("T"));
}

}  // namespace
}  // namespace tidewren::http::server::incoming
