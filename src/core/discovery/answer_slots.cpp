/*
 * Keeps one mutex-guarded table of running answers, waiting announcements and recent failures, and
 * hands out slots as move-only objects tied to an id in that table. An announcement enters through
 * `claim` or `offer`; only `offer` can leave it waiting. Releasing a slot removes its running
 * entry, records the outcome and notifies `freed`, after which a call to `next` turns waiting
 * entries into slots. Nothing here runs on a timer: stale entries and old failures are dealt with
 * when a later call comes across them.
 */
#include "core/discovery/answer_slots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tidewren::discovery {

namespace detail {

using Clock = std::chrono::steady_clock;

// The mutex is not recursive, and only `give_back` takes it; the other methods that use the lists
// expect the caller to hold it. Payloads dropped from `waiting` by `drop_stale` or an eviction are
// destroyed under that lock, so their destructors must not call back into the table.
struct AnswerTable {
    struct Running {
        std::uint64_t id;
        AnswerTarget target;
        std::string fingerprint;
        bool suspect;
    };
    struct Waiting {
        std::uint64_t order;
        AnswerRequest request;
        std::any payload;
        Clock::time_point since;
    };

    AnswerBounds bounds;
    runtime::Notify freed;
    std::mutex mutex;
    // At most `overall` and `waiting` entries: scanned whole.
    std::vector<Running> running;
    std::vector<Waiting> waiting;
    // Endpoints ("address|port|protocol") and addresses whose answer failed, and when.
    std::map<std::string, Clock::time_point> failed_endpoints;
    std::map<std::string, Clock::time_point> failed_addresses;
    // One counter serves both the ids of running answers and the order of waiting ones, so neither
    // repeats and a smaller order means an older announcement. A waiting entry gets a fresh id
    // when it is admitted.
    std::uint64_t next_id = 1;

    static std::string endpoint_key(const AnswerTarget& target) {
        return fmt::format("{}|{}|{}", target.address, target.port, static_cast<int>(target.protocol));
    }

    bool recent(const std::map<std::string, Clock::time_point>& failures, const std::string& key,
                Clock::time_point now) const {
        const auto found = failures.find(key);
        // Expiry is decided on reading, so an old entry may stay in the map without effect. With a
        // memory of 60 s, a failure 59 s old counts and one exactly 60 s old does not.
        return found != failures.end() && now - found->second < bounds.memory;
    }

    bool is_suspect(const AnswerTarget& target, Clock::time_point now) const {
        return recent(failed_endpoints, endpoint_key(target), now) || recent(failed_addresses, target.address, now);
    }

    // Which waiting announcement goes first: a device not yet known, a known one, a suspect.
    int rank(const AnswerRequest& request, Clock::time_point now) const {
        // Checked before `known`, so a known device that failed lately ranks 2, behind known
        // devices without a recent failure.
        if (is_suspect(request.target, now))
            return 2;
        return request.known ? 1 : 0;
    }

    template <class Field>
    std::size_t count_running(Field matches) const {
        return static_cast<std::size_t>(std::count_if(running.begin(), running.end(), matches));
    }

    // The bound that keeps `request` from running now, `admitted` when none does; the
    // target under way and the address's share are checked first.
    Admission bound_for(const AnswerRequest& request, bool suspect) const {
        // The order of the checks decides whether `offer` may queue the request, since the first
        // bound met is the one returned. With two answers running to an address and all 32 slots
        // taken, the result is `address_busy`, which is refused outright, and not `all_busy`,
        // which may wait.
        const auto& target = request.target;
        if (count_running([&](const Running& r) { return r.target == target; }) > 0)
            return Admission::target_busy;
        if (count_running([&](const Running& r) { return r.target.address == target.address; }) >= bounds.per_address)
            return Admission::address_busy;
        if (!request.fingerprint.empty() &&
            count_running([&](const Running& r) { return r.fingerprint == request.fingerprint; }) >=
                bounds.per_fingerprint)
            return Admission::fingerprint_busy;
        if (suspect && count_running([](const Running& r) { return r.suspect; }) >= bounds.suspects)
            return Admission::suspects_busy;
        if (running.size() >= bounds.overall)
            return Admission::all_busy;
        return Admission::admitted;
    }

    std::uint64_t admit(const AnswerRequest& request, bool suspect) {
        const auto id = next_id++;
        running.push_back(Running{id, request.target, request.fingerprint, suspect});
        return id;
    }

