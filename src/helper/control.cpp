#include "helper/control.hpp"

#include "control/commands.hpp"
#include "control/event_outbox.hpp"
#include "control/events.hpp"
#include "control/line_reader.hpp"
#include "control/service.hpp"
#include "core/log/log.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task_group.hpp"
#include "core/util/listener.hpp"
#include "helper/args.hpp"
#include "helper/socket_owner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <new>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tidewren::helper {

namespace asio = boost::asio;
using asio::ip::tcp;
// The control connection: a TCP connection accepted on the control port, or the stream
// socket handed over with --control-fd (one end of a socketpair, usually).
using ControlSocket = asio::generic::stream_protocol::socket;
using namespace runtime;  // the race operator
namespace event = control::event;
using control::Cmd;
using control::EventOutbox;
using control::LineRead;
using control::LineReader;
using control::Service;
using control::ServiceContext;
using control::ServiceStarter;
using control::StartCmd;

namespace {

/// How long the helper waits for its front end to connect after the readiness line.
constexpr std::chrono::seconds controller_wait{30};

/// Written when even an "error" event cannot be built.
constexpr std::string_view fallback_error_event = R"({"type":"error","message":"internal error"})";

const auto& logger() {
    static const auto instance = log::get("tidewren::helper");
    return instance;
}

using WriterFinished = std::monostate;

// One command name and what it does; a command lacking a field it needs does nothing.
using Handler = void (*)(Service&, Cmd&);

constexpr std::array<std::pair<std::string_view, Handler>, 16> dispatch_table{{
    {"send",
     [](Service& s, Cmd& c) {
         if (c.fingerprint && (c.paths || c.text))
             s.send(std::move(*c.fingerprint), std::move(c.paths).value_or(std::vector<std::string>{}),
                    std::move(c.names), std::move(c.text), std::move(c.pin));
     }},
    {"cancel_send", [](Service& s, Cmd&) { s.cancel_send(); }},
    {"accept",
     [](Service& s, Cmd& c) {
         if (c.session_id)
             s.accept(std::move(*c.session_id));
     }},
    {"decline",
     [](Service& s, Cmd& c) {
         if (c.session_id)
             s.decline(std::move(*c.session_id));
     }},
    {"list_devices", [](Service& s, Cmd&) { s.list_devices(); }},
    {"status", [](Service& s, Cmd&) { s.status(); }},
    {"add_device",
     [](Service& s, Cmd& c) {
         if (c.host)
             s.add_device(std::move(*c.host), c.port);
     }},
    {"forget_device",
     [](Service& s, Cmd& c) {
         if (c.fingerprint)
             s.forget_device(std::move(*c.fingerprint));
     }},
    {"list_remembered", [](Service& s, Cmd&) { s.list_remembered(); }},
    {"trust_device",
     [](Service& s, Cmd& c) {
         if (c.fingerprint)
             s.trust_device(std::move(*c.fingerprint));
     }},
    {"untrust_device",
     [](Service& s, Cmd& c) {
         if (c.fingerprint)
             s.untrust_device(std::move(*c.fingerprint));
     }},
    {"list_trusted", [](Service& s, Cmd&) { s.list_trusted(); }},
    {"share",
     [](Service& s, Cmd& c) {
         if (c.paths)
             s.share(std::move(*c.paths), std::move(c.pin));
     }},
    {"share_allow",
     [](Service& s, Cmd& c) {
         if (c.session_id)
             s.answer_share(std::move(*c.session_id), true);
     }},
    {"share_deny",
     [](Service& s, Cmd& c) {
         if (c.session_id)
             s.answer_share(std::move(*c.session_id), false);
     }},
    {"unshare", [](Service& s, Cmd&) { s.unshare(); }},
}};

void dispatch(Service& service, Cmd& cmd) {
    for (const auto& [name, handler] : dispatch_table) {
        if (name == cmd.cmd) {
            handler(service, cmd);
            return;
        }
    }
    // Unknown commands, a second "start" among them, get no answer.
    logger()->debug("Ignoring unknown command {}", cmd.cmd);
}

// The "error" event of a failed start, written straight onto the connection: the
// control writer does not exist yet. A failing write changes nothing, the process ends.
asio::awaitable<void> write_error_directly(ControlSocket& socket, std::string message) {
    std::string line;
    try {
        line = control::to_json(event::Error{std::move(message)});
    } catch (const std::bad_alloc&) {
        line = fallback_error_event;
    }
    line += '\n';
    co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
}

// Writes every queued line; false after a write error.
asio::awaitable<bool> drain(ControlSocket& socket, EventOutbox& outbox) {
    static constexpr char newline = '\n';
    while (auto line = outbox.pop()) {
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(*line), asio::buffer(&newline, 1)};
        auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            logger()->debug("Control connection write failed: {}", ec.message());
            co_return false;
        }
    }
    co_return true;
}

