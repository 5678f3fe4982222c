// Datagrams heard on the multicast sockets, taken the way discovery takes them: each is
// cut to the receive buffer and read as a MulticastMessageV2 (the receive loop); a message
// from another device claims an answer slot for its sender (the discovery loop) and, as
// the answer records it, lands in a small device store.
//
// The input is a run of datagrams separated by 0xFF (never part of UTF-8 text, so no
// message loses anything by it); each datagram's first byte picks the sender's address.
//
// Properties: the store never holds more peers than its capacity, at most one endpoint
// per address, and finds every peer it lists; the slots never admit more answers than
// their bounds.

#include "check.hpp"

#include "core/discovery/answer_slots.hpp"
#include "core/discovery/store.hpp"
#include "core/json/record.hpp"
#include "core/model/wire.hpp"
#include "core/multicast/mod.hpp"
#include "core/util/interface.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace discovery = tidewren::discovery;
namespace model = tidewren::model;

namespace {

constexpr std::string_view own_fingerprint = "OWN";
constexpr std::size_t store_capacity = 4;
constexpr std::size_t per_address = 2;
constexpr std::size_t overall = 3;

asio::ip::address sender(unsigned char pick) {
    static const std::array<asio::ip::address, 4> senders = [] {
        auto scoped = asio::ip::make_address_v6("fe80::1");
        scoped.scope_id(3);
        return std::array<asio::ip::address, 4>{asio::ip::make_address("192.168.1.7"),
                                                 asio::ip::make_address("10.0.0.2"), asio::ip::address(scoped),
                                                 asio::ip::make_address("2001:db8::5")};
    }();
    return senders[pick % senders.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    discovery::DeviceStore store(store_capacity);
    discovery::AnswerSlots slots(per_address, overall);
    std::vector<discovery::AnswerSlot> held;
    std::set<std::string> recorded;

    std::size_t start = 0;
    while (start < input.size()) {
        auto end = input.find('\xFF', start);
        if (end == std::string_view::npos)
            end = input.size();
        auto datagram = input.substr(start, end - start);
        start = end + 1;
        if (datagram.empty())
            continue;
        const auto source = sender(static_cast<unsigned char>(datagram[0]));
        datagram = datagram.substr(1, tidewren::multicast::receive_buffer_size);

        auto message = tidewren::json::read_text<model::MulticastMessageV2>(datagram);
        if (!message || message->fingerprint == own_fingerprint)
            continue;

        const discovery::AnswerTarget target{tidewren::util::scoped_address_text(source), message->port,
                                             message->protocol};
        auto claim = slots.claim(target);
        FUZZ_CHECK(static_cast<bool>(claim.slot) == (claim.admission == discovery::Admission::admitted));
        FUZZ_CHECK(slots.running() <= overall);
        if (!claim.slot)
            continue;
        // Every other answer ends before the next datagram, the rest stay under way.
        if (message->alias.size() % 2 == 0)
            held.push_back(std::move(claim.slot));
        else
            claim.slot.release();

        discovery::DeviceRecord record;
        record.alias = message->alias;
        record.version = message->version;
        record.device_model = message->device_model;
        record.device_type = message->device_type;
        record.download = message->download;
        record.fingerprint = message->fingerprint;
        record.address = target.address;
        record.port = message->port;
        record.protocol = message->protocol;
        store.upsert_device(record, std::chrono::system_clock::time_point(std::chrono::seconds(start)));
        recorded.insert(record.fingerprint);

        const auto entry = store.get_device(record.fingerprint);
        FUZZ_CHECK(entry.has_value());
        FUZZ_CHECK(entry->record == record);
    }

    const auto all = store.all_devices();
    FUZZ_CHECK(all.size() <= store_capacity);
    FUZZ_CHECK(all.size() <= recorded.size());
    for (const auto& entry : all) {
        FUZZ_CHECK(store.get_device(entry.record.fingerprint).has_value());
        std::set<std::string> addresses;
        for (const auto& endpoint : entry.endpoints)
            FUZZ_CHECK(addresses.insert(endpoint.address).second);
        FUZZ_CHECK(discovery::device_endpoints(entry).size() == entry.endpoints.size());
        FUZZ_CHECK(entry.sightings.size() <= discovery::max_sightings);
    }
    return 0;
}
