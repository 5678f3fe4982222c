// tidewren-helper with a scripted service in place of the real one, so the process tests
// can drive the control channel end to end: each command answers with events that show
// it arrived, with its fields.

#include "core/log/log.hpp"
#include "helper/control.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tidewren::control {
namespace {

class ScriptedService final : public Service {
public:
    ScriptedService(std::shared_ptr<EventOutbox> outbox, std::string alias)
        : outbox_(std::move(outbox)), alias_(std::move(alias)) {}

    // One "send_progress" per path (its name as session id), then "send_end" with the
    // fingerprint as error text: a large send floods the outbox on purpose.
    void send(std::string fingerprint, std::vector<std::string> paths, std::optional<std::vector<std::string>>,
              std::optional<std::string>, std::optional<std::string>) override {
        const auto total = static_cast<std::uint32_t>(paths.size());
        std::uint32_t done = 0;
        for (auto& path : paths)
            outbox_->emit(event::SendProgress{std::move(path), done, total, done++, total});
        outbox_->emit(event::SendEnd{std::nullopt, event::SendStatus::sent, std::move(fingerprint), total});
    }
    void cancel_send() override {
        outbox_->emit(event::SendEnd{std::nullopt, event::SendStatus::cancelled, std::nullopt, 0});
    }
    void accept(std::string session_id) override {
        outbox_->emit(event::ReceiveEnd{std::move(session_id), event::EndReason::finished, 1, 0});
    }
    void decline(std::string session_id) override {
        outbox_->emit(event::ReceiveRequestClosed{std::move(session_id)});
    }
    void list_devices() override { outbox_->emit(event::Devices{}); }
    void status() override {
        outbox_->emit(event::Status{true, alias_, 53318, {}, std::string("scripted service"), "5C0A"});
    }
    // The host and port as they arrived (0 for none) in a "device_add_failed".
    void add_device(std::string host, std::optional<std::uint16_t> port) override {
        outbox_->emit(event::DeviceAddFailed{std::move(host), port.value_or(0), "scripted service"});
    }
    void forget_device(std::string fingerprint) override {
        outbox_->emit(event::DeviceForgotten{std::move(fingerprint), false});
    }
    void list_remembered() override { outbox_->emit(event::Remembered{}); }
    void trust_device(std::string fingerprint) override {
        outbox_->emit(event::DeviceTrustFailed{std::move(fingerprint), "scripted service"});
    }
    void untrust_device(std::string fingerprint) override {
        outbox_->emit(event::DeviceUntrusted{std::move(fingerprint), false});
    }
    void list_trusted() override { outbox_->emit(event::Trusted{}); }
    // The paths as file names and the PIN, as they arrived.
    void share(std::vector<std::string> paths, std::optional<std::string> pin) override {
        event::ShareStarted started{{}, std::move(pin), 53318};
        for (auto& path : paths)
            started.files.push_back({std::to_string(started.files.size()), std::move(path), 0, std::nullopt});
        outbox_->emit(std::move(started));
    }
    // The answer as a request of the session: its ip says allowed or denied.
    void answer_share(std::string session_id, bool allow) override {
        outbox_->emit(event::ShareRequest{std::move(session_id), allow ? "allowed" : "denied", std::nullopt});
    }
    void unshare() override { outbox_->emit(event::ShareEnded{}); }
    boost::asio::awaitable<void> stop() override { co_return; }

private:
    std::shared_ptr<EventOutbox> outbox_;
    std::string alias_;
};

// The alias "refuse" makes the start fail, with the data directory as the error text.
boost::asio::awaitable<StartResult> start_scripted(const StartCmd& cmd, ServiceContext context) {
    if (cmd.alias == "refuse")
        co_return StartFailure{"dataDir: " + cmd.data_dir};
    StartedService started;
    started.service = std::make_unique<ScriptedService>(context.outbox, cmd.alias);
    started.alias = cmd.alias;
    started.port = 53318;
    co_return started;
}

}  // namespace
}  // namespace tidewren::control

int main(int argc, char** argv) {
    tidewren::log::init_from_env();
    const std::vector<std::string_view> args(argv, argv + argc);
    return tidewren::helper::run_helper(args, tidewren::control::start_scripted);
}
