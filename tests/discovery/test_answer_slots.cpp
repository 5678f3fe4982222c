// The bounds on answers under way: one answer per target, a few per announcing address,
// a limit in all, and slots that come back however an answer ends.

#include "core/discovery/answer_slots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tidewren::discovery {

void PrintTo(Admission admission, std::ostream* os) {
    constexpr const char* names[] = {"admitted", "target_busy", "address_busy", "all_busy"};
    *os << names[static_cast<int>(admission)];
}

namespace {

using model::ProtocolType;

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

}  // namespace
}  // namespace tidewren::discovery
