/*
 * Runs one event loop that accepts offers from trusted devices at once and parks the rest in
 * waiting_ until an attached receive answers, the sender gives up or the deadline passes. Events
 * come from the helper through run to handle, which logs them and relays them to the receive;
 * answers come back through calls into Agent and leave as commands to the helper. The session id
 * ties waiting_, senders_ and shown_ together. attach_receiver is the other side: a receive uses
 * it to ask for the role of answering.
 */
#include "cli/agent.hpp"

#include "cli/desktop_notify.hpp"
#include "cli/format.hpp"
#include "cli/sd_notify.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

namespace tidewren::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace event = control::event;

// How long an offer from a device that is not trusted waits for an answer before it is
// declined; TIDEWREN_OFFER_WAIT_SECONDS shortens it (for tests, which cannot wait minutes).
constexpr std::chrono::seconds default_offer_wait{120};
constexpr const char* offer_wait_variable = "TIDEWREN_OFFER_WAIT_SECONDS";
// The longest wait for an event: notifications that ended are collected at least this often.
constexpr auto idle_wake = 60s;
// How long a receive waits for the owner to answer its attach.
constexpr auto attach_patience = 10s;

// Takes the variable only when the whole text is a positive number that fits an unsigned: "45"
// gives 45 s, while "45s", "-5", "0" and an empty value all fall back to 120 s.
std::chrono::seconds offer_wait() {
    const char* value = std::getenv(offer_wait_variable);
    if (value == nullptr)
        return default_offer_wait;
    unsigned seconds = 0;
    const std::string_view text(value);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds == 0)
        return default_offer_wait;
    return std::chrono::seconds(seconds);
}

// One line of the log (the journal, under a service manager).
void log(const std::string& line) {
    std::cerr << line << std::endl;
}

// An offer that waits has an entry in waiting_ and senders_; once accepted it keeps only the alias
// in senders_, which later log lines need. receiver_ is 0 while no receive is attached.
class Agent final : public ReceiveHost {
public:
    Agent(HelperSession& helper, DeviceServer& device) : helper_(helper), device_(device) {}

    int run(const std::string& download_dir) {
        log(fmt::format("Receiving into {} (port {}) in the background; offers from devices not trusted wait {} s "
                        "for tidewren receive to answer them{}.",
                        download_dir, helper_.port(), wait_.count(),
                        notifier_.enabled() ? "; desktop notifications on" : ""));
        notify_service_manager("READY=1");
        for (;;) {
            std::optional<Event> event;
            const auto wake = helper_.wait(event, until_next_deadline());
            // Each wake collects ended notifications first, so they do not pile up while no offer
            // arrives.
            notifier_.reap();
            if (wake == Wake::interrupt) {
                notify_service_manager("STOPPING=1");
                log("Stopping.");
                return exit_ok;
            }
            if (wake == Wake::closed) {
                log("The helper stopped unexpectedly.");
                return exit_error;
            }
            if (wake == Wake::event)
                handle(*event);
            // Runs after every wake, not just a timeout, so a steady stream of events cannot keep
            // an overdue offer alive. The event is handled first: an offer closed right at its
            // deadline is gone before it could be declined.
            expire();
        }
    }

    // nullopt means the receive may attach; one receive at a time holds the role.
    std::optional<std::string> attach_refusal() const override {
        if (receiver_ == 0)
            return std::nullopt;
        return fmt::format("another tidewren receive answers this device's offers (pid {})", receiver_pid_);
    }

    void attached(ClientId id, pid_t pid) override {
        receiver_ = id;
        receiver_pid_ = pid;
        log(fmt::format("tidewren receive (pid {}) answers the offers; {} waiting.", pid, waiting_.size()));
        // Offers that came while nobody was attached are replayed from their stored lines, which
        // also marks them as shown, so their later events follow.
        for (const auto& [session, offer] : waiting_)
            relay(session, offer.line, /*offer=*/true);
    }

