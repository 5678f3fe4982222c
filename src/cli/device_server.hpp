#pragma once
// The device's other commands, served by the command that owns its helper: each connects
// to the device's socket, is greeted with the helper's "started" event, writes commands
// and reads the events meant for it, as if it had a helper of its own. One identity, one
// port and one device list for every command of the device.
//
// Who gets what: the answers to status, devices, remembered devices and adding or
// forgetting a device go to every command connected; a send's progress and end go to the
// command that sent it, a share's events to the command that shares (which alone answers
// its browsers and ends it; its leaving ends it); what the helper receives stays with the
// owner. One send runs at a time: another one is refused with a "send_end" that names the
// transfer under way; one share too, with a "share_failed".
//
// When the owner receives in the background (a ReceiveHost), one command at a time may
// attach to it ("attach_receive") to be shown the offers and answer them.

#include "cli/helper_session.hpp"
#include "control/line_reader.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tidewren::cli {

// Identifies a command connected to the device's socket; 0 is none.
using ClientId = unsigned;

/// The owner's receiving, for a command that attaches to answer its offers.
class ReceiveHost {
public:
    virtual ~ReceiveHost() = default;
    /// Why a command may not attach now; nothing when it may.
    virtual std::optional<std::string> attach_refusal() const = 0;
    /// Command `id` (process `pid`) attached; it has been told already.
    virtual void attached(ClientId id, pid_t pid) = 0;
    /// Command `id` answers an offer ("accept" or "decline").
    virtual void answer(ClientId id, const control::Cmd& cmd) = 0;
    /// Command `id` left.
    virtual void left(ClientId id) = 0;
};

class DeviceServer final : public Sideline {
public:
    /// Listens on `path` for the commands of the device whose helper `helper` is.
    static util::Result<std::unique_ptr<DeviceServer>> open(HelperSession& helper, std::string path);
    ~DeviceServer() override;
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    void watch(std::vector<pollfd>& fds) const override;
    void serve(const pollfd* fds, std::size_t count) override;
    void seen(const Event& event) override;

    /// The send of another command under way ("2 file(s) to Bob (tidewren, pid 1234)"), if any.
    std::optional<std::string> relayed_send() const;

    /// Tells the command whose send is under way why it ends (an "error" event with
    /// `reason`) and cancels the send; its "send_end" still reaches that command.
    void end_relayed_send(const std::string& reason);

    /// Lets commands attach to `host` to receive (nothing: they are refused).
    void serve_receiving(ReceiveHost* host) { receive_host_ = host; }
    /// Writes `line` to command `id`, when it is still connected.
    void send_to(ClientId id, std::string line);

private:
    struct Client {
        int fd = -1;
        pid_t pid = -1;
        control::LineSplitter lines;
        std::string unsent;
    };
    DeviceServer(HelperSession& helper, std::string path, int listener);
    void accept_clients();
    void read_client(ClientId id);
    void command(ClientId id, const std::string& line);
    void attach_receive(ClientId id);
    void write(ClientId id, std::string line);
    void flush(Client& client);
    void drop(ClientId id);

    HelperSession& helper_;
    std::string path_;
    int listener_ = -1;
    ClientId next_id_ = 1;
    std::map<ClientId, Client> clients_;
    // The send under way: who asked for it (0 once that command left) and what it is.
    bool sending_ = false;
    ClientId sender_ = 0;
    std::string sending_what_;
    // The share with browsers under way: who shares (0 once that command left).
    bool sharing_ = false;
    ClientId sharer_ = 0;
    pid_t sharer_pid_ = -1;
    // Aliases of the devices the helper listed, by fingerprint, to name a send's peer.
    std::map<std::string, std::string> aliases_;
    ReceiveHost* receive_host_ = nullptr;
};

}  // namespace tidewren::cli
