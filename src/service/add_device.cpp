/*
 * Resolves a requested host and port to a device recorded as proven and keeps the remembered list
 * in step with it. A front end's request runs as a background task: device_host normalises the
 * text, add_device registers and checks the fingerprint, the result is remembered, and the outbox
 * gets the answer. keep_remembered starts quiet tasks that go straight to add_device with the
 * stored host and the stored fingerprint pinned. The tasks share one ServiceState, which each
 * holds by shared_ptr while it runs.
 */
#include "service/add_device.hpp"

#include "core/discovery/mod.hpp"
#include "core/log/log.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "service/devices.hpp"
#include "service/remembered.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <net/if.h>

namespace tidewren::service {

namespace asio = boost::asio;
using namespace runtime;  // the race operator

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::service::add_device");
    return instance;
}

using AddResult = util::Result<control::event::Device>;
using HostResult = util::Result<std::string>;

// A host result holds a text in both places: say which.
HostResult host_of(std::string text) {
    return HostResult(boost::system::in_place_value, std::move(text));
}

// The client's error as this module reports it: its own code when it has one.
util::Error register_failure(const http::client::ClientError& error) {
    // An Other already carries an error of its own and passes through unchanged. The remaining
    // kinds keep only their text, which not_registered shows without a prefix.
    if (const auto* other = error.get<http::client::ClientError::Other>())
        return other->error;
    return util::Error(Errc::not_registered, error.text());
}

// Writes the remembered list; the error when that failed (already logged).
asio::awaitable<std::optional<util::Error>> save_remembered(const std::shared_ptr<ServiceState>& state) {
    auto save = [remembered = state->remembered] { return remembered->save(); };
    // The callers wait here for the write, so the answer they emit comes after the save has ended,
    // well or badly.
    auto saved = co_await state->file_pool->run(std::move(save));
    if (saved)
        co_return std::nullopt;
    logger()->warn("{}", saved.error().message());
    co_return saved.error();
}

// The parameters are values because the coroutine outlives the start_add_device call that made it.
// Each return path emits one DeviceAdded or DeviceAddFailed, quoting the host as requested rather
// than its normalised form.
asio::awaitable<void> add_and_report(std::shared_ptr<ServiceState> state, std::string requested, std::uint16_t port) {
    const auto fail = [&](const util::Error& error) {
        auto text = error.message();
        logger()->info("Could not add the device at {} port {}: {}", requested, port, text);
        state->outbox->emit(control::event::DeviceAddFailed{requested, port, std::move(text)});
    };
    if (port == 0) {
        fail(Errc::port_zero);
        co_return;
    }
    auto host = device_host(requested);
    if (!host) {
        fail(host.error());
        co_return;
    }
    // Nothing is pinned on this first contact. The fingerprint learned in the handshake is the one
    // remembered below and pinned in later tries.
    auto added = co_await add_device(state, *host, port, std::nullopt);
    if (!added) {
        fail(added.error());
        co_return;
    }
    // Saved before the answer, so that a front end that stops the helper on "device_added"
    // finds the device remembered at the next start.
    const RememberedDevice remembered{added->fingerprint, added->alias, *host, port};
    // A failed save does not undo the add: the front end gets an Error event first and then still
    // DeviceAdded.
    if (state->remembered->remember(remembered)) {
        if (auto error = co_await save_remembered(state))
            state->outbox->emit(
                control::event::Error{fmt::format("could not remember {}: {}", added->alias, error->message())});
    }
    state->outbox->emit(control::event::DeviceAdded{requested, port, std::move(*added)});
}

// An unknown fingerprint causes no write and is answered with remembered = false. After a failed
// save the answer still follows the Error event.
asio::awaitable<void> forget_and_report(std::shared_ptr<ServiceState> state, std::string fingerprint) {
    const bool remembered = state->remembered->forget(fingerprint);
    if (remembered) {
        if (auto error = co_await save_remembered(state))
            state->outbox->emit(
                control::event::Error{fmt::format("could not forget {}: {}", fingerprint, error->message())});
    }
    state->outbox->emit(control::event::DeviceForgotten{std::move(fingerprint), remembered});
}

// Emits no event. After a failure the device is still missing from the store, so the next round of
// keep_remembered tries it again.
asio::awaitable<void> add_quietly(std::shared_ptr<ServiceState> state, RememberedDevice device) {
    auto added = co_await add_device(state, device.host, device.port, device.fingerprint);
    if (!added) {
        logger()->info("Remembered device {} not reached at {} port {}: {}", device.alias, device.host, device.port,
                       added.error().message());
        co_return;
    }
    logger()->debug("Remembered device {} added at {} port {}", device.alias, device.host, device.port);
    // Only the alias can have changed, since the fingerprint was pinned. The result of the save is
    // dropped because save_remembered has logged a failure.
    if (state->remembered->rename(device.fingerprint, added->alias))
        co_await save_remembered(state);
}

}  // namespace

