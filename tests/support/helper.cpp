#include "support/helper.hpp"

#include "core/json/parser.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tidewren::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Event::type() const {
    return text("type");
}

// A present key gives a reference into this event's own value, so it must not outlive the Event;
// an absent key gives one shared static null.
const json::Value& Event::at(std::string_view key) const {
    static const json::Value null;
    const auto* found = value.find(key);
    return found ? *found : null;
}

std::string Event::text(std::string_view key) const {
    const auto& v = at(key);
    return v.is_string() ? v.as_string() : std::string();
}

std::uint64_t Event::number(std::string_view key) const {
    return at(key).to_uint64().value_or(0);
}

Helper::Helper(const std::string& binary, const TestHosts& hosts, std::size_t host, std::string alias,
               const fs::path& root, std::vector<std::string> launcher)
    : Helper(binary, hosts, host, std::move(alias), HelperDirs{root / "data", root / "downloads"}, std::move(launcher)) {}

Helper::Helper(const std::string& binary, const TestHosts& hosts, std::size_t host, std::string alias,
               HelperDirs dirs, std::vector<std::string> launcher)
    : alias_(std::move(alias)), downloads_(dirs.downloads) {
    hosts.run(host, [&] {
        std::vector<std::string> argv = {binary, "--control-port", std::to_string(helper_control_port)};
        if (launcher.empty()) {
            process_.emplace(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
        } else {
            argv.insert(argv.begin(), launcher.begin() + 1, launcher.end());
            process_.emplace(launcher[0], argv);
        }
        const auto ready = process_->stdout_line();
        ASSERT_EQ("tidewren-helper ready port=" + std::to_string(helper_control_port), ready.value_or("<none>"));
        client_ = std::make_unique<LineClient>(helper_control_port);
    });
    command(R"({"cmd":"start","alias":")" + alias_ + R"(","deviceModel":"Test","deviceType":"desktop","dataDir":")" +
            dirs.data.string() + R"(","downloadDir":")" + downloads_.string() + R"(")" +
            (dirs.start_fields.empty() ? "" : "," + dirs.start_fields) + "}");
    started_ = next("started");
}

Helper::~Helper() {
    if (client_)
        client_->close();
    if (process_)
        process_->wait(5s);
}

void Helper::command(const std::string& line) {
    client_->send(line + "\n");
}

std::optional<Event> Helper::next(const std::string& type, std::chrono::milliseconds patience) {
    // One deadline covers the whole search, so a stream of other events cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = client_->read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line)
            return std::nullopt;
        auto parsed = json::parse(*line);
        if (!parsed)
            return std::nullopt;
        Event event{*line, std::move(*parsed)};
        seen_.push_back(event);
        if (event.type() == type)
            return event;
    }
    return std::nullopt;
}

std::optional<int> Helper::exit_status(std::chrono::milliseconds patience) {
    return process_ ? process_->wait(patience) : std::nullopt;
}

std::optional<std::string> Helper::wait_for_peer(const std::string& alias) {
    // Fifty polls with 200 ms pauses make about ten seconds, plus the time the replies take.
    for (int attempt = 0; attempt < 50; ++attempt) {
        command(R"({"cmd":"list_devices"})");
        auto devices = next("devices", 5s);
        if (!devices)
            return std::nullopt;
        for (const auto& device : devices->at("devices").as_array()) {
            const auto* name = device.find("alias");
            if (name && name->as_string() == alias)
                return device.find("fingerprint")->as_string();
        }
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

std::string send_line(const std::string& fingerprint, const std::vector<fs::path>& paths) {
    std::string line = R"({"cmd":"send","fingerprint":")" + fingerprint + R"(","paths":[)";
    for (std::size_t i = 0; i < paths.size(); ++i)
        line += (i ? "," : "") + ("\"" + paths[i].string() + "\"");
    return line + "]}";
}

}  // namespace tidewren::test
