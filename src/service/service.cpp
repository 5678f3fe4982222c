/*
 * Starts the service from a start command and hands back an object that passes later commands on
 * to the operations of the service. Start-up runs in a fixed order: check the input, claim the
 * data directory, load identity and device lists, bind a port, start the server, then try
 * multicast discovery and spawn the background tasks. Everything after that works on one shared
 * ServiceState, which the commands, the event loop and the tasks hold together. Replies to
 * commands go out as events through the state's outbox, not as return values. Stopping tears the
 * parts down one by one through the stop handles collected at start-up.
 */
#include "service/service.hpp"

#include "core/discovery/mod.hpp"
#include "core/http/server/mod.hpp"
#include "core/log/log.hpp"
#include "core/multicast/socket.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/util/descriptors.hpp"
#include "core/util/error.hpp"
#include "core/util/listener.hpp"
#include "service/add_device.hpp"
#include "service/devices.hpp"
#include "service/errors.hpp"
#include "service/files.hpp"
#include "service/receive.hpp"
#include "service/send.hpp"
#include "service/share.hpp"
#include "service/state.hpp"
#include "service/stop_notice.hpp"
#include "service/trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace tidewren::service {

namespace asio = boost::asio;
namespace server = http::server;
using tcp = asio::ip::tcp;
using namespace runtime;  // the race operator

namespace {

// Built on the first call rather than at program start; the language makes that first
// initialization safe when several threads race for it.
const auto& logger() {
    static const auto instance = log::get("tidewren::service");
    return instance;
}

// Bounds each wait it is raced against in stop(), not the whole shutdown: with four such waits,
// they can add up to about four seconds.
constexpr std::chrono::seconds stop_bound{1};

// Environment variables that shorten the receiving session's idle limit and the upload
// stall limit, in whole seconds: for tests of the helper, which cannot wait minutes.
constexpr const char* session_idle_variable = "TIDEWREN_SESSION_IDLE_SECONDS";
constexpr const char* upload_stall_variable = "TIDEWREN_UPLOAD_STALL_SECONDS";

// The positive whole number of seconds `name` holds, else `fallback`.
std::chrono::milliseconds seconds_from_environment(const char* name, std::chrono::milliseconds fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return fallback;
    unsigned seconds = 0;
    const std::string_view text(value);
    // Parsing into an unsigned takes no sign, no leading space and no "0x", and reports a value
    // too large for the type as an error. "90" gives 90 seconds, returned as 90000 ms; "90s" stops
    // before the "s", so `end` is not the end of the text and the fallback applies, as it does for
    // "", "-5" and "0".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds == 0)
        return fallback;
    return std::chrono::seconds(seconds);
}

// The handle the control side holds on a started service. Commands are thin forwards to functions
// that take the state, either shared, so that background work can keep it alive, or by reference.
// The remaining members exist for stop() alone.
class RunningService final : public control::Service {
public:
    RunningService(std::shared_ptr<ServiceState> state, server::StopSender server_stop, server::ServerHandle server,
                   CancellationToken discovery_stop, std::optional<CancellationToken> discovery_finished,
                   CancellationToken remembered_stop)
        : state_(std::move(state)),
          server_stop_(std::move(server_stop)),
          server_(std::move(server)),
          discovery_stop_(std::move(discovery_stop)),
          discovery_finished_(std::move(discovery_finished)),
          remembered_stop_(std::move(remembered_stop)) {}