// The only writer of the connection once the service runs. Ends after a write error, or
// when told to shut down (having written everything queued); then half-closes the
// connection and drops `finished`, which the command loop sees.
asio::awaitable<void> control_writer(ControlSocket& socket, std::shared_ptr<EventOutbox> outbox, Notify shutdown,
                                     OneshotSender<WriterFinished> finished) {
    for (;;) {
        if (!co_await drain(socket, *outbox)) {
            finished.send(WriterFinished{});
            break;
        }
        // Both signals may be ready at once; either may be taken. Waiting with ready()
        // keeps the other signal's permit for the next round.
        auto woken = co_await (outbox->signal().ready() || shutdown.ready());
        if (woken.index() == 1) {
            co_await drain(socket, *outbox);
            break;
        }
        outbox->signal().try_take();
    }
    boost::system::error_code ignored;
    socket.shutdown(ControlSocket::shutdown_send, ignored);
}

// Whether the process at the other end of `socket`, a connection to the control port,
// runs as this helper's user: anyone else on this machine can connect to the port, and
// whoever drives the helper sends and receives files as its user.
bool from_own_user(const tcp::socket& socket) {
    boost::system::error_code local_error;
    boost::system::error_code remote_error;
    const auto local = socket.local_endpoint(local_error);
    const auto remote = socket.remote_endpoint(remote_error);
    if (local_error || remote_error) {
        logger()->warn("Refusing a control connection whose ends are unknown: {}",
                       (local_error ? local_error : remote_error).message());
        return false;
    }
    // The connecting side's socket: its own end is our remote one.
    const auto owner = tcp_socket_owner(remote, local);
    if (!owner) {
        logger()->warn("Refusing the control connection from port {}: its owner cannot be determined: {}",
                       remote.port(), owner.error().message());
        return false;
    }
    const auto own = ::geteuid();
    if (*owner != own) {
        logger()->warn("Refusing the control connection from port {}: it belongs to uid {}, this helper runs as uid {}",
                       remote.port(), *owner, own);
        return false;
    }
    logger()->debug("Control connection from port {} of uid {}", remote.port(), *owner);
    return true;
}

// Waits on the control port for the front end: the first connection of a process of this
// helper's own user. Others are closed before anything is read from them; the wait goes
// on within the same window. Nothing when no front end came within controller_wait.
asio::awaitable<boost::system::result<std::optional<tcp::socket>>> accept_controller(tcp::acceptor& acceptor) {
    auto executor = co_await asio::this_coro::executor;
    // One deadline for every connection that comes: refused ones do not extend it.
    asio::steady_timer timer(executor, controller_wait);
    for (;;) {
        auto accepted = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (accepted.index() == 1)
            co_return std::nullopt;
        auto [accept_error, socket] = std::get<0>(std::move(accepted));
        if (accept_error)
            co_return accept_error;
        if (from_own_user(socket))
            co_return std::optional<tcp::socket>(std::move(socket));
    }
}

// Everything once the control connection is there: the start handshake, the service, the
// command loop and the orderly shutdown. Runs on the home loop together with the control
// writer and the service, so the socket is only ever touched from one thread.
asio::awaitable<int> serve_controller(ControlSocket& socket, const ServiceStarter& starter, Runtime& runtime) {
    auto executor = co_await asio::this_coro::executor;

    LineReader reader(socket);
    auto first = co_await reader.next_line();
    std::optional<StartCmd> start;
    std::string failure;
    switch (first.kind) {
    case LineRead::Kind::error: failure = "read error: " + first.text; break;
    case LineRead::Kind::end: failure = "connection closed before start command"; break;
    case LineRead::Kind::line:
        if (auto parsed = control::parse_start_cmd(first.text); !parsed)
            failure = "bad start command: " + parsed.error().text();
        else if (parsed->cmd != "start")
            failure = "first command must be \"start\"";
        else
            start = std::move(*parsed);
        break;
    }
    if (!start) {
        co_await write_error_directly(socket, std::move(failure));
        co_return 1;
    }

    auto outbox = std::make_shared<EventOutbox>();
    outbox->clear();
    ServiceContext context{runtime.executor(), runtime.file_pool(), outbox, runtime.connection_loops()};
    auto started = co_await starter(*start, std::move(context));
    if (!started) {
        co_await write_error_directly(socket, started.error().message);
        co_return 1;
    }
    auto service = std::move(started->service);
    outbox->emit(event::Started{started->alias, started->port});

    Notify writer_shutdown;
    auto [finished_tx, finished_rx] = oneshot<WriterFinished>();
    runtime::TaskGroup tasks("control");
    tasks.spawn(executor, "control writer", control_writer(socket, outbox, writer_shutdown, std::move(finished_tx)));

    for (;;) {
        auto next = co_await (reader.next_line() || finished_rx.ready());
        if (next.index() == 1)
            break;  // the front end can no longer be written to
        auto& read = std::get<0>(next);
        if (read.kind == LineRead::Kind::error)
            logger()->debug("Control connection read failed: {}", read.text);
        if (read.kind != LineRead::Kind::line)
            break;
        auto cmd = control::parse_cmd(read.text);
        if (!cmd) {
            logger()->debug("Ignoring malformed command: {}", cmd.error().text());
            continue;
        }
        if (cmd->cmd == "stop")
            break;
        dispatch(*service, *cmd);
    }

    // Orderly shutdown: the writer first writes what is queued, then the service stops.
    logger()->debug("Shutting down");
    writer_shutdown.notify();
    co_await finished_rx.ready();
    logger()->debug("Control writer ended; stopping the service");
    co_await service->stop();
    co_return 0;
}

