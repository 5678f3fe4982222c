/*
 * Counts the answers under way in one mutex-guarded table and refuses those beyond its bounds. A
 * claim enters the target in the table and returns a slot that shares the table; releasing,
 * overwriting or destroying that slot takes the target out again. The running count always equals
 * the number of targets listed over all addresses, so both change together under the lock.
 */
#include "core/discovery/answer_slots.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tidewren::discovery {

namespace detail {

struct AnswerTable {
    std::size_t per_address;
    std::size_t overall;
    std::mutex mutex;
    // The targets answered, by address; an address without answers has no entry.
    std::unordered_map<std::string, std::vector<AnswerTarget>> by_address;
    std::size_t running = 0;

    // Called once per admitted slot, by release. The count goes down only when a target was really
    // removed, so a target not in the table changes nothing.
    void give_back(const AnswerTarget& target) {
        std::lock_guard lock(mutex);
        const auto found = by_address.find(target.address);
        if (found == by_address.end())
            return;
        auto& targets = found->second;
        const auto it = std::find(targets.begin(), targets.end(), target);
        if (it == targets.end())
            return;
        targets.erase(it);
        if (targets.empty())
            by_address.erase(found);
        --running;
    }
};

}  // namespace detail

AnswerSlot::AnswerSlot(std::shared_ptr<detail::AnswerTable> table, AnswerTarget target)
    : table_(std::move(table)), target_(std::move(target)) {}

AnswerSlot::AnswerSlot(AnswerSlot&& other) noexcept
    : table_(std::move(other.table_)), target_(std::move(other.target_)) {
    other.table_.reset();
}

AnswerSlot& AnswerSlot::operator=(AnswerSlot&& other) noexcept {
    if (this != &other) {
        // The slot held until now is given back first, or its target would stay listed as busy for
        // good. The self-assignment check keeps a slot from releasing itself here.
        release();
        table_ = std::move(other.table_);
        target_ = std::move(other.target_);
        other.table_.reset();
    }
    return *this;
}

AnswerSlot::~AnswerSlot() {
    release();
}

void AnswerSlot::release() {
    if (!table_)
        return;
    table_->give_back(target_);
    table_.reset();
}

AnswerSlots::AnswerSlots(std::size_t per_address, std::size_t overall)
    : table_(std::make_shared<detail::AnswerTable>()) {
    table_->per_address = per_address;
    table_->overall = overall;
}

// The same target is looked for before the limit is tested, so a repeat is reported as target_busy
// even at a full address. With two per address, ports 1 and 2 are admitted, then port 1 again
// gives target_busy and port 3 address_busy.
AnswerSlots::Claim AnswerSlots::claim(const AnswerTarget& target) {
    std::lock_guard lock(table_->mutex);
    const auto found = table_->by_address.find(target.address);
    if (found != table_->by_address.end()) {
        const auto& targets = found->second;
        if (std::find(targets.begin(), targets.end(), target) != targets.end())
            return {Admission::target_busy, {}};
        if (targets.size() >= table_->per_address)
            return {Admission::address_busy, {}};
    }
    if (table_->running >= table_->overall)
        return {Admission::all_busy, {}};
    // Reached only on admission, so a refusal never leaves an empty entry behind.
    table_->by_address[target.address].push_back(target);
    ++table_->running;
    return {Admission::admitted, AnswerSlot(table_, target)};
}

std::size_t AnswerSlots::running() const {
    std::lock_guard lock(table_->mutex);
    return table_->running;
}

}  // namespace tidewren::discovery
