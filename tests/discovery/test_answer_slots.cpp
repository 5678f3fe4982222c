// The bounds on answers under way: one answer per target, a few per announcing address
// and per fingerprint, a limit in all and a smaller one for endpoints that did not answer,
// the announcements that wait and the order they go in, and slots that come back however
// an answer ends.

#include "core/discovery/answer_slots.hpp"

#include <gtest/gtest.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::discovery {

void PrintTo(Admission admission, std::ostream* os) {
    constexpr const char* names[] = {"admitted",         "target_busy",  "address_busy",
                                     "all_busy",         "fingerprint_busy", "suspects_busy"};
    *os << names[static_cast<int>(admission)];
}

namespace {

using model::ProtocolType;
using namespace std::chrono_literals;

AnswerTarget target(std::string address, std::uint16_t port = 53318, ProtocolType protocol = ProtocolType::https) {
    return AnswerTarget{std::move(address), port, protocol};
}

TEST(AnswerSlots, OneAnswerPerTargetAFewPerAddressALimitInAll) {
    AnswerSlots slots(2, 3);
    struct Step {
        AnswerTarget target;
        Admission expected;
    };
    const std::vector<Step> steps{
        {target("10.0.0.2"), Admission::admitted},
        {target("10.0.0.2"), Admission::target_busy},
        // Another protocol or port at the same address is another device to answer.
        {target("10.0.0.2", 53318, ProtocolType::http), Admission::admitted},
        {target("10.0.0.2", 53319), Admission::address_busy},
        {target("fe80::2%3"), Admission::admitted},
        {target("10.0.0.3"), Admission::all_busy},
        // A target under way is reported as such before any limit.
        {target("fe80::2%3"), Admission::target_busy},
        {target("10.0.0.2"), Admission::target_busy},
    };
    std::vector<AnswerSlot> held;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto [admission, slot] = slots.claim(steps[i].target);
        EXPECT_EQ(steps[i].expected, admission) << "step " << i;
        EXPECT_EQ(admission == Admission::admitted, static_cast<bool>(slot)) << "step " << i;
        if (slot)
            held.push_back(std::move(slot));
    }
    EXPECT_EQ(3u, slots.running());

    // The first answer at 10.0.0.2 ends: its address and the overall count have room again.
    held.front().release();
    EXPECT_EQ(2u, slots.running());
    auto next = slots.claim(target("10.0.0.2", 53319));
    EXPECT_EQ(Admission::admitted, next.admission);
    EXPECT_EQ(Admission::all_busy, slots.claim(target("10.0.0.3")).admission);
}

TEST(AnswerSlots, EveryWayASlotEndsGivesItBackOnce) {
    AnswerSlots slots(2, 2);
    const auto a = target("10.0.0.2");
    const auto b = target("10.0.0.3");

    // Released, then destroyed: given back once.
    {
        auto claim = slots.claim(a);
        claim.slot.release();
        claim.slot.release();
        EXPECT_EQ(0u, slots.running());
        EXPECT_EQ(Admission::admitted, slots.claim(b).admission);  // and at once destroyed
    }
    EXPECT_EQ(0u, slots.running());

    // Moved along: only the last holder gives it back.
    std::optional<AnswerSlot> moved;
    {
        auto claim = slots.claim(a);
        moved.emplace(std::move(claim.slot));
    }
    EXPECT_EQ(1u, slots.running());
    EXPECT_EQ(Admission::target_busy, slots.claim(a).admission);

    // Assigned over: the slot it held is given back, the new one kept.
    AnswerSlot other = slots.claim(b).slot;
    EXPECT_EQ(2u, slots.running());
    *moved = std::move(other);
    EXPECT_EQ(1u, slots.running());
    EXPECT_EQ(Admission::admitted, slots.claim(a).admission);
    EXPECT_EQ(Admission::target_busy, slots.claim(b).admission);
    moved.reset();
    EXPECT_EQ(0u, slots.running());

    // A slot may outlive every copy of the table it came from (an answer still running
    // when discovery has ended).
    AnswerSlot late;
    {
        AnswerSlots gone(1, 1);
        late = gone.claim(a).slot;
    }
    EXPECT_TRUE(late);
    late.release();
    EXPECT_FALSE(late);
}

