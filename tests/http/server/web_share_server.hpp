#pragma once
// A real server for the web share tests, listening on loopback inside the test's own
// network namespace, with scripted services on both channels: the receiving side (the
// upload page's requests) and, in Download mode, the web share channel.

#include "core/http/server/mod.hpp"
#include "core/runtime/strand.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/scripted_services.hpp"
#include "support/certificates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewren::http::server {

class WebShareServer {
public:
    static constexpr std::uint16_t port = 53317;
    /// Capacity of the web share channel the tests build.
    static constexpr std::size_t request_capacity = 16;

    runtime::Runtime runtime;
    test::TestCertificate certificate = test::make_valid_certificate();
    std::filesystem::path dir = test::make_temp_dir("tw-web");
    scripted::WebShareService web_service;
    scripted::ReceiveService receive_service;
    /// The receiving state; its PIN may be set before start().
    std::shared_ptr<ReceiveContext> receive = std::make_shared<ReceiveContext>();

    WebShareServer() {
        receive_service.dir = dir / "received";
        std::filesystem::create_directories(receive_service.dir);
        receive->events = std::make_shared<ServerEventChannel>(runtime.executor(), server_event_capacity);
        receive->file_pool = &runtime.file_pool();
        boost::asio::co_spawn(tidewren::runtime::task_strand(runtime.executor()), receive_service.run(receive->events), boost::asio::detached);
    }
    ~WebShareServer() {
        stop();
        // Ends the scripted services' tasks before the services go.
        receive->events->close();
        for (const auto& requests : web_channels_)
            requests->close();
        std::filesystem::remove_all(dir);
    }
    WebShareServer(const WebShareServer&) = delete;
    WebShareServer& operator=(const WebShareServer&) = delete;

    /// An offer whose requests reach web_service; add files, and a PIN, before start().
    std::shared_ptr<DownloadOffer> make_offer() {
        auto offer = std::make_shared<DownloadOffer>();
        offer->requests = std::make_shared<WebShareChannel>(runtime.executor(), request_capacity);
        offer->file_pool = &runtime.file_pool();
        web_channels_.push_back(offer->requests);
        boost::asio::co_spawn(tidewren::runtime::task_strand(runtime.executor()), web_service.run(offer->requests), boost::asio::detached);
        return offer;
    }

    /// Starts serving `config` on `address` (TLS with a self-signed certificate, or plain
    /// HTTP); a test that runs it inside a test host calls it there.
    void start(std::shared_ptr<const WebShareConfig> config, bool with_tls = true,
               const std::string& address = "127.0.0.1") {
        tls_ = with_tls;
        AppState state;
        state.device_info = std::make_shared<SharedDeviceInfo>(
            DeviceInfo{"Desk", "2.2", certificate.fingerprint, "Linux", model::DeviceType::desktop});
        state.web_share = std::move(config);
        state.receive = receive;
        boost::asio::ip::tcp::acceptor ipv4(runtime.executor());
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
        ipv4.open(endpoint.protocol());
        ipv4.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        ipv4.bind(endpoint);
        ipv4.listen();
        std::optional<TlsIdentity> identity;
        if (with_tls)
            identity = TlsIdentity{certificate.certificate_pem, certificate.private_key_pem};
        auto [tx, rx] = runtime::oneshot<std::monostate>();
        stop_ = std::move(tx);
        handle_ = start_server(runtime.executor(), std::move(ipv4), std::move(identity), std::move(state), std::move(rx));
    }

    /// Stops the server and waits (a little) for its task to end.
    void stop() {
        if (!stop_)
            return;
        stop_.reset();
        auto ended = std::make_shared<std::promise<void>>();
        auto ended_future = ended->get_future();
        boost::asio::co_spawn(tidewren::runtime::task_strand(runtime.executor()), wait_for_end(handle_, ended), boost::asio::detached);
        ended_future.wait_for(std::chrono::seconds(5));
    }

    /// The URL of `path_and_query` on `host` ("[::1]" and the like for IPv6).
    std::string url(const std::string& path_and_query, const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port) + path_and_query;
    }

private:
    // Parameters, not captures: they live in the task's frame however long it waits.
    static boost::asio::awaitable<void> wait_for_end(ServerHandle handle, std::shared_ptr<std::promise<void>> ended) {
        co_await handle.wait();
        ended->set_value();
    }

    bool tls_ = true;
    std::optional<StopSender> stop_;
    ServerHandle handle_;
    std::vector<std::shared_ptr<WebShareChannel>> web_channels_;
};

/// A configuration in `mode` with the built-in texts and pages.
inline std::shared_ptr<WebShareConfig> web_share_config(WebShareMode mode) {
    auto config = std::make_shared<WebShareConfig>();
    config->mode = std::move(mode);
    return config;
}

}  // namespace tidewren::http::server