    void send(std::string fingerprint, std::vector<std::string> paths, std::optional<std::vector<std::string>> names,
              std::optional<std::string> text, std::optional<std::string> pin) override {
        // Only failures found before the transfer starts come back here; the transfer itself runs
        // on in the background and reports its own end.
        auto started = start_send(state_, fingerprint, paths, names, std::move(text), std::move(pin));
        // A refused start has emitted nothing yet, so its "send_end" is emitted here. Without it
        // the front end would wait for an end that never comes.
        if (!started)
            state_->outbox->emit(
                control::event::SendEnd{std::nullopt, control::event::SendStatus::error, started.error().message(), 0});
    }
    // The `service::` qualifier is needed: inside the class the plain name finds this member,
    // which hides the free function. The same holds for accept, decline and answer_share below.
    void cancel_send() override { service::cancel_send(*state_); }
    void accept(std::string session_id) override { service::accept(*state_, session_id); }
    void decline(std::string session_id) override { service::decline(*state_, session_id); }
    void list_devices() override { state_->outbox->emit(control::event::Devices{device_list(*state_)}); }
    // The local addresses are asked for on each call, while the port, the fingerprint and the
    // multicast error are read from the state as start-up left them.
    void status() override {
        state_->outbox->emit(
            control::event::Status{true, state_->alias, state_->port, local_addresses(), state_->multicast_error,
                                   state_->identity.fingerprint});
    }
    void add_device(std::string host, std::optional<std::uint16_t> port) override {
        start_add_device(state_, std::move(host), port);
    }
    void forget_device(std::string fingerprint) override { start_forget_device(state_, std::move(fingerprint)); }
    void list_remembered() override { state_->outbox->emit(control::event::Remembered{state_->remembered->all()}); }
    void trust_device(std::string fingerprint) override { start_trust_device(state_, std::move(fingerprint)); }
    void untrust_device(std::string fingerprint) override { start_untrust_device(state_, std::move(fingerprint)); }
    void list_trusted() override { state_->outbox->emit(control::event::Trusted{state_->trusted->all()}); }
    void share(std::vector<std::string> paths, std::optional<std::string> pin) override {
        start_share(state_, std::move(paths), std::move(pin));
    }
    void answer_share(std::string session_id, bool allow) override {
        service::answer_share(*state_, session_id, allow);
    }
    void unshare() override { end_share(state_); }

    // Shuts down in dependency order: senders and the web share first, while the server can still
    // serve them, then the server, then discovery, and the remaining tasks last. Each `||` races a
    // wait against a timer, so a part that does not finish in time delays the shutdown but cannot
    // block it.
    asio::awaitable<void> stop() override {
        // While the server still runs: the senders of sessions under way hear that they
        // are over, rather than only see their uploads break off.
        co_await tell_senders_of_stop(state_);
        co_await (stop_share(state_) || sleep_for(stop_bound));
        // Destroying the sender is the stop signal; no value is ever sent through it.
        server_stop_.reset();
        discovery_stop_.cancel();
        // Both tokens are cancelled before the wait for the server begins, so discovery and the
        // remembered-devices task wind down while the server does.
        remembered_stop_.cancel();
        co_await (server_.wait() || sleep_for(stop_bound));
        if (discovery_finished_)
            co_await (discovery_finished_->cancelled() || sleep_for(stop_bound));
        // What is left (a transfer, an offer waiting for its file) is cancelled.
        co_await (state_->tasks.stop() || sleep_for(stop_bound));
    }

private:
    std::shared_ptr<ServiceState> state_;
    // Optional so that stop() can destroy the sender ahead of this object.
    std::optional<server::StopSender> server_stop_;
    server::ServerHandle server_;
    CancellationToken discovery_stop_;
    // Empty when discovery was never started because multicast was unavailable; stop() then has
    // nothing to wait for.
    std::optional<CancellationToken> discovery_finished_;
    CancellationToken remembered_stop_;
};

// The listener of the first port of the range that binds, or the last port's error.
util::Result<tcp::acceptor> bind_server_port(const asio::any_io_executor& executor) {
    // Overwritten by each failed port, so the final message names the whole range but carries the
    // reason of the last port only.
    std::string last_error;
    for (auto port = first_server_port; port <= last_server_port; ++port) {
        // Listens on all IPv4 interfaces, not on one chosen address.
        auto listener = util::listen_on(executor, tcp::endpoint(asio::ip::address_v4::any(), port));
        if (listener)
            return std::move(*listener);
        last_error = listener.error().message();
    }
    return util::Error(Errc::no_free_port, fmt::format("{}-{}: {}", first_server_port, last_server_port, last_error));
}

}  // namespace