    void drop_stale(Clock::time_point now) {
        std::erase_if(waiting, [&](const Waiting& w) { return now - w.since >= bounds.wait; });
    }

    // Keeps `request` in the waiting list when there is room for it (its address's share
    // not taken, and the list not full of announcements as good as it or better).
    bool keep_waiting(const AnswerRequest& request, std::any payload, Clock::time_point now) {
        const auto& target = request.target;
        const auto from_address = std::count_if(waiting.begin(), waiting.end(), [&](const Waiting& w) {
            return w.request.target.address == target.address;
        });
        // Tested before any eviction, so an address that already has its share of the list cannot
        // push out another address's entry.
        if (static_cast<std::size_t>(from_address) >= bounds.waiting_per_address)
            return false;
        if (waiting.size() >= bounds.waiting) {
            // The worst waiting: the lowest rank, the newest among those.
            const auto worst = std::max_element(waiting.begin(), waiting.end(), [&](const Waiting& a, const Waiting& b) {
                // The largest pair is the worst entry: among (1, 20), (2, 5) and (2, 9) it is (2,
                // 9), the newest suspect.
                return std::pair(rank(a.request, now), a.order) < std::pair(rank(b.request, now), b.order);
            });
            // An equal rank does not displace, so a stream of announcements of one rank cannot
            // keep replacing those that already wait.
            if (rank(worst->request, now) <= rank(request, now))
                return false;
            waiting.erase(worst);
        }
        waiting.push_back(Waiting{next_id++, request, std::move(payload), now});
        return true;
    }

    void remember(std::map<std::string, Clock::time_point>& failures, const std::string& key, Clock::time_point now) {
        failures[key] = now;
        if (failures.size() <= max_remembered_failures)
            return;
        // Expired entries go first; only if the map is still over its limit are the oldest live
        // ones removed. Each of the two maps has this limit to itself.
        std::erase_if(failures, [&](const auto& entry) { return now - entry.second >= bounds.memory; });
        while (failures.size() > max_remembered_failures)
            failures.erase(std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            }));
    }

    void give_back(std::uint64_t id, AnswerOutcome outcome) {
        {
            std::lock_guard lock(mutex);
            const auto it = std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.id == id; });
            if (it == running.end())
                return;
            const auto now = Clock::now();
            switch (outcome) {
            case AnswerOutcome::ended: break;
            case AnswerOutcome::answered: failed_endpoints.erase(endpoint_key(it->target)); break;
            case AnswerOutcome::failed:
                remember(failed_endpoints, endpoint_key(it->target), now);
                remember(failed_addresses, it->target.address, now);
                break;
            }
            // Comes after the outcome is recorded, because `it->target` is read there and erasing
            // invalidates `it`.
            running.erase(it);
        }
        // Notified once the lock is released, so a woken caller of `next` does not run into a
        // mutex still held here.
        freed.notify();
    }
};

}  // namespace detail

AnswerSlot::AnswerSlot(std::shared_ptr<detail::AnswerTable> table, std::uint64_t id)
    : table_(std::move(table)), id_(id) {}

AnswerSlot::AnswerSlot(AnswerSlot&& other) noexcept : table_(std::move(other.table_)), id_(other.id_) {
    other.table_.reset();
}

AnswerSlot& AnswerSlot::operator=(AnswerSlot&& other) noexcept {
    // Without this check, a self-move would give back the slot it is meant to keep.
    if (this != &other) {
        release();
        table_ = std::move(other.table_);
        id_ = other.id_;
        other.table_.reset();
    }
    return *this;
}

AnswerSlot::~AnswerSlot() {
    release();
}

void AnswerSlot::release(AnswerOutcome outcome) {
    if (!table_)
        return;
    // Takes the table's mutex, so a slot that holds something must not be released or destroyed by
    // a thread already holding it.
    table_->give_back(id_, outcome);
    table_.reset();
}

AnswerSlots::AnswerSlots(std::size_t per_address, std::size_t overall)
    : AnswerSlots(AnswerBounds{.per_address = per_address, .overall = overall}) {}

AnswerSlots::AnswerSlots(AnswerBounds bounds) : table_(std::make_shared<detail::AnswerTable>()) {
    table_->bounds = bounds;
}

