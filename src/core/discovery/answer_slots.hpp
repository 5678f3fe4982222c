#pragma once
// Which heard announcements are answered now. An answer holds a connection and a TLS
// context until the peer answers or the answer timeout passes, so a peer announcing in a
// flood (or anyone sending datagrams in its name) must not make this device open
// connections without end. Answers are bounded per announcing address and in all, and an
// announcement whose target (address, port and protocol) is already being answered is
// skipped: the answer under way records that peer. Nothing is queued: a skipped peer is
// answered at its next announcement heard while a slot is free.

#include "core/model/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tidewren::discovery {

/// Answers under way at once to one announcing address: two, so that two devices behind
/// one address (two helpers on one machine, at different ports) are both answered.
inline constexpr std::size_t max_answers_per_address = 2;
/// Answers under way at once in all: room for a busy local network, a bound on the
/// connections a flood from many addresses can open.
inline constexpr std::size_t max_answers = 32;

/// Where an answer goes.
struct AnswerTarget {
    /// The announcing address as text; a scoped IPv6 address ends in "%" and the scope.
    std::string address;
    std::uint16_t port = 0;
    model::ProtocolType protocol = model::ProtocolType::https;

    bool operator==(const AnswerTarget&) const = default;
};

/// Whether an announcement is answered now.
enum class Admission {
    /// A slot was free: the announcement is answered.
    admitted,
    /// An answer to the same target is under way.
    target_busy,
    /// The address has its limit of answers under way.
    address_busy,
    /// The overall limit of answers is under way.
    all_busy,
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

    /// Gives the slot back now; later calls do nothing.
    void release();
    explicit operator bool() const { return table_ != nullptr; }

private:
    friend class AnswerSlots;
    AnswerSlot(std::shared_ptr<detail::AnswerTable> table, AnswerTarget target);

    std::shared_ptr<detail::AnswerTable> table_;
    AnswerTarget target_;
};

/// The answers under way, with their bounds. Copies share one table; slots keep it alive
/// after the last copy is gone. Any thread.
class AnswerSlots {
public:
    /// What `claim` decided; `slot` holds something only when admitted.
    struct Claim {
        Admission admission = Admission::admitted;
        AnswerSlot slot;
    };

    explicit AnswerSlots(std::size_t per_address = max_answers_per_address, std::size_t overall = max_answers);

    /// A slot for an answer to `target` when the bounds allow one.
    Claim claim(const AnswerTarget& target);

    /// How many answers hold a slot.
    std::size_t running() const;

private:
    std::shared_ptr<detail::AnswerTable> table_;
};

}  // namespace tidewren::discovery