// `cmd` is a reference that is still read after several suspensions, so the caller must keep it
// alive until the coroutine completes. Failures return a StartFailure whose text mostly begins
// with the field at fault; the last step that can fail this way is binding the port.
asio::awaitable<control::StartResult> start_service(const control::StartCmd& cmd,
                                                     control::ServiceContext context) {
    // A path ends at its first NUL for the system: such a path would name another one.
    for (const auto& [key, text] : {std::pair{"dataDir", &cmd.data_dir}, {"downloadDir", &cmd.download_dir}})
        if (text->find('\0') != std::string::npos)
            co_return control::StartFailure{fmt::format("{}: contains a NUL character", key)};
    // An empty PIN would let in whoever gives an empty one, which nobody means.
    if (cmd.pin && cmd.pin->empty())
        co_return control::StartFailure{"pin: the PIN is empty"};
    const std::filesystem::path data_dir(cmd.data_dir);
    const std::filesystem::path download_dir(cmd.download_dir);
    const auto data_made = co_await files::make_directories(context.file_pool, data_dir);
    // This is an error code, true on failure, whereas the results further down are false on
    // failure.
    if (data_made)
        co_return control::StartFailure{fmt::format("dataDir: {}", data_made.message())};
    // One helper per data directory, for as long as it runs: a second one stops here,
    // before it touches anything the first one uses.
    auto data_lock = co_await files::lock_directory(context.file_pool, data_dir);
    if (!data_lock)
        co_return control::StartFailure{fmt::format("dataDir: {}", data_lock.error().message())};
    // Made only once the lock is held, so a second helper on the same data directory leaves the
    // download directory alone.
    const auto download_made = co_await files::make_directories(context.file_pool, download_dir);
    if (download_made)
        co_return control::StartFailure{fmt::format("downloadDir: {}", download_made.message())};
    auto download = co_await files::open_directory(context.file_pool, download_dir);
    if (!download)
        co_return control::StartFailure{fmt::format("downloadDir: {}", download.error().message())};
    // Leftovers of an earlier run; what another running helper stages there stays.
    co_await files::clear_inbox(context.file_pool, *download);

    // Every type other than "desktop" counts as mobile, including an unknown one.
    const bool desktop = cmd.device_type == "desktop";
    const auto device_type = desktop ? model::DeviceType::desktop : model::DeviceType::mobile;
    std::optional<std::string> device_model(cmd.device_model);
    // Captures copies, because the lambda runs on the file pool and not in this coroutine.
    auto load = [data_dir, alias = cmd.alias, device_model, desktop] {
        return identity::load_or_create_identity(data_dir, alias, device_model, desktop);
    };
    auto loaded = co_await context.file_pool.run(std::move(load));
    // Unlike the two lists below, the identity is required: the server needs its certificate and
    // key, and peers are told its fingerprint.
    if (!loaded)
        co_return control::StartFailure{loaded.error().message};

    auto remembered = std::make_shared<RememberedDevices>(data_dir / remembered_file_name);
    // Capturing the shared pointer keeps the list alive for as long as the load runs on the pool.
    auto load_remembered = [remembered] { return remembered->load(); };
    // An unreadable list is no reason not to start: the devices can be added again.
    auto loaded_remembered = co_await context.file_pool.run(std::move(load_remembered));
    if (!loaded_remembered)
        logger()->warn("Remembered devices not loaded: {}", loaded_remembered.error().message());

    auto trusted = std::make_shared<TrustedDevices>(data_dir / trusted_file_name);
    auto load_trusted = [trusted] { return trusted->load(); };
    // An unreadable list trusts nobody: every offer is asked about, none is let in unseen.
    auto loaded_trusted = co_await context.file_pool.run(std::move(load_trusted));
    if (!loaded_trusted)
        logger()->warn("Trusted devices not loaded: {}", loaded_trusted.error().message());

    auto state = std::make_shared<ServiceState>();
    state->remembered = std::move(remembered);
    state->trusted = std::move(trusted);
    state->executor = context.executor;
    // Kept as a pointer, here and in the receive context, so the pool must outlive the state and
    // the server.
    state->file_pool = &context.file_pool;
    state->outbox = context.outbox;
    state->alias = cmd.alias;
    state->inbox = std::make_shared<files::Inbox>(std::move(*download));
    state->keep_folders = cmd.keep_folders;
    // Moving the lock into the state ties it to the state's lifetime: it is held while anything
    // still shares the state, and released if start-up fails further down.
    state->data_lock = std::move(*data_lock);
    state->identity = std::move(*loaded);
    // The limit already in the state is the fallback, so an unset or malformed variable changes
    // nothing.
    state->upload_stall_limit = seconds_from_environment(upload_stall_variable, state->upload_stall_limit);
    state->receive_progress = cmd.receive_progress;

    // One channel shared by two sides: the server's receive context gets it below, and the event
    // loop spawned near the end gets the same one.
    auto events = std::make_shared<server::ServerEventChannel>(context.executor, server::server_event_capacity);
    auto listener = bind_server_port(context.executor);
    if (!listener)
        co_return control::StartFailure{listener.error().message()};
    // Read back from the listener, since any port of the range may have been the one that bound.
    // The registration, the status event and the start result all use this value.
    state->port = listener->local_endpoint().port();

    server::AppState app;
    app.device_info = std::make_shared<server::SharedDeviceInfo>(server::DeviceInfo{
        cmd.alias, std::string(model::protocol_version), state->identity.fingerprint, device_model, device_type});
    auto web_share = std::make_shared<server::WebShareConfig>();
    web_share->mode = server::WebShareUpload{};
    app.web_share = web_share;
    // Upload mode unless the front end shares files (share.hpp).
    state->share = std::make_shared<ShareSlot>();
    // Taken before `app` is moved into the server, after which it can no longer be read here.
    state->share->web_share = app.web_share;
    state->share->upload = web_share;
    app.receive = std::make_shared<server::ReceiveContext>();
    app.receive->events = events;
    app.receive->verify_checksums = true;
    // Peers and browsers give it to offer files: who may send is then who was told.
    app.receive->pin = cmd.pin;
    app.receive->file_pool = &context.file_pool;
    app.receive->session_idle_limit = seconds_from_environment(session_idle_variable, app.receive->session_idle_limit);
    // Descriptors are left for received files, the control connection and requests.
    app.limits.max_connections = server::max_connections_for(util::open_file_limit());
    // The receiving end goes to the server and the sending end to the running service; monostate
    // because the signal carries no data.
    auto [server_stop, server_stopped] = oneshot<std::monostate>();
    auto server = server::start_server(
        context.executor, std::move(*listener),
        server::TlsIdentity{state->identity.certificate_pem, state->identity.private_key_pem}, std::move(app),
        std::move(server_stopped), context.connection_loops);

    // Must be filled in before discovery starts, as the announcement is built from it, and after
    // the port is known.
    state->registration = model::RegisterDtoV2{cmd.alias,      std::string(model::protocol_version),
                                               device_model,   device_type,
                                               state->identity.fingerprint, state->port,
                                               model::ProtocolType::https, false};

    CancellationToken discovery_stop;
    std::optional<CancellationToken> discovery_finished;
    auto sockets = multicast::bind_multicast_sockets(
        context.executor, asio::ip::make_address_v4(multicast::ipv4_multicast_group),
        asio::ip::make_address_v6(multicast::ipv6_multicast_group), multicast::multicast_port, {});
    // Two outcomes count as unavailable: binding failed, or it succeeded without yielding a single
    // socket. Each leaves a message that later decides whether discovery starts.
    if (!sockets) {
        state->multicast_error = sockets.error().message();
    } else if (sockets->empty()) {
        state->multicast_error = multicast::no_multicast_interface_message(multicast::multicast_port);
    }
    // Missing multicast does not fail the start. The reason stays in the state, where the status
    // command reports it, and devices can still be added by host.
    if (state->multicast_error) {
        logger()->warn("Multicast discovery unavailable: {}", *state->multicast_error);
    } else {
        auto discovery = std::make_shared<discovery::DiscoveryContext>();
        discovery->announcement = std::make_shared<multicast::Announcement>(state->registration);
        discovery->identity = state->identity;
        discovery->store = state->store;
        // The token passed in is the one the running service later cancels, and the one returned
        // tells stop() that discovery has ended.
        discovery_finished =
            discovery::start_discovery(context.executor, std::move(*sockets), std::move(discovery), discovery_stop);
    }

    // Spawned into the state's task group, which stop() shuts down last, so the loop still runs
    // while senders are told and the server closes.
    state->tasks.spawn(context.executor, "event loop", event_loop(state, events));
    CancellationToken remembered_stop;
    state->tasks.spawn(context.executor, "remembered devices", keep_remembered(state, remembered_stop));
    logger()->info("Service started as {} on port {}", state->alias, state->port);
    control::StartedService started;
    started.alias = state->alias;
    started.port = state->port;
    started.service = std::make_unique<RunningService>(state, std::move(server_stop), std::move(server),
                                                       std::move(discovery_stop), std::move(discovery_finished),
                                                       std::move(remembered_stop));
    co_return started;
}

}  // namespace tidewren::service