AnswerSlots::Claim AnswerSlots::claim(const AnswerTarget& target) {
    // The empty fingerprint means the per-fingerprint bound never applies to a claim. The waiting
    // list is not consulted either.
    const AnswerRequest request{target, {}, false};
    std::lock_guard lock(table_->mutex);
    const bool suspect = table_->is_suspect(target, Clock::now());
    const auto admission = table_->bound_for(request, suspect);
    if (admission != Admission::admitted)
        return {admission, {}};
    return {Admission::admitted, AnswerSlot(table_, table_->admit(request, suspect))};
}

AnswerSlots::Offer AnswerSlots::offer(const AnswerRequest& request, std::any payload, Clock::time_point now) {
    std::lock_guard lock(table_->mutex);
    auto& table = *table_;
    table.drop_stale(now);
    const auto& target = request.target;
    // A repeat of a waiting target is refused and its payload discarded; the first announcement
    // keeps its payload, its place and its waiting time.
    if (std::any_of(table.waiting.begin(), table.waiting.end(),
                    [&](const detail::AnswerTable::Waiting& w) { return w.request.target == target; }))
        return {Admission::target_busy, {}, false};
    const bool suspect = table.is_suspect(target, now);
    const auto admission = table.bound_for(request, suspect);
    switch (admission) {
    case Admission::admitted: return {Admission::admitted, AnswerSlot(table_, table.admit(request, suspect)), false};
    case Admission::target_busy:
    case Admission::address_busy: return {admission, {}, false};
    case Admission::all_busy:
    case Admission::fingerprint_busy:
    case Admission::suspects_busy: break;
    }
    return {admission, {}, table.keep_waiting(request, std::move(payload), now)};
}

std::vector<AnswerSlots::Admitted> AnswerSlots::next(Clock::time_point now) {
    // Declared before the lock so that, if an exception unwinds, the mutex is unlocked before
    // these slots are destroyed; their release locks it again.
    std::vector<Admitted> admitted;
    std::lock_guard lock(table_->mutex);
    auto& table = *table_;
    table.drop_stale(now);
    std::vector<std::size_t> order(table.waiting.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorts indices and leaves the entries in place. A suspect of order 3, a known device of order
    // 7 and a new one of order 9 are tried as 9, 7, 3.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = table.waiting[a];
        const auto& y = table.waiting[b];
        return std::pair(table.rank(x.request, now), x.order) < std::pair(table.rank(y.request, now), y.order);
    });
    std::vector<bool> taken(table.waiting.size(), false);
    for (const auto i : order) {
        if (table.running.size() >= table.bounds.overall)
            break;
        auto& entry = table.waiting[i];
        const bool suspect = table.is_suspect(entry.request.target, now);
        // Skips only this entry, as a later one may have another fingerprint or not be a suspect.
        // Each admission adds to `running`, so the entries after it are checked against the
        // updated counts.
        if (table.bound_for(entry.request, suspect) != Admission::admitted)
            continue;
        admitted.push_back(Admitted{AnswerSlot(table_, table.admit(entry.request, suspect)), std::move(entry.payload)});
        taken[i] = true;
    }
    // Rebuilt after the loop because `order` and `taken` hold positions in `waiting`, which
    // erasing during the loop would shift.
    std::vector<detail::AnswerTable::Waiting> left;
    for (std::size_t i = 0; i < table.waiting.size(); ++i)
        if (!taken[i])
            left.push_back(std::move(table.waiting[i]));
    table.waiting = std::move(left);
    return admitted;
}

const runtime::Notify& AnswerSlots::freed() const {
    // The reference points into the shared table, so it is valid only while some copy or slot
    // keeps that table alive.
    return table_->freed;
}

bool AnswerSlots::suspect(const AnswerTarget& target, Clock::time_point now) const {
    std::lock_guard lock(table_->mutex);
    return table_->is_suspect(target, now);
}

std::size_t AnswerSlots::running() const {
    std::lock_guard lock(table_->mutex);
    return table_->running.size();
}

std::size_t AnswerSlots::waiting() const {
    std::lock_guard lock(table_->mutex);
    return table_->waiting.size();
}

const AnswerBounds& AnswerSlots::bounds() const {
    // Read without the lock: the bounds are written only in the constructor, before the table is
    // shared.
    return table_->bounds;
}

}  // namespace tidewren::discovery