// --control-port: listen, print the readiness line, wait for the front end.
asio::awaitable<int> serve_control_port(std::uint16_t port, const ServiceStarter& starter, Runtime& runtime) {
    auto home = co_await asio::this_coro::executor;
    auto listener = util::listen_on(home, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!listener) {
        std::fprintf(stderr, "bind 127.0.0.1:%u: %s\n", static_cast<unsigned>(port), listener.error().message().c_str());
        co_return 2;
    }
    auto acceptor = std::move(*listener);

    std::printf("tidewren-helper ready port=%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);

    auto accepted = co_await accept_controller(acceptor);
    if (!accepted) {
        std::fprintf(stderr, "accept: %s\n", accepted.error().message().c_str());
        co_return 2;
    }
    if (!*accepted)
        co_return 0;  // no front end came: leave quietly
    // Only one front end is ever served.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    auto& accepted_socket = **accepted;
    accepted_socket.set_option(tcp::no_delay(true), ignored);
    // The same connection as the generic stream socket the control code serves.
    const auto protocol = accepted_socket.local_endpoint(ignored).protocol();
    boost::system::error_code socket_error;
    const auto native = accepted_socket.release(socket_error);
    ControlSocket socket(home);
    if (!socket_error)
        socket.assign(asio::generic::stream_protocol(protocol.family(), protocol.protocol()), native, socket_error);
    if (socket_error) {
        logger()->warn("Control connection unusable: {}", socket_error.message());
        if (native >= 0 && !socket.is_open())
            ::close(native);
        co_return 1;
    }
    co_return co_await serve_controller(socket, starter, runtime);
}

// --control-fd: the connection is there already, a connected stream socket.
asio::awaitable<int> serve_control_fd(int fd, StreamSocketKind kind, const ServiceStarter& starter, Runtime& runtime) {
    auto home = co_await asio::this_coro::executor;
    if (kind.protocol == IPPROTO_TCP) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ControlSocket socket(home);
    boost::system::error_code assign_error;
    socket.assign(asio::generic::stream_protocol(kind.family, kind.protocol), fd, assign_error);
    if (assign_error) {
        logger()->warn("Control descriptor {} unusable: {}", fd, assign_error.message());
        co_return 1;
    }
    co_return co_await serve_controller(socket, starter, runtime);
}

// The main task runs on the runtime's home loop (Runtime::block_on); so does all it awaits.
asio::awaitable<int> main_task(ControlOption option, std::optional<StreamSocketKind> kind,
                               const ServiceStarter& starter, Runtime& runtime) {
    if (const auto* fd = std::get_if<ControlFd>(&option))
        co_return co_await serve_control_fd(fd->fd, *kind, starter, runtime);
    co_return co_await serve_control_port(std::get<ControlPort>(option).port, starter, runtime);
}

}  // namespace

int run_helper(std::span<const std::string_view> args, const ServiceStarter& starter) {
    const auto option = parse_control_option(args);
    std::optional<StreamSocketKind> kind;
    if (const auto* fd = option ? std::get_if<ControlFd>(&*option) : nullptr) {
        kind = connected_stream_socket(fd->fd);
        // The control connection is the helper's alone: nothing it might start inherits it.
        if (kind)
            ::fcntl(fd->fd, F_SETFD, FD_CLOEXEC);
    }
    if (!option || (std::holds_alternative<ControlFd>(*option) && !kind)) {
        std::fputs(usage_line, stderr);
        return 2;
    }
    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::system_error&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }
    return runtime->block_on(main_task(*option, kind, starter, *runtime));
}

}  // namespace tidewren::helper
