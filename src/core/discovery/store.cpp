/*
 * Keeps a bounded set of peers and decides which sighting may change or replace which. Each peer
 * has a node in entries_, a node in exactly one of the two recency lists, and an index_ position
 * pointing at both; these must be added and removed together under the mutex. List iterators stay
 * valid while other nodes come and go, which is what lets the index hold them. device_endpoints
 * works on a copied entry and needs no lock.
 */
#include "core/discovery/store.hpp"

#include <algorithm>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tidewren::discovery {

namespace {

// The address text without its scope reads as a complete IPv6 address.
bool is_ipv6(std::string_view address) {
    // inet_pton does not take a scope suffix and needs a terminated string, hence the cut copy.
    // Without a "%" the whole text is kept.
    const std::string bare(address.substr(0, address.find('%')));
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, bare.c_str(), &parsed) == 1;
}

}  // namespace

bool StoreEntry::proven() const {
    return std::any_of(endpoints.begin(), endpoints.end(),
                       [](const Endpoint& e) { return e.proof == Proof::proven; });
}

// At least one, because with zero the first insert would look for a victim in empty lists.
DeviceStore::DeviceStore(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool DeviceStore::upsert_device(const DeviceRecord& record, std::chrono::system_clock::time_point now, Proof proof) {
    Endpoint endpoint{record.address, record.port, record.protocol, proof};
    const bool proven = proof == Proof::proven;
    std::lock_guard lock(mutex_);
    const auto found = index_.find(record.fingerprint);
    if (found == index_.end()) {
        // With room for two, a proven A and an unproven B, a new C replaces B even if A was seen
        // longer ago. If both are proven, an unproven C is refused.
        if (index_.size() >= capacity_) {
            // The peer seen longest ago goes, a peer never proven before any proven one: a
            // claim nobody proved never pushes out a peer that proved its fingerprint.
            const bool all_proven = unproven_recency_.empty();
            if (all_proven && !proven)
                return false;
            auto& victims = all_proven ? proven_recency_ : unproven_recency_;
            const auto oldest = victims.front();
            // The index goes first, since its key is read from the entry that the next line
            // destroys.
            index_.erase(oldest->record.fingerprint);
            entries_.erase(oldest);
            victims.pop_front();
        }
        StoreEntry created;
        created.endpoints.push_back(endpoint);
        created.sightings.push_back(Sighting{now, std::move(endpoint)});
        created.record = record;
        const auto entry = entries_.insert(entries_.end(), std::move(created));
        auto& recency = proven ? proven_recency_ : unproven_recency_;
        index_.emplace(record.fingerprint, Position{entry, recency.insert(recency.end(), entry)});
        return true;
    }
    auto& [entry, recency] = found->second;
    // Read before the endpoints change, because it tells which recency list holds the peer now.
    const bool was_proven = entry->proven();
    if (was_proven && !proven)
        return false;
    auto& from = was_proven ? proven_recency_ : unproven_recency_;
    auto& to = proven ? proven_recency_ : unproven_recency_;
    // Splicing moves the node itself, so the iterator kept in the index stays valid. A peer can
    // move from unproven to proven but never back, as that case has returned above.
    to.splice(to.end(), from, recency);
    // One endpoint per address: the latest port and protocol seen there replace any other.
    std::erase_if(entry->endpoints, [&](const Endpoint& e) { return e.address == endpoint.address; });
    entry->endpoints.push_back(endpoint);
    entry->sightings.push_back(Sighting{now, std::move(endpoint)});
    while (entry->sightings.size() > max_sightings)
        entry->sightings.pop_front();
    // The fingerprint is the one looked up, so the entry still matches its index key.
    entry->record = record;
    return true;
}

std::optional<StoreEntry> DeviceStore::get_device(std::string_view fingerprint) const {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(fingerprint);
    if (found == index_.end())
        return std::nullopt;
    // The copy is made before the lock is released.
    return *found->second.entry;
}

std::vector<StoreEntry> DeviceStore::all_devices() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::vector<Endpoint> device_endpoints(const StoreEntry& entry) {
    struct Ranked {
        Endpoint endpoint;
        bool ipv6;
        std::optional<std::size_t> recency;  // position of its latest kept sighting
    };
    const bool proven = entry.proven();
    std::vector<Ranked> ranked;
    ranked.reserve(entry.endpoints.size());
    for (const auto& endpoint : entry.endpoints) {
        if (proven && endpoint.proof != Proof::proven)
            continue;
        std::optional<std::size_t> recency;
        for (std::size_t i = entry.sightings.size(); i-- > 0;) {
            // The whole endpoint must match, so a sighting at the same address with an older port
            // does not count. Searching from the back finds the latest: for sightings A, B, A, A
            // gets 2 and B gets 1.
            if (entry.sightings[i].endpoint == endpoint) {
                recency = i;
                break;
            }
        }
        ranked.push_back(Ranked{endpoint, is_ipv6(endpoint.address), recency});
    }

    // An IPv6 endpoint with no kept sighting still goes before an IPv4 one just seen. Two
    // endpoints without sightings compare as equal, and the stable sort leaves them in entry
    // order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.ipv6 != b.ipv6)
            return a.ipv6;
        if (a.recency.has_value() != b.recency.has_value())
            return a.recency.has_value();
        return a.recency.has_value() && *a.recency > *b.recency;
    });

    std::vector<Endpoint> ordered;
    ordered.reserve(ranked.size());
    for (auto& r : ranked)
        ordered.push_back(std::move(r.endpoint));
    return ordered;
}

}  // namespace tidewren::discovery