    void answer(ClientId id, const control::Cmd& cmd) override {
        // An answer counts only from the attached receive and only while the offer waits. One that
        // comes after the deadline finds no entry and is dropped, so the helper never gets a
        // second command for it from here.
        if (id != receiver_ || !cmd.session_id)
            return;
        const auto offer = waiting_.find(*cmd.session_id);
        if (offer == waiting_.end())
            return;
        // Any command other than "accept" declines.
        const bool accept = cmd.cmd == "accept";
        helper_.command(control::Cmd{.cmd = accept ? "accept" : "decline", .session_id = cmd.session_id});
        log(fmt::format("{} the offer of {}: answered by tidewren receive (pid {}).", accept ? "Accepted" : "Declined",
                        senders_[*cmd.session_id], receiver_pid_));
        waiting_.erase(offer);
        // An accepted session keeps its alias and its place in shown_, because progress, file and
        // end events are still to come; handle forgets it at the end.
        if (!accept)
            forget(*cmd.session_id);
    }

    void left(ClientId id) override {
        if (id != receiver_)
            return;
        log(fmt::format("tidewren receive (pid {}) left; offers wait for the next one.", receiver_pid_));
        receiver_ = 0;
        receiver_pid_ = -1;
        // The next receive must not get events of transfers it never saw begin. Offers still
        // waiting keep their deadlines and are marked again when attached replays them.
        shown_.clear();
    }

private:
    // The line is the helper's event as it came, kept so that it can be sent on unchanged to a
    // receive that attaches later.
    struct Offer {
        std::string line;
        Clock::time_point deadline;
    };

