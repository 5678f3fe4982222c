#pragma once
// Which heard announcements are answered now, which later, and which not. An answer holds
// a connection and a TLS context until the peer answers or the answer's bounds pass, so a
// peer announcing in a flood (or anyone sending datagrams in its name) must not make this
// device open connections without end, nor keep the answers busy so that a device that
// just appeared is never answered (it announces three times in its first three seconds,
// never again).
//
// Answers are bounded per announcing address, per announced fingerprint, in all, and for
// endpoints that did not answer lately ("suspects": an endpoint whose answer failed, or
// any endpoint at an address where one failed, remembered for a while). An announcement
// whose target is already being answered is skipped: the answer under way records that
// peer. One that meets the bound of its fingerprint, of the suspects or of all waits,
// in a short list bounded in all and per address, until a slot is given back; the next
// taken is a device not yet known before a known one, and either before a suspect, the
// oldest first. A host with many addresses thus gets no more than its share of the
// slots, and what never answered is answered last.

#include "core/model/wire.hpp"
#include "core/runtime/notify.hpp"

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::discovery {

using namespace std::chrono_literals;

/// Answers under way at once to one announcing address: two, so that two devices behind
/// one address (two helpers on one machine, at different ports) are both answered.
inline constexpr std::size_t max_answers_per_address = 2;
/// Answers under way at once under one announced fingerprint: a device announcing from
/// its IPv4 and IPv6 addresses is answered at both at once, the rest waits.
inline constexpr std::size_t max_answers_per_fingerprint = 2;
/// Answers under way at once in all: room for a busy local network, a bound on the
/// connections a flood from many addresses can open.
inline constexpr std::size_t max_answers = 32;
/// Answers under way at once to suspects: what never answers keeps most slots free.
inline constexpr std::size_t max_suspect_answers = 8;
/// Announcements waiting for a slot, in all and per announcing address.
inline constexpr std::size_t max_waiting = 64;
inline constexpr std::size_t max_waiting_per_address = 2;
/// How long an announcement may wait for a slot before it is dropped.
inline constexpr std::chrono::milliseconds max_wait = 10s;
/// How long an endpoint whose answer failed, and its address, stay suspects.
inline constexpr std::chrono::milliseconds failure_memory = 60s;
/// Failed endpoints and addresses remembered at most (the oldest is forgotten first).
inline constexpr std::size_t max_remembered_failures = 1024;

/// The bounds of one table of answers.
struct AnswerBounds {
    std::size_t per_address = max_answers_per_address;
    std::size_t per_fingerprint = max_answers_per_fingerprint;
    std::size_t overall = max_answers;
    std::size_t suspects = max_suspect_answers;
    std::size_t waiting = max_waiting;
    std::size_t waiting_per_address = max_waiting_per_address;
    std::chrono::steady_clock::duration wait = max_wait;
    std::chrono::steady_clock::duration memory = failure_memory;
};

/// Where an answer goes.
struct AnswerTarget {
    /// The announcing address as text; a scoped IPv6 address ends in "%" and the scope.
    std::string address;
    std::uint16_t port = 0;
    model::ProtocolType protocol = model::ProtocolType::https;

    bool operator==(const AnswerTarget&) const = default;
};

/// An announcement to answer: where, under which fingerprint (empty: none counted), and
/// whether that fingerprint is already in the device store.
struct AnswerRequest {
    AnswerTarget target;
    std::string fingerprint;
    bool known = false;
};

/// Whether an announcement is answered now.
enum class Admission {
    /// A slot was free: the announcement is answered.
    admitted,
    /// An answer to the same target is under way, or waits.
    target_busy,
    /// The address has its limit of answers under way.
    address_busy,
    /// The overall limit of answers is under way.
    all_busy,
    /// The fingerprint has its limit of answers under way.
    fingerprint_busy,
    /// The target is a suspect, and the limit of answers to suspects is under way.
    suspects_busy,
};

/// How an answer ended, for the memory of endpoints that do not answer.
enum class AnswerOutcome {
    /// Nothing learnt (the answer was dropped, or never reached the peer).
    ended,
    /// The peer answered: the endpoint is no longer a suspect.
    answered,
    /// The peer did not answer (refused, silent, a failed handshake): a suspect for a while.
    failed,
};

namespace detail {
struct AnswerTable;
}

/// The right of one answer to run, given back when released or destroyed, whichever
/// comes first (so every way an answer ends frees its slot). Move-only; an empty slot
/// holds nothing.
class AnswerSlot {
public:
    AnswerSlot() = default;
    AnswerSlot(AnswerSlot&& other) noexcept;
    AnswerSlot& operator=(AnswerSlot&& other) noexcept;
    AnswerSlot(const AnswerSlot&) = delete;
    AnswerSlot& operator=(const AnswerSlot&) = delete;
    ~AnswerSlot();

    /// Gives the slot back now, recording how the answer ended; later calls do nothing.
    void release(AnswerOutcome outcome = AnswerOutcome::ended);
    explicit operator bool() const { return table_ != nullptr; }

private:
    friend class AnswerSlots;
    friend struct detail::AnswerTable;
    AnswerSlot(std::shared_ptr<detail::AnswerTable> table, std::uint64_t id);

    std::shared_ptr<detail::AnswerTable> table_;
    std::uint64_t id_ = 0;
};

/// The answers under way, those waiting, and the endpoints that did not answer, with
/// their bounds. Copies share one table; slots keep it alive after the last copy is gone.
/// Any thread.
class AnswerSlots {
public:
    using Clock = std::chrono::steady_clock;

    /// What `claim` decided; `slot` holds something only when admitted.
    struct Claim {
        Admission admission = Admission::admitted;
        AnswerSlot slot;
    };

    /// What `offer` decided.
    struct Offer {
        Admission admission = Admission::admitted;
        AnswerSlot slot;
        /// Not admitted now, the announcement waits (see `next`).
        bool waiting = false;
    };

    /// A waiting announcement that got its slot.
    struct Admitted {
        AnswerSlot slot;
        std::any payload;
    };

    explicit AnswerSlots(std::size_t per_address = max_answers_per_address, std::size_t overall = max_answers);
    explicit AnswerSlots(AnswerBounds bounds);

    /// A slot for an answer to `target` when the bounds allow one; nothing waits.
    Claim claim(const AnswerTarget& target);

    /// A slot for `request` when the bounds allow one; when only the bounds of its
    /// fingerprint, of the suspects or of all keep it, it waits with `payload`, should
    /// there be room in the list.
    Offer offer(const AnswerRequest& request, std::any payload, Clock::time_point now = Clock::now());

    /// The waiting announcements that the bounds now allow, best first, each with its
    /// slot; those that waited too long are dropped.
    std::vector<Admitted> next(Clock::time_point now = Clock::now());

    /// Given a permit whenever a slot is given back: `next` may then have something.
    const runtime::Notify& freed() const;

    /// Whether an answer to `target` now counts as one to a suspect.
    bool suspect(const AnswerTarget& target, Clock::time_point now = Clock::now()) const;

    /// How many answers hold a slot.
    std::size_t running() const;
    /// How many announcements wait.
    std::size_t waiting() const;
    const AnswerBounds& bounds() const;

private:
    std::shared_ptr<detail::AnswerTable> table_;
};

}  // namespace tidewren::discovery
