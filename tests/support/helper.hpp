#pragma once
// A real helper on a test host, driven over its control connection as a front end drives
// it: started with its own data and download directories, then commands and events.

#include "core/json/value.hpp"
#include "support/process.hpp"
#include "support/test_hosts.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::test {

/// The control port every test helper listens on (each in a host of its own).
inline constexpr std::uint16_t helper_control_port = 41100;

/// One control event as the helper wrote it: its text and its JSON, read key by key so
/// that a test sees the wire form itself.
struct Event {
    std::string line;
    json::Value value;

    std::string type() const;
    /// The string at `key`, or "" when it is absent or not a string.
    std::string text(std::string_view key) const;
    /// The unsigned number at `key`, or 0.
    std::uint64_t number(std::string_view key) const;
    /// The value at `key`, or null.
    const json::Value& at(std::string_view key) const;
};

/// The data and download directories a helper is started with.
struct HelperDirs {
    std::filesystem::path data;
    std::filesystem::path downloads;
    /// More members of its start command, as JSON text: `"receiveProgress":true`.
    std::string start_fields{};
};

/// The helper `binary` on `host`, started as `alias` with its data and download
/// directories under `root` (or the ones given); through `launcher` (a command that runs
/// the command after it) when one is given.
class Helper {
public:
    Helper(const std::string& binary, const TestHosts& hosts, std::size_t host, std::string alias,
           const std::filesystem::path& root, std::vector<std::string> launcher = {});
    Helper(const std::string& binary, const TestHosts& hosts, std::size_t host, std::string alias, HelperDirs dirs,
           std::vector<std::string> launcher = {});
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    /// The "started" event, when the helper sent one.
    const std::optional<Event>& started() const { return started_; }
    const std::filesystem::path& downloads() const { return downloads_; }

    /// Sends one command line.
    void command(const std::string& line);

    /// The next event of `type`; events of other types are kept in seen().
    std::optional<Event> next(const std::string& type, std::chrono::milliseconds patience = std::chrono::seconds(60));
    /// Every event read so far.
    const std::vector<Event>& seen() const { return seen_; }

    /// The helper's exit status once it ends by itself; nothing when it runs on past
    /// `patience` (it is killed then).
    std::optional<int> exit_status(std::chrono::milliseconds patience = std::chrono::seconds(10));

    /// The fingerprint of the peer called `alias` once this helper lists it.
    std::optional<std::string> wait_for_peer(const std::string& alias);

private:
    std::string alias_;
    std::filesystem::path downloads_;
    std::optional<Process> process_;
    std::unique_ptr<LineClient> client_;
    std::optional<Event> started_;
    std::vector<Event> seen_;
};

/// The "send" command for `paths` to the peer with `fingerprint`.
std::string send_line(const std::string& fingerprint, const std::vector<std::filesystem::path>& paths);

}  // namespace tidewren::test
