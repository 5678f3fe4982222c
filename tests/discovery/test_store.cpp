// The device store: peers by fingerprint, their endpoints and the order in which a peer's
// endpoints are tried, and what claims nobody proved may change once a peer proved its
// fingerprint.

#include "core/discovery/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tidewren::discovery {

// Readable failure messages (found by argument-dependent lookup, so outside the unnamed
// namespace).
void PrintTo(const Endpoint& e, std::ostream* os) {
    *os << e.address << ":" << e.port << "/" << model::to_text(e.protocol)
        << (e.proof == Proof::proven ? " proven" : "");
}
// Prints the time as a raw count of the clock's own ticks, whose unit depends on the platform's
// system_clock, so compare these numbers with each other and not with the argument of at().
void PrintTo(const Sighting& s, std::ostream* os) {
    *os << s.time.time_since_epoch().count() << "@";
    // Hands over to the Endpoint overload, which has to be declared above this function for the
    // call to find it.
    PrintTo(s.endpoint, os);
}

namespace {

using model::DeviceType;
using model::ProtocolType;
using Clock = std::chrono::system_clock;

// The n-th second of the test's own timeline.
Clock::time_point at(int n) {
    // A fixed base keeps the times independent of the real clock: at(0) is 1,700,000,000 seconds
    // after the epoch and at(3) three seconds later. Negative n would work as well and gives an
    // earlier time.
    return Clock::time_point(std::chrono::seconds(1'700'000'000 + n));
}

// Builds a complete record in which everything but the four arguments is fixed or derived from
// them. Two calls with equal arguments therefore give equal records, and a test that wants another
// alias or model changes the returned copy.
DeviceRecord peer(std::string fingerprint, std::string address, std::uint16_t port = 53317,
                  ProtocolType protocol = ProtocolType::https) {
    DeviceRecord r;
    // Has to run before the fingerprint is moved into the record two lines below; after the move
    // the parameter's text can no longer be relied on, and the alias would be built from it.
    r.alias = "Peer " + fingerprint;
    r.version = "2.1";
    r.fingerprint = std::move(fingerprint);
    r.address = std::move(address);
    r.port = port;
    r.protocol = protocol;
    r.device_model = "Phone";
    r.device_type = DeviceType::mobile;
    r.download = false;
    return r;
}

// Keeps the order of the entries, so comparing the result with a list checks the place of each
// peer as well as which peers are there.
std::vector<std::string> fingerprints(const std::vector<StoreEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.record.fingerprint);
    return out;
}

TEST(DeviceStore, EmptyStoreHasNoDevices) {
    DeviceStore store;
    EXPECT_TRUE(store.all_devices().empty());
    EXPECT_FALSE(store.get_device("AA").has_value());
}

// The fourth upsert carries the fingerprint of the first. AA keeps index 0 instead of moving
// behind CC, takes the new alias, and its history grows to two sightings.
TEST(DeviceStore, NewPeersAreAppendedAndKnownOnesUpdatedInPlace) {
    DeviceStore store;
    store.upsert_device(peer("AA", "10.0.0.2"), at(0));
    store.upsert_device(peer("BB", "10.0.0.3"), at(1));
    store.upsert_device(peer("CC", "10.0.0.4"), at(2));
    auto renamed = peer("AA", "10.0.0.2");
    renamed.alias = "Kitchen laptop";
    store.upsert_device(renamed, at(3));

    const auto all = store.all_devices();
    EXPECT_EQ((std::vector<std::string>{"AA", "BB", "CC"}), fingerprints(all));
    EXPECT_EQ("Kitchen laptop", all[0].record.alias);
    EXPECT_EQ(2u, all[0].sightings.size());
}

// Two identical upserts, one second apart, leave one entry with two sightings but a single
// endpoint: the history grows with each upsert, while endpoints are merged by address.
TEST(DeviceStore, AnUnchangedRecordStillCountsAsASighting) {
    DeviceStore store;
    store.upsert_device(peer("AA", "10.0.0.2"), at(0));
    store.upsert_device(peer("AA", "10.0.0.2"), at(1));

    ASSERT_EQ(1u, store.all_devices().size());
    const auto entry = store.get_device("AA");
    ASSERT_TRUE(entry.has_value());
    // The proof is left at its default, to match the upserts above, which pass none either.
    const Endpoint endpoint{"10.0.0.2", 53317, ProtocolType::https};
    EXPECT_EQ((std::deque<Sighting>{{at(0), endpoint}, {at(1), endpoint}}), entry->sightings);
    EXPECT_EQ((std::vector<Endpoint>{endpoint}), entry->endpoints);
}

// The store folds no case and matches no prefixes: "ab12" and "AB12" are two peers with their own
// addresses, and looking up "AB1" finds neither.
TEST(DeviceStore, FingerprintsCompareAsExactText) {
    DeviceStore store;
    store.upsert_device(peer("ab12", "10.0.0.2"), at(0));
    store.upsert_device(peer("AB12", "10.0.0.3"), at(1));

    EXPECT_EQ((std::vector<std::string>{"ab12", "AB12"}), fingerprints(store.all_devices()));
    ASSERT_TRUE(store.get_device("AB12").has_value());
    EXPECT_EQ("10.0.0.3", store.get_device("AB12")->record.address);
    EXPECT_FALSE(store.get_device("AB1").has_value());
}

TEST(DeviceStore, TheLatestRecordReplacesTheWholeDescription) {
    DeviceStore store;
    store.upsert_device(peer("AA", "10.0.0.2"), at(0));
    auto later = peer("AA", "10.0.0.9", 53320, ProtocolType::http);
    later.alias = "Renamed";
    later.version = "2.0";
    // Clearing the optional fields tells replacing from merging: a store that copied just the
    // fields present would keep "Phone" and mobile from the first record, and the comparison of
    // whole records below would fail.
    later.device_model.reset();
    later.device_type.reset();
    later.download = true;
    store.upsert_device(later, at(1));

    EXPECT_EQ(later, store.get_device("AA")->record);
}

TEST(DeviceStore, KeepsTheLatestHundredSightings) {
    DeviceStore store;
    for (int i = 0; i < 150; ++i)
        store.upsert_device(peer("AA", "10.0.0." + std::to_string(i % 7 + 1)), at(i));

    const auto entry = store.get_device("AA");
    ASSERT_TRUE(entry.has_value());
    // Stops the test on a wrong size, before the loop compares sighting by sighting.
    ASSERT_EQ(max_sightings, entry->sightings.size());
    for (std::size_t k = 0; k < entry->sightings.size(); ++k) {
        const int i = 50 + static_cast<int>(k);
        EXPECT_EQ((Sighting{at(i), {"10.0.0." + std::to_string(i % 7 + 1), 53317, ProtocolType::https}}),
                  entry->sightings[k])
            << "sighting " << k;
    }
}

TEST(DeviceStore, ConcurrentUpsertsAreAllRecorded) {
    constexpr int threads = 4;
    constexpr int rounds = 300;
    // Room for each peer the threads create: 4 * 300 = 1200 with a fingerprint of their own, plus
    // "shared". With a smaller capacity the store would forget peers, and the count below would no
    // longer show whether an upsert got lost.
    DeviceStore store(threads * rounds + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop changes t while earlier workers
        // may still be running. The store is captured by reference, which holds since the workers
        // are joined before it goes out of scope.
        workers.emplace_back([&store, t] {
            for (int i = 0; i < rounds; ++i) {
                store.upsert_device(peer("shared", "10.0.1." + std::to_string(t + 1)), at(i));
                store.upsert_device(peer(std::to_string(t) + "-" + std::to_string(i), "10.0.2.1"), at(i));
            }
        });
    }
    // Joining comes before the checks, so they see the effect of every upsert. It is needed for
    // the threads too: destroying a std::thread that is still joinable ends the process.
    for (auto& w : workers)
        w.join();

    EXPECT_EQ(static_cast<std::size_t>(threads * rounds + 1), store.all_devices().size());
    const auto shared = store.get_device("shared");
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(max_sightings, shared->sightings.size());
    EXPECT_EQ(static_cast<std::size_t>(threads), shared->endpoints.size());
}

// Recency follows the order of the upsert calls and not the time passed in. Judged by time, AA at
// second 5 would be older than BB at second 11 and would be the one to go when DD arrives.
TEST(DeviceStore, AFullStoreForgetsThePeerSeenLeastRecently) {
    DeviceStore store(3);
    store.upsert_device(peer("AA", "10.0.0.2"), at(10));
    store.upsert_device(peer("BB", "10.0.0.3"), at(11));
    store.upsert_device(peer("CC", "10.0.0.4"), at(12));
    // Seen again, with a clock that went back meanwhile: still the latest sighting, so BB
    // is now the one seen longest ago.
    store.upsert_device(peer("AA", "10.0.0.5"), at(5));
    store.upsert_device(peer("DD", "10.0.0.6"), at(13));

    EXPECT_EQ((std::vector<std::string>{"AA", "CC", "DD"}), fingerprints(store.all_devices()));
    EXPECT_FALSE(store.get_device("BB").has_value());
    const auto survivor = store.get_device("AA");
    ASSERT_TRUE(survivor.has_value());
    EXPECT_EQ(2u, survivor->sightings.size());
    EXPECT_EQ(2u, survivor->endpoints.size());

    // A forgotten peer that comes back is a new peer, appended with only its new sighting;
    // it pushes out CC, now the one seen longest ago.
    store.upsert_device(peer("BB", "10.0.0.7"), at(14));
    EXPECT_EQ((std::vector<std::string>{"AA", "DD", "BB"}), fingerprints(store.all_devices()));
    EXPECT_FALSE(store.get_device("CC").has_value());
    const auto returned = store.get_device("BB");
    ASSERT_TRUE(returned.has_value());
    EXPECT_EQ((std::deque<Sighting>{{at(14), {"10.0.0.7", 53317, ProtocolType::https}}}), returned->sightings);
}

// With 8 places, "home" is forgotten only once 7 other peers have been seen after it. It is seen
// again after every fifth newcomer, so at most 5 are ever more recent, and it survives all 3000.
TEST(DeviceStore, AFloodOfNewPeersLeavesTheLatestAndThoseStillSeen) {
    constexpr std::size_t capacity = 8;
    DeviceStore store(capacity);
    store.upsert_device(peer("home", "10.0.0.2"), at(0));
    for (int i = 0; i < 3000; ++i) {
        store.upsert_device(peer("flood-" + std::to_string(i), "10.0.9.9"), at(i));
        if (i % 5 == 0)
            store.upsert_device(peer("home", "10.0.0.2"), at(i));
    }

    // The peer still seen stays in its place; the rest are the latest newcomers, in order.
    std::vector<std::string> expected{"home"};
    // Seven places remain beside "home", so the list starts at 3000 - 8 + 1 = 2993 and ends at
    // 2999.
    for (int i = 3000 - static_cast<int>(capacity) + 1; i < 3000; ++i)
        expected.push_back("flood-" + std::to_string(i));
    EXPECT_EQ(expected, fingerprints(store.all_devices()));
    for (const auto& fingerprint : expected)
        EXPECT_TRUE(store.get_device(fingerprint).has_value()) << fingerprint;
    // The newcomer just before the first survivor, and so the last one to be pushed out.
    EXPECT_FALSE(store.get_device("flood-2992").has_value());
    // "home" was upserted once before the loop and 600 times in it, 601 in all, so its history is
    // cut to the cap.
    EXPECT_EQ(max_sightings, store.get_device("home")->sightings.size());
}

// The return value says whether the store took the sighting. The choice of whom to forget has two
// levels: peers never proven go first, and recency decides only within a level.
TEST(DeviceStore, AFullStoreForgetsAPeerNeverProvenBeforeAProvenOne) {
    DeviceStore store(3);
    EXPECT_TRUE(store.upsert_device(peer("AA", "10.0.0.2"), at(0), Proof::proven));
    EXPECT_TRUE(store.upsert_device(peer("BB", "10.0.0.3"), at(1)));
    EXPECT_TRUE(store.upsert_device(peer("CC", "10.0.0.4"), at(2)));
    // CC proves itself now: it leaves the peers that go first.
    EXPECT_TRUE(store.upsert_device(peer("CC", "10.0.0.4"), at(3), Proof::proven));

    // AA was seen longest ago, but BB never proved anything: BB goes.
    EXPECT_TRUE(store.upsert_device(peer("DD", "10.0.0.5"), at(4)));
    // CC keeps its place in the list: proving itself changes who is forgotten first, not the order
    // of all_devices.
    EXPECT_EQ((std::vector<std::string>{"AA", "CC", "DD"}), fingerprints(store.all_devices()));
    // Then DD, the only one never proven, although seen last.
    EXPECT_TRUE(store.upsert_device(peer("EE", "10.0.0.6"), at(5)));
    EXPECT_EQ((std::vector<std::string>{"AA", "CC", "EE"}), fingerprints(store.all_devices()));

    // With only proven peers kept, a claim nobody proved finds no room...
    EXPECT_TRUE(store.upsert_device(peer("EE", "10.0.0.6"), at(6), Proof::proven));
    // A refused newcomer costs no kept peer its place, as the unchanged list on the next line
    // shows.
    EXPECT_FALSE(store.upsert_device(peer("FF", "10.0.0.7"), at(7)));
    EXPECT_EQ((std::vector<std::string>{"AA", "CC", "EE"}), fingerprints(store.all_devices()));
    // ...and a claim about a kept peer refreshes nothing: a proven newcomer pushes out AA,
    // the proven peer whose proven sighting is the oldest.
    EXPECT_FALSE(store.upsert_device(peer("AA", "10.0.0.2"), at(8)));
    EXPECT_TRUE(store.upsert_device(peer("GG", "10.0.0.8"), at(9), Proof::proven));
    EXPECT_EQ((std::vector<std::string>{"CC", "EE", "GG"}), fingerprints(store.all_devices()));
}

// One sighting of peer "AA" in a proof case.
struct Claim {
    std::string address;
    std::uint16_t port;
    ProtocolType protocol;
    Proof proof;
    std::string alias;
};

struct ProofCase {
    // Becomes the last part of the googletest test name, so it has to be unique within the table
    // and use only letters, digits and underscores.
    const char* name;
    std::vector<Claim> claims;  // in time order
    // Runs parallel to claims, one answer for each, so a new claim needs a new entry here.
    std::vector<bool> recorded;  // what upsert_device said to each
    std::vector<Endpoint> offered;  // device_endpoints, best first
    std::string alias;
    // Equals the number of true values in recorded, because a refused claim leaves no sighting
    // behind.
    std::size_t sightings;
};

// googletest prints the parameter along with a failure; without this overload it would fall back
// to dumping the bytes of the struct.
void PrintTo(const ProofCase& c, std::ostream* os) {
    *os << c.name;
}

class ProvenPeers : public testing::TestWithParam<ProofCase> {};

TEST_P(ProvenPeers, KeepTheirRecordAndEndpointsFromClaimsNobodyProved) {
    const auto& c = GetParam();
    // The loop indexes recorded with the position of the claim, so a table row with lists of
    // different length has to stop here.
    ASSERT_EQ(c.claims.size(), c.recorded.size());
    DeviceStore store;
    for (std::size_t i = 0; i < c.claims.size(); ++i) {
        const auto& claim = c.claims[i];
        auto record = peer("AA", claim.address, claim.port, claim.protocol);
        // The alias tells whose record the store kept, since each claim uses the same fingerprint.
        record.alias = claim.alias;
        EXPECT_EQ(c.recorded[i], store.upsert_device(record, at(static_cast<int>(i)), claim.proof)) << "claim " << i;
    }

    const auto entry = store.get_device("AA");
    ASSERT_TRUE(entry.has_value());
    // Compares the whole list with its order, as device_endpoints gives it; what entry->endpoints
    // still holds besides is not checked here.
    EXPECT_EQ(c.offered, device_endpoints(*entry));
    EXPECT_EQ(c.alias, entry->record.alias);
    EXPECT_EQ(c.sightings, entry->sightings.size());
}

constexpr auto proven = Proof::proven;
constexpr auto unproven = Proof::unproven;

INSTANTIATE_TEST_SUITE_P(
    Store, ProvenPeers,
    testing::Values(
        ProofCase{"never_proven_claims_are_kept_as_ever",
                  {{"10.0.0.2", 53318, ProtocolType::https, unproven, "Beta"},
                   {"10.0.0.9", 8080, ProtocolType::http, unproven, "Mallory"}},
                  {true, true},
                  {{"10.0.0.9", 8080, ProtocolType::http}, {"10.0.0.2", 53318, ProtocolType::https}},
                  "Mallory",
                  2},
        ProofCase{"a_claim_from_elsewhere_after_the_proof_changes_nothing",
                  {{"10.0.0.2", 53318, ProtocolType::https, proven, "Beta"},
                   {"10.0.0.9", 8080, ProtocolType::http, unproven, "Mallory"}},
                  {true, false},
                  {{"10.0.0.2", 53318, ProtocolType::https, proven}},
                  "Beta",
                  1},
        ProofCase{"a_claim_at_the_proven_address_does_not_replace_its_endpoint",
                  {{"10.0.0.2", 53318, ProtocolType::https, proven, "Beta"},
                   {"10.0.0.2", 8080, ProtocolType::http, unproven, "Mallory"}},
                  {true, false},
                  {{"10.0.0.2", 53318, ProtocolType::https, proven}},
                  "Beta",
                  1},
        ProofCase{"a_claim_with_port_zero_after_the_proof_changes_nothing",
                  {{"10.0.0.2", 53318, ProtocolType::https, proven, "Beta"},
                   {"10.0.0.9", 0, ProtocolType::http, unproven, "Mallory"}},
                  {true, false},
                  {{"10.0.0.2", 53318, ProtocolType::https, proven}},
                  "Beta",
                  1},
        ProofCase{"an_ipv6_claim_does_not_outrank_a_proven_ipv4_endpoint",
                  {{"10.0.0.2", 53318, ProtocolType::https, proven, "Beta"},
                   {"fe80::9%3", 53318, ProtocolType::https, unproven, "Mallory"}},
                  {true, false},
                  {{"10.0.0.2", 53318, ProtocolType::https, proven}},
                  "Beta",
                  1},
        ProofCase{"a_proof_after_claims_leaves_them_unoffered",
                  {{"10.0.0.9", 8080, ProtocolType::http, unproven, "Mallory"},
                   {"fe80::9%3", 8080, ProtocolType::http, unproven, "Mallory"},
                   {"10.0.0.2", 53318, ProtocolType::https, proven, "Beta"}},
                  {true, true, true},
                  {{"10.0.0.2", 53318, ProtocolType::https, proven}},
                  "Beta",
                  3},
        ProofCase{"a_proof_at_a_claimed_address_replaces_the_claim",
                  {{"10.0.0.2", 8080, ProtocolType::http, unproven, "Mallory"},
                   {"10.0.0.2", 53318, ProtocolType::https, proven, "Beta"}},
                  {true, true},
                  {{"10.0.0.2", 53318, ProtocolType::https, proven}},
                  "Beta",
                  2},
        ProofCase{"proven_sightings_go_on_updating_the_peer",
                  {{"10.0.0.2", 53318, ProtocolType::https, proven, "Beta"},
                   {"10.0.0.3", 53318, ProtocolType::https, unproven, "Mallory"},
                   {"fe80::2%3", 53319, ProtocolType::https, proven, "Beta renamed"},
                   {"10.0.0.2", 53320, ProtocolType::https, proven, "Beta renamed"}},
                  {true, false, true, true},
                  {{"fe80::2%3", 53319, ProtocolType::https, proven}, {"10.0.0.2", 53320, ProtocolType::https, proven}},
                  "Beta renamed",
                  3}),
    [](const testing::TestParamInfo<ProofCase>& info) { return std::string(info.param.name); });

// A sighting without a proof field: these cases go through the default of upsert_device, so the
// order is tested among unproven endpoints only.
struct Seen {
    std::string address;
    std::uint16_t port;
    ProtocolType protocol;
};

struct EndpointCase {
    const char* name;
    std::vector<Seen> sightings;  // in time order
    // The full list, best first. An address appears once, with the port and protocol of its latest
    // sighting.
    std::vector<Endpoint> expected;
};

void PrintTo(const EndpointCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceEndpoints : public testing::TestWithParam<EndpointCase> {};

TEST_P(DeviceEndpoints, OrderAPeersEndpoints) {
    const auto& c = GetParam();
    DeviceStore store;
    // Gives each sighting a time one second after the one before, so the order of the table row is
    // also the order in time.
    int t = 0;
    for (const auto& s : c.sightings)
        store.upsert_device(peer("AA", s.address, s.port, s.protocol), at(t++));

    const auto entry = store.get_device("AA");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(c.expected, device_endpoints(*entry));
}

constexpr auto https = ProtocolType::https;
constexpr auto http = ProtocolType::http;

std::vector<Seen> repeated(const Seen& s, int times) {
    return std::vector<Seen>(static_cast<std::size_t>(times), s);
}

// Takes the first list by value so that it can be extended and returned, while the second is only
// read.
std::vector<Seen> concat(std::vector<Seen> a, const std::vector<Seen>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Store, DeviceEndpoints,
    testing::Values(
        EndpointCase{"one_sighting", {{"10.0.0.2", 53317, https}}, {{"10.0.0.2", 53317, https}}},
        EndpointCase{"same_address_new_port_keeps_one_endpoint",
                     {{"192.168.1.7", 53318, https}, {"192.168.1.7", 53327, https}},
                     {{"192.168.1.7", 53327, https}}},
        EndpointCase{"same_address_new_protocol_keeps_one_endpoint",
                     {{"192.168.1.7", 53317, https}, {"192.168.1.7", 53317, http}},
                     {{"192.168.1.7", 53317, http}}},
        EndpointCase{"latest_address_first",
                     {{"10.0.0.2", 53317, https}, {"10.0.0.3", 53317, https}},
                     {{"10.0.0.3", 53317, https}, {"10.0.0.2", 53317, https}}},
        EndpointCase{"a_repeat_makes_an_address_latest_again",
                     {{"10.0.0.2", 53317, https}, {"10.0.0.3", 53317, https}, {"10.0.0.2", 53317, https}},
                     {{"10.0.0.2", 53317, https}, {"10.0.0.3", 53317, https}}},
        EndpointCase{"ipv6_before_ipv4_seen_later",
                     {{"fe80::1%3", 53317, https}, {"10.0.0.2", 53317, https}},
                     {{"fe80::1%3", 53317, https}, {"10.0.0.2", 53317, https}}},
        EndpointCase{"ipv6_before_ipv4_seen_earlier",
                     {{"10.0.0.2", 53317, https}, {"fe80::1%3", 53317, https}},
                     {{"fe80::1%3", 53317, https}, {"10.0.0.2", 53317, https}}},
        EndpointCase{"global_ipv6_without_scope_counts_as_ipv6",
                     {{"2001:db8::7", 53317, https}, {"10.0.0.2", 53317, https}},
                     {{"2001:db8::7", 53317, https}, {"10.0.0.2", 53317, https}}},
        EndpointCase{"ipv4_mapped_ipv6_counts_as_ipv6",
                     {{"::ffff:10.0.0.9", 53317, https}, {"10.0.0.2", 53317, https}},
                     {{"::ffff:10.0.0.9", 53317, https}, {"10.0.0.2", 53317, https}}},
        EndpointCase{"among_ipv6_latest_first",
                     {{"fe80::1%3", 53317, https}, {"2001:db8::7", 53317, https}},
                     {{"2001:db8::7", 53317, https}, {"fe80::1%3", 53317, https}}},
        EndpointCase{"a_name_is_not_ipv6",
                     {{"10.0.0.2", 53317, https}, {"peer.local", 53317, https}},
                     {{"peer.local", 53317, https}, {"10.0.0.2", 53317, https}}},
        EndpointCase{"scope_on_an_ipv4_text_is_not_ipv6",
                     {{"10.0.0.2%3", 53317, https}, {"10.0.0.3", 53317, https}},
                     {{"10.0.0.3", 53317, https}, {"10.0.0.2%3", 53317, https}}},
        EndpointCase{"a_bracketed_ipv6_text_is_not_ipv6",
                     {{"[fe80::1]", 53317, https}, {"10.0.0.3", 53317, https}},
                     {{"10.0.0.3", 53317, https}, {"[fe80::1]", 53317, https}}},
        EndpointCase{"an_endpoint_whose_sightings_were_forgotten_comes_last",
                     concat(concat({{"10.0.0.2", 53317, https}}, {{"10.0.0.4", 53317, https}}),
                            repeated({"10.0.0.3", 53317, https}, 99)),
                     {{"10.0.0.3", 53317, https}, {"10.0.0.4", 53317, https}, {"10.0.0.2", 53317, https}}}),
    [](const testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewren::discovery
