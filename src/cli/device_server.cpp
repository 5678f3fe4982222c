#include "cli/device_server.hpp"

#include "cli/device_socket.hpp"
#include "control/commands.hpp"
#include "control/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

namespace tidewren::cli {

namespace {

namespace event = control::event;

// What the device's other commands may ask of its helper. Answering offers and stopping
// the helper are the owner's alone.
constexpr std::array<std::string_view, 14> relayed_commands{
    "status",       "list_devices",   "list_remembered", "add_device", "forget_device", "send",
    "cancel_send",  "trust_device",   "untrust_device",  "list_trusted", "share",       "share_allow",
    "share_deny",   "unshare"};

// The events of a share with browsers, which go to the command that shares.
bool is_share_event(const Event& e) {
    return e.as<event::ShareStarted>() || e.as<event::ShareFailed>() || e.as<event::ShareRequest>() ||
           e.as<event::ShareProgress>() || e.as<event::ShareDownloadDone>() || e.as<event::ShareEnded>();
}

// A command that reads nothing while this much waits for it is left behind.
constexpr std::size_t max_unsent = 4 << 20;

}  // namespace

util::Result<std::unique_ptr<DeviceServer>> DeviceServer::open(HelperSession& helper, std::string path) {
    auto listener = listen_device(path);
    if (!listener)
        return listener.error();
    return std::unique_ptr<DeviceServer>(new DeviceServer(helper, std::move(path), *listener));
}

DeviceServer::DeviceServer(HelperSession& helper, std::string path, int listener)
    : helper_(helper), path_(std::move(path)), listener_(listener) {}

DeviceServer::~DeviceServer() {
    // The name goes first: a command starting now starts a helper of its own.
    ::unlink(path_.c_str());
    ::close(listener_);
    for (auto& [id, client] : clients_)
        ::close(client.fd);
}

void DeviceServer::watch(std::vector<pollfd>& fds) const {
    fds.push_back({listener_, POLLIN, 0});
    for (const auto& [id, client] : clients_)
        fds.push_back({client.fd, static_cast<short>(POLLIN | (client.unsent.empty() ? 0 : POLLOUT)), 0});
}

void DeviceServer::serve(const pollfd* fds, std::size_t count) {
    // The same order watch() wrote them in: the map has not changed since.
    std::vector<std::pair<ClientId, short>> ready;
    std::size_t i = 1;
    for (const auto& [id, client] : clients_) {
        if (i < count && fds[i].revents != 0)
            ready.emplace_back(id, fds[i].revents);
        ++i;
    }
    for (const auto& [id, revents] : ready) {
        const auto it = clients_.find(id);
        if (it == clients_.end())
            continue;
        if (revents & POLLOUT)
            flush(it->second);
        if (revents & (POLLIN | POLLHUP | POLLERR))
            read_client(id);
    }
    if (count > 0 && (fds[0].revents & POLLIN))
        accept_clients();
}

void DeviceServer::accept_clients() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        pid_t pid = -1;
        // The socket's directory is this user's alone; the peer's uid is checked all the same.
        if (peer_uid(fd, &pid) != ::geteuid()) {
            ::close(fd);
            continue;
        }
        const auto id = next_id_++;
        clients_[id].fd = fd;
        clients_[id].pid = pid;
        write(id, control::to_json(event::Started{helper_.alias(), helper_.port()}));
    }
}

void DeviceServer::read_client(ClientId id) {
    auto& client = clients_.at(id);
    char chunk[16384];
    const auto n = ::recv(client.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        drop(id);
        return;
    }
    client.lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    while (clients_.count(id)) {
        auto line = clients_.at(id).lines.next_line();
        if (!line)
            break;
        command(id, *line);
    }
}

