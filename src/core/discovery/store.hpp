#pragma once
// The peers this device has learned about, keyed by fingerprint: each peer's latest
// self-description, the endpoints it was seen at (one per address) and its latest
// sightings, from which the order of its endpoints is derived. The store holds a bounded
// number of peers: anyone on the network can register under a fresh fingerprint, so when
// a new peer would exceed the bound, the peer seen least recently is forgotten (one never
// proven before any proven one).
//
// A fingerprint is a claim anyone can make; a TLS handshake proves it (the peer's client
// certificate on our server, or its server certificate pinned by our client). Once a peer
// has a proven endpoint, claims nobody proved no longer touch it: its record and endpoints
// come from proven sightings only, and only its proven endpoints are offered. A peer never
// proven (one that speaks plain http) is updated by every sighting, whoever made it.
//
// Discovery, the service's registration handling, the device list and sending all share
// one store through a std::shared_ptr<DeviceStore>.

#include "core/model/wire.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tidewren::discovery {

/// The latest sightings a peer keeps; older ones are forgotten.
inline constexpr std::size_t max_sightings = 100;
/// The peers a store keeps by default: far more than one local network holds, few enough
/// that a full device list stays a small event.
inline constexpr std::size_t default_device_capacity = 256;

/// Whether a sighting came with proof that the peer holds the key of the fingerprint it
/// names: a TLS handshake with a certificate of that fingerprint.
enum class Proof {
    /// A claim: a register without a client certificate, an answer over plain http.
    unproven,
    /// The peer's certificate had the claimed fingerprint.
    proven,
};

/// What a sighting reports about a peer.
struct DeviceRecord {
    std::string alias;
    std::string version;
    /// The peer's certificate fingerprint, the store's key.
    std::string fingerprint;
    /// Where the peer was seen; a scoped IPv6 address ends in "%" and the scope number.
    std::string address;
    std::uint16_t port = 0;
    model::ProtocolType protocol = model::ProtocolType::https;
    std::optional<std::string> device_model;
    std::optional<model::DeviceType> device_type;
    bool download = false;

    bool operator==(const DeviceRecord&) const = default;
};

/// Where a peer can be reached.
struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
    model::ProtocolType protocol = model::ProtocolType::https;
    /// How the peer was seen there.
    Proof proof = Proof::unproven;

    bool operator==(const Endpoint&) const = default;
};

/// A peer seen at an endpoint at a wall-clock time.
struct Sighting {
    std::chrono::system_clock::time_point time;
    Endpoint endpoint;

    bool operator==(const Sighting&) const = default;
};

/// Everything the store knows about one peer.
struct StoreEntry {
    /// At most one endpoint per address, with the latest port and protocol seen there.
    std::vector<Endpoint> endpoints;
    /// The record of the latest sighting; once the peer is proven, of the latest proven one.
    DeviceRecord record;
    /// The latest sightings, oldest first, at most max_sightings.
    std::deque<Sighting> sightings;

    /// Some endpoint was proven: from then on only proven sightings change the entry.
    bool proven() const;
};

/// The peers in the order they were first recorded, at most `capacity` of them. Each
/// operation holds the store's lock for its own duration only and returns copies. Any
/// thread.
class DeviceStore {
public:
    /// A store of at most `capacity` peers (at least one).
    explicit DeviceStore(std::size_t capacity = default_device_capacity);
    DeviceStore(const DeviceStore&) = delete;
    DeviceStore& operator=(const DeviceStore&) = delete;

    /// Records a sighting of `record`'s peer at `now`: a new peer is appended, a known one
    /// (same fingerprint, exact text) is updated in place, even when nothing changed.
    /// Either way, once recorded, the peer is the most recently seen. A new peer that would exceed
    /// the capacity takes the place of the peer whose latest sighting was recorded
    /// longest ago (in the order of calls, whatever `now` says), an unproven peer before
    /// any proven one.
    ///
    /// An unproven sighting is ignored when it would overrule a proof: when the peer is
    /// proven, or when it is new and every peer kept is proven. Returns whether the
    /// sighting was recorded.
    bool upsert_device(const DeviceRecord& record, std::chrono::system_clock::time_point now,
                       Proof proof = Proof::unproven);

    /// The entry of the peer with this fingerprint, if any.
    std::optional<StoreEntry> get_device(std::string_view fingerprint) const;

    /// Every entry, in store order.
    std::vector<StoreEntry> all_devices() const;

private:
    using Entries = std::list<StoreEntry>;
    using Recency = std::list<Entries::iterator>;
    // Where a peer sits in both orders; `recency` points into the list of its kind.
    struct Position {
        Entries::iterator entry;
        Recency::iterator recency;
    };
    // Lets the index be searched with a std::string_view.
    struct FingerprintHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    mutable std::mutex mutex_;
    std::size_t capacity_;
    // In the order the peers were first recorded.
    Entries entries_;
    // The same peers, least recently seen first: those never proven, and the proven ones.
    Recency unproven_recency_;
    Recency proven_recency_;
    std::unordered_map<std::string, Position, FingerprintHash, std::equal_to<>> index_;
};

/// The entry's endpoints that may be used, best first: all of them for a peer never
/// proven, only the proven ones once it is. IPv6 before the rest, then those with a kept
/// sighting before those without, then the most recently seen first. Ties keep the order
/// of `entry.endpoints`.
std::vector<Endpoint> device_endpoints(const StoreEntry& entry);

}  // namespace tidewren::discovery