// For example, "[fe80::1%eth0]" loses its brackets, is split at the '%', and becomes "fe80::1%3"
// when eth0 has index 3.
util::Result<std::string> device_host(std::string_view host) {
    if (host.empty())
        return Errc::host_empty;
    // C functions such as if_nametoindex stop at the first NUL and would silently use a shortened
    // name.
    if (host.find('\0') != std::string_view::npos)
        return Errc::host_has_nul;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const auto percent = host.find('%');
    boost::system::error_code ec;
    // Without a '%', percent is npos and substr yields the whole text. Otherwise the zone is left
    // out here and resolved separately below.
    const auto address = asio::ip::make_address(std::string(host.substr(0, percent)), ec);
    if (ec) {
        // No host name holds a '%'.
        if (percent != std::string_view::npos)
            return util::Error(Errc::not_an_address, std::string(host));
        return host_of(std::string(host));
    }
    // Printing the parsed address makes spellings alike: "FE80:0:0:0:0:0:0:1" becomes "fe80::1".
    if (percent == std::string_view::npos)
        return host_of(address.to_string());
    if (!address.is_v6())
        return util::Error(Errc::ipv4_zone, std::string(host));
    const std::string zone(host.substr(percent + 1));
    if (zone.empty())
        return util::Error(Errc::empty_zone, std::string(host));
    unsigned index = 0;
    // Nine digits give at most 999999999, which fits a 32-bit unsigned, so stoul cannot throw.
    // Longer digit strings are looked up as names. Index 0 means no interface, whether it was
    // typed or came from a failed lookup.
    if (zone.find_first_not_of("0123456789") == std::string::npos && zone.size() <= 9)
        index = static_cast<unsigned>(std::stoul(zone));
    else
        index = ::if_nametoindex(zone.c_str());
    if (index == 0)
        return util::Error(Errc::no_interface, zone);
    return host_of(fmt::format("{}%{}", address.to_v6().to_string(), index));
}

// Nothing is written to the store until the answer has passed the fingerprint checks and the test
// for this device itself.
asio::awaitable<AddResult> add_device(std::shared_ptr<ServiceState> state, std::string host, std::uint16_t port,
                                      std::optional<std::string> expected) {
    auto client = http::client::PeerClient::create(state->executor, state->identity, std::move(expected));
    if (!client)
        co_return util::Error(Errc::client_setup_failed, client.error().message());
    const http::client::v2::CallTarget target{model::ProtocolType::https, std::move(host), port};
    // A copy, so that the move into the call leaves the shared registration intact for later
    // calls.
    auto own = state->registration;
    auto registered = co_await discovery::register_in_time(std::move(*client), target, std::move(own), add_timeout);
    if (!registered)
        co_return register_failure(registered.error());
    // The handshake proved the certificate's fingerprint; the answer must claim the same.
    if (!registered->fingerprint)
        co_return util::Error(http::client::Errc::tls_info_not_found);
    // A reference into registered, which therefore must not be moved from while proven is in use.
    const auto& proven = *registered->fingerprint;
    if (registered->info.fingerprint != proven)
        co_return util::Error(Errc::fingerprint_mismatch,
                              fmt::format("the device's certificate has {}, its register answer names {}", proven,
                                          registered->info.fingerprint));
    if (proven == state->identity.fingerprint)
        co_return util::Error(Errc::own_device);
    const auto record = discovery::device_record(registered->info, proven, target);
    state->store->upsert_device(record, std::chrono::system_clock::now(), discovery::Proof::proven);
    // Read back from the store so that the caller gets the device as device_list would show it.
    // The record stays stored even when it has no endpoint and this call fails.
    const auto entry = state->store->get_device(proven);
    auto device = entry ? device_of(*entry) : std::nullopt;
    if (!device)
        co_return util::Error(Errc::no_reachable_address);
    co_return AddResult(boost::system::in_place_value, std::move(*device));
}

// An absent port becomes 53318, while an explicit 0 is passed on and answered with port_zero.
void start_add_device(const std::shared_ptr<ServiceState>& state, std::string host,
                      std::optional<std::uint16_t> port) {
    state->tasks.spawn(state->executor, "add device",
                       add_and_report(state, std::move(host), port.value_or(default_device_port)));
}

void start_forget_device(const std::shared_ptr<ServiceState>& state, std::string fingerprint) {
    state->tasks.spawn(state->executor, "forget device", forget_and_report(state, std::move(fingerprint)));
}

// The first round starts without a wait. The default interval of 30 s is longer than the 10 s an
// add waits for its answer; an interval below that could start a second try for a device while the
// first is still running.
asio::awaitable<void> keep_remembered(std::shared_ptr<ServiceState> state, CancellationToken stop,
                                      std::chrono::milliseconds interval) {
    while (!stop.is_cancelled()) {
        // Each on its own, so that one out of reach does not hold up the others.
        for (auto& device : state->remembered->all())
            if (!state->store->get_device(device.fingerprint))
                state->tasks.spawn(state->executor, "add remembered device", add_quietly(state, std::move(device)));
        // Whichever ends first resumes the loop, so a stop does not have to wait out the interval.
        co_await (stop.cancelled() || sleep_for(interval));
    }
}

}  // namespace tidewren::service