void DeviceServer::command(ClientId id, const std::string& line) {
    auto cmd = control::parse_cmd(line);
    if (cmd && cmd->cmd == "attach_receive") {
        attach_receive(id);
        return;
    }
    // Answers to offers go to the background receiver, which knows who may give them.
    if (cmd && (cmd->cmd == "accept" || cmd->cmd == "decline")) {
        if (receive_host_)
            receive_host_->answer(id, *cmd);
        return;
    }
    if (!cmd || std::find(relayed_commands.begin(), relayed_commands.end(), cmd->cmd) == relayed_commands.end())
        return;
    if (cmd->cmd == "share") {
        if (sharing_) {
            write(id, control::to_json(event::ShareFailed{
                          fmt::format("another share is running (tidewren, pid {})", sharer_pid_)}));
            return;
        }
        sharing_ = true;
        sharer_ = id;
        sharer_pid_ = clients_.at(id).pid;
    } else if (cmd->cmd == "share_allow" || cmd->cmd == "share_deny" || cmd->cmd == "unshare") {
        // Only the command that shares answers its browsers and ends its share.
        if (!sharing_ || sharer_ != id)
            return;
    }
    if (cmd->cmd == "cancel_send") {
        if (sending_ && sender_ == id)
            helper_.command(*cmd);
        return;
    }
    if (cmd->cmd == "send") {
        if (!cmd->fingerprint || (!cmd->paths && !cmd->text))
            return;
        if (sending_) {
            write(id, control::to_json(event::SendEnd{std::nullopt, event::SendStatus::error,
                                                      "another transfer is in progress: " + sending_what_, 0}));
            return;
        }
        const auto alias = aliases_.find(*cmd->fingerprint);
        sending_ = true;
        sender_ = id;
        sending_what_ = fmt::format("{} file(s) to {} (tidewren, pid {})",
                                    (cmd->paths ? cmd->paths->size() : 0) + (cmd->text ? 1 : 0),
                                    alias != aliases_.end() ? alias->second : cmd->fingerprint->substr(0, 8),
                                    clients_.at(id).pid);
    }
    helper_.command(*cmd);
}

void DeviceServer::attach_receive(ClientId id) {
    const auto refusal = receive_host_ ? receive_host_->attach_refusal()
                                       : fmt::format("this device receives already: tidewren receive runs (pid {})",
                                                     ::getpid());
    if (refusal) {
        write(id, control::to_json(event::Error{*refusal}));
        return;
    }
    // "started" again: the command receives from here on.
    write(id, control::to_json(event::Started{helper_.alias(), helper_.port()}));
    if (clients_.count(id))
        receive_host_->attached(id, clients_.at(id).pid);
}

void DeviceServer::send_to(ClientId id, std::string line) {
    if (clients_.count(id))
        write(id, std::move(line));
}

void DeviceServer::seen(const Event& event) {
    if (const auto* devices = event.as<event::Devices>()) {
        for (const auto& device : devices->devices)
            aliases_[device.fingerprint] = device.alias;
    } else if (const auto* added = event.as<event::DeviceAdded>()) {
        aliases_[added->device.fingerprint] = added->device.alias;
    }
    if (is_share_event(event)) {
        if (sharing_ && sharer_ != 0)
            write(sharer_, event.line);
        if (event.as<event::ShareFailed>() || event.as<event::ShareEnded>()) {
            sharing_ = false;
            sharer_ = 0;
        }
        return;
    }
    if (event.as<event::SendProgress>() || event.as<event::SendEnd>()) {
        if (sending_ && sender_ != 0)
            write(sender_, event.line);
        if (event.as<event::SendEnd>()) {
            sending_ = false;
            sender_ = 0;
        }
        return;
    }
    // What the helper receives is the owner's business (it relays it to an attached command).
    if (event.as<event::ReceiveRequest>() || event.as<event::ReceiveRequestClosed>() ||
        event.as<event::ReceiveFileDone>() || event.as<event::ReceiveEnd>() || event.as<event::ReceiveProgress>())
        return;
    std::vector<ClientId> ids;
    for (const auto& [id, client] : clients_)
        ids.push_back(id);
    for (const auto id : ids)
        write(id, event.line);
}

std::optional<std::string> DeviceServer::relayed_send() const {
    if (!sending_ || sender_ == 0)
        return std::nullopt;
    return sending_what_;
}

void DeviceServer::end_relayed_send(const std::string& reason) {
    if (!sending_)
        return;
    if (sender_ != 0)
        write(sender_, control::to_json(event::Error{reason}));
    helper_.command(control::Cmd{.cmd = "cancel_send"});
}

void DeviceServer::write(ClientId id, std::string line) {
    auto& client = clients_.at(id);
    client.unsent += line;
    client.unsent += '\n';
    flush(client);
    if (client.unsent.size() > max_unsent)
        drop(id);
}

void DeviceServer::flush(Client& client) {
    while (!client.unsent.empty()) {
        const auto n = ::send(client.fd, client.unsent.data(), client.unsent.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a full buffer waits for POLLOUT; a gone command shows on its next read
        client.unsent.erase(0, static_cast<std::size_t>(n));
    }
}

void DeviceServer::drop(ClientId id) {
    const auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    ::close(it->second.fd);
    clients_.erase(it);
    // A command that leaves while it shares: its share ends.
    if (sharing_ && sharer_ == id) {
        sharer_ = 0;
        helper_.command(control::Cmd{.cmd = "unshare"});
    }
    // A command that leaves in the middle of its send has nobody to tell: the send ends.
    if (sending_ && sender_ == id) {
        sender_ = 0;
        helper_.command(control::Cmd{.cmd = "cancel_send"});
    }
    if (receive_host_)
        receive_host_->left(id);
}

}  // namespace tidewren::cli