    std::chrono::milliseconds until_next_deadline() const {
        auto next = Clock::now() + idle_wake;
        for (const auto& [session, offer] : waiting_)
            next = std::min(next, offer.deadline);
        // The cast cuts off part milliseconds, so 1 ms is added to wake after the deadline instead
        // of just before it: 2.7 ms left becomes 3 ms. A deadline already past gives 0 or 1 ms,
        // never a negative wait.
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()) + 1ms);
    }

    void handle(const Event& e) {
        if (const auto* request = e.as<event::ReceiveRequest>()) {
            offered(*request, e.line);
        } else if (const auto* closed = e.as<event::ReceiveRequestClosed>()) {
            // The erase finds an entry only if nobody had answered, so an offer already accepted
            // closes without this line in the log.
            if (waiting_.erase(closed->session_id) > 0)
                log(fmt::format("{} gave up before an answer.", senders_[closed->session_id]));
            // Relay comes before forget, which drops the session from shown_ and would silence the
            // event.
            relay(closed->session_id, e.line);
            forget(closed->session_id);
        } else if (const auto* progress = e.as<event::ReceiveProgress>()) {
            relay(progress->session_id, e.line);
        } else if (const auto* done = e.as<event::ReceiveFileDone>()) {
            const auto& from = senders_[done->session_id];
            if (done->path) {
                log(fmt::format("Saved {} from {}.", terminal_safe(*done->path), from));
                notifier_.notify("File received", fmt::format("{} from {}", *done->path, from));
            } else {
                log(fmt::format("Failed {} from {}: {}", terminal_safe(done->file_name), from,
                                terminal_safe(done->error.value_or(""))));
            }
            relay(done->session_id, e.line);
        } else if (const auto* end = e.as<event::ReceiveEnd>()) {
            log(fmt::format("Received {} file(s) from {}, {} failed{}.", end->received, senders_[end->session_id],
                            end->failed, end->reason == event::EndReason::cancelled ? "; the sender cancelled" : ""));
            relay(end->session_id, e.line);
            forget(end->session_id);
        } else if (const auto* error = e.as<event::Error>()) {
            log("The helper: " + error->message);
        }
    }

    void offered(const event::ReceiveRequest& request, const std::string& line) {
        const auto& session = request.session_id;
        // Peer texts go into the log made safe: one line each, nothing that acts on a terminal.
        const auto alias = terminal_safe(request.sender.alias);
        // Stored before the trusted branch returns, because the events of an accepted transfer
        // look the alias up too.
        senders_[session] = alias;
        // Trusted only with the proof the helper saw in this offer's handshake.
        const bool trusted = request.sender.trusted && request.sender.fingerprint;
        const auto what = fmt::format("{} ({}{}) offers {} file(s), {}", alias, terminal_safe(request.sender.ip),
                                      trusted ? ", trusted" : "", request.files.size(),
                                      format_size(request.total_size));
        // A trusted offer never enters waiting_ or shown_, so an attached receive is not asked
        // about it and relay holds back its later events as well.
        if (trusted) {
            helper_.command(control::Cmd{.cmd = "accept", .session_id = session});
            log(what + ": accepted, a trusted device.");
            return;
        }
        waiting_[session] = Offer{line, Clock::now() + wait_};
        log(fmt::format("{}: waiting for tidewren receive to answer (declined in {} s){}.", what, wait_.count(),
                        receiver_ != 0 ? "" : ", none attached"));
        notifier_.notify("Offer waiting",
                         fmt::format("{} wants to send {} file(s), {}: answer with tidewren receive", request.sender.alias,
                                     request.files.size(), format_size(request.total_size)));
        // Does nothing when no receive is attached; attached sends the stored line later.
        relay(session, line, /*offer=*/true);
    }

    // Declines the offers nobody answered in time.
    void expire() {
        const auto now = Clock::now();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            // Copied, because the key goes with the entry that the next step erases and is still
            // needed for the command, the log and the relay.
            const auto session = it->first;
            it = waiting_.erase(it);
            helper_.command(control::Cmd{.cmd = "decline", .session_id = session});
            log(fmt::format("Declined the offer of {}: nobody answered within {} s.", senders_[session], wait_.count()));
            // The attached receive's question is withdrawn.
            relay(session, control::to_json(event::ReceiveRequestClosed{session}));
            forget(session);
        }
    }

    // Passes an event of `session` on to the attached receive, when it was shown the offer
    // (or this is the offer).
    void relay(const std::string& session, const std::string& line, bool offer = false) {
        // An offer marks its session as shown; any other event passes only if that mark is there.
        if (receiver_ == 0)
            return;
        if (offer)
            shown_.insert(session);
        if (shown_.count(session))
            device_.send_to(receiver_, line);
    }

    // Call it last for a session, after logging and relaying, which read what it erases. It leaves
    // waiting_ alone.
    void forget(const std::string& session) {
        shown_.erase(session);
        senders_.erase(session);
    }

    HelperSession& helper_;
    DeviceServer& device_;
    DesktopNotifier notifier_;
    const std::chrono::seconds wait_ = offer_wait();
    // The offers waiting for an answer, by session.
    std::map<std::string, Offer> waiting_;
    // The senders' aliases (made safe), by session.
    std::map<std::string, std::string> senders_;
    // The receive attached, if any, and the sessions whose events it is shown.
    ClientId receiver_ = 0;
    // Used only in messages; receiver_ decides whether a receive is attached.
    pid_t receiver_pid_ = -1;
    std::set<std::string> shown_;
};

}  // namespace

int run_agent(HelperSession& helper, DeviceServer& device, const std::string& download_dir) {
    Agent agent(helper, device);
    device.serve_receiving(&agent);
    const auto status = agent.run(download_dir);
    // The server was given a pointer to a local object, so it is taken back before agent is
    // destroyed.
    device.serve_receiving(nullptr);
    return status;
}

std::optional<std::string> attach_receiver(HelperSession& receiver) {
    receiver.command(control::Cmd{.cmd = "attach_receive"});
    // Fixed once, outside the loop, so unrelated events do not extend it: one that arrives after 4
    // s leaves 6 s for the answer.
    const auto deadline = Clock::now() + attach_patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::optional<Event> answer;
        const auto wake = receiver.wait(answer, std::max(left, 0ms));
        if (wake == Wake::interrupt)
            return "interrupted";
        if (wake != Wake::event)
            return "the device's receiver did not answer";
        // Started is the owner's yes and gives nullopt; an Error carries the reason for its no.
        if (answer->as<event::Started>())
            return std::nullopt;
        if (const auto* error = answer->as<event::Error>())
            return error->message;
        // Anything else was meant for all the device's commands: not this one's business yet.
    }
}

}  // namespace tidewren::cli