AnswerRequest request(std::string address, std::uint16_t port, std::string fingerprint, bool known = false) {
    return AnswerRequest{target(std::move(address), port), std::move(fingerprint), known};
}

TEST(AnswerSlots, WaitingAnnouncementsGoBestFirstAndSuspectsShareAFewSlots) {
    AnswerBounds bounds;
    bounds.per_fingerprint = 1;
    bounds.overall = 3;
    bounds.suspects = 1;
    bounds.waiting = 3;
    bounds.waiting_per_address = 1;
    AnswerSlots slots(bounds);
    const auto t0 = AnswerSlots::Clock::now();
    struct Step {
        AnswerRequest request;
        Admission expected;
        bool waits;
    };
    // What each announcement is told; the payload says which it was.
    std::vector<AnswerSlot> held;
    const auto offer = [&](const Step& step, const std::string& name) {
        auto [admission, slot, waiting] = slots.offer(step.request, name, t0);
        EXPECT_EQ(step.expected, admission) << name;
        EXPECT_EQ(step.waits, waiting) << name;
        if (slot)
            held.push_back(std::move(slot));
    };
    // Which waiting announcements got a slot now, in order; their slots are kept.
    const auto next = [&](AnswerSlots::Clock::time_point now) {
        std::vector<std::string> names;
        for (auto& admitted : slots.next(now)) {
            names.push_back(std::any_cast<std::string>(admitted.payload));
            held.push_back(std::move(admitted.slot));
        }
        return names;
    };
    offer({request("10.0.0.1", 1, "a"), Admission::admitted, false}, "a");
    offer({request("10.0.0.2", 1, "b"), Admission::admitted, false}, "b");
    offer({request("10.0.0.3", 1, "b"), Admission::fingerprint_busy, true}, "b again");
    offer({request("10.0.0.4", 1, "c"), Admission::admitted, false}, "c");
    offer({request("10.0.0.5", 1, "known", true), Admission::all_busy, true}, "known");
    offer({request("10.0.0.5", 1, "known", true), Admission::target_busy, false}, "known twice");
    offer({request("10.0.0.5", 2, "other"), Admission::all_busy, false}, "its address's share waits already");
    offer({request("10.0.0.6", 1, "new"), Admission::all_busy, true}, "new");
    // The list is full: the known device gives way to one not yet known.
    offer({request("10.0.0.7", 1, "newer"), Admission::all_busy, true}, "newer");
    EXPECT_EQ(3u, slots.running());
    EXPECT_EQ(3u, slots.waiting());

    // "a" did not answer: its endpoint and its address are suspects now. Its slot goes to
    // "new": "b again" waited longer, but its fingerprint is still being answered.
    held[0].release(AnswerOutcome::failed);
    EXPECT_TRUE(slots.suspect(target("10.0.0.1", 1), t0));
    EXPECT_TRUE(slots.suspect(target("10.0.0.1", 7), t0));
    EXPECT_FALSE(slots.suspect(target("10.0.0.2", 1), t0));
    EXPECT_EQ(std::vector<std::string>{"new"}, next(t0));
    // A suspect waits behind every other, and only one runs at a time.
    offer({request("10.0.0.1", 2, "s1"), Admission::all_busy, true}, "s1");
    held[1].release(AnswerOutcome::answered);  // "b": its fingerprint's slot is free too
    EXPECT_EQ(std::vector<std::string>{"b again"}, next(t0));
    held[2].release();
    EXPECT_EQ(std::vector<std::string>{"newer"}, next(t0));
    held.back().release();
    EXPECT_EQ(std::vector<std::string>{"s1"}, next(t0));
    offer({request("10.0.0.1", 3, "s2"), Admission::suspects_busy, true}, "s2");

    // A suspect is one no longer once the memory has passed; what waited too long goes.
    const auto later = t0 + bounds.memory + 1s;
    EXPECT_FALSE(slots.suspect(target("10.0.0.1", 1), later));
    EXPECT_TRUE(next(later).empty());
    EXPECT_EQ(0u, slots.waiting());
}

}  // namespace
}  // namespace tidewren::discovery
