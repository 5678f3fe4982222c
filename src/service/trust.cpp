/*
 * Carries out the trust and untrust commands as tasks of the service's task group. Both change the
 * trusted list in memory first and then save it through the file pool, reporting the outcome as
 * events in the outbox. They treat a failed save differently: trusting is rolled back, while
 * untrusting stands.
 */
#include "service/trust.hpp"

#include "core/log/log.hpp"

#include <fmt/format.h>

namespace tidewren::service {

namespace asio = boost::asio;

namespace {

const auto& logger() {
    static const auto instance = log::get("tidewren::service");
    return instance;
}

// The write runs on the file pool, so the executor isn't blocked by the disk; the caller resumes
// with the result.
asio::awaitable<util::Result<void>> save_trusted(std::shared_ptr<ServiceState> state) {
    auto trusted = state->trusted;
    auto save = [trusted] { return trusted->save(); };
    auto saved = co_await state->file_pool->run(std::move(save));
    co_return saved;
}

asio::awaitable<void> trust_and_report(std::shared_ptr<ServiceState> state, std::string fingerprint) {
    // A fingerprint is anybody's to claim; only one a certificate proved names a device.
    const auto device = state->store->get_device(fingerprint);
    if (!device || !device->proven()) {
        // A device the store doesn't hold gives trust_unknown_device; one it holds without proof
        // gives trust_unproven.
        const util::Error error(device ? Errc::trust_unproven : Errc::trust_unknown_device);
        state->outbox->emit(control::event::DeviceTrustFailed{fingerprint, error.message()});
        co_return;
    }
    // Taken before the list changes, since the rollback below needs the entry this fingerprint
    // had, if any.
    const auto before = state->trusted->all();
    const TrustedDevice trusted{fingerprint, device->record.alias};
    // When trust() returns false the save is skipped, and the device is still reported as trusted.
    if (state->trusted->trust(trusted)) {
        const auto saved = co_await save_trusted(state);
        if (!saved) {
            // Trusted only as long as this process runs would be a promise the next start breaks.
            state->trusted->untrust(fingerprint);
            // Puts back an earlier entry of the same device: if it was listed as "Old" and is now
            // "New", a failed save leaves "Old" rather than nothing.
            for (const auto& kept : before)
                if (kept.fingerprint == fingerprint)
                    state->trusted->trust(kept);
            logger()->warn("Could not trust {}: {}", fingerprint, saved.error().message());
            state->outbox->emit(control::event::DeviceTrustFailed{fingerprint, saved.error().message()});
            co_return;
        }
    }
    logger()->info("Trusting {} ({})", trusted.alias, fingerprint);
    state->outbox->emit(control::event::DeviceTrusted{fingerprint, trusted.alias});
}

asio::awaitable<void> untrust_and_report(std::shared_ptr<ServiceState> state, std::string fingerprint) {
    // False skips the save, and the event below then carries false.
    const bool trusted = state->trusted->untrust(fingerprint);
    if (trusted) {
        // Not trusted from now on, whatever the disk says; the next start may read it again.
        const auto saved = co_await save_trusted(state);
        if (!saved)
            state->outbox->emit(
                control::event::Error{fmt::format("could not untrust {}: {}", fingerprint, saved.error().message())});
    }
    // Sent after a failed save too, following the Error event; the fingerprint is moved only here
    // because the error text needs it.
    state->outbox->emit(control::event::DeviceUntrusted{std::move(fingerprint), trusted});
}

}  // namespace

// The task gets its own state pointer and fingerprint, as it runs on after this call returns.
void start_trust_device(const std::shared_ptr<ServiceState>& state, std::string fingerprint) {
    state->tasks.spawn(state->executor, "trust device", trust_and_report(state, std::move(fingerprint)));
}

void start_untrust_device(const std::shared_ptr<ServiceState>& state, std::string fingerprint) {
    state->tasks.spawn(state->executor, "untrust device", untrust_and_report(state, std::move(fingerprint)));
}

}  // namespace tidewren::service
