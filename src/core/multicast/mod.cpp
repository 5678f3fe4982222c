/*
 * Sends this device's announcements over UDP multicast and turns the datagrams of other devices
 * into events. announce sends to every socket on a fixed schedule, while supervise runs one
 * receive_loop per socket; all of them end when the shared stop token is cancelled. The loops feed
 * one channel, and supervise puts an empty optional into it after they have ended, which marks the
 * end of the stream.
 */
#include "core/multicast/mod.hpp"

#include "core/json/record.hpp"
#include "core/log/log.hpp"
#include "core/runtime/task_group.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/util/interface.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>

namespace tidewren::multicast {

namespace asio = boost::asio;
using boost::system::error_code;
using udp = asio::ip::udp;
using namespace runtime;  // the race operator

namespace {

// Created on first use, so it does not depend on the initialisation order of other static objects.
const auto& logger() {
    static const auto instance = log::get("tidewren::multicast");
    return instance;
}

// "192.168.1.7:53317", "[fe80::1%3]:53317": the scope as its number, whatever the
// interface is called.
std::string endpoint_text(const udp::endpoint& endpoint) {
    const auto address = util::scoped_address_text(endpoint.address());
    if (endpoint.address().is_v4())
        return fmt::format("{}:{}", address, endpoint.port());
    return fmt::format("[{}]:{}", address, endpoint.port());
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame across every wait.
asio::awaitable<void> announce(std::vector<MulticastSocket> sockets, std::shared_ptr<const Announcement> record,
                               CancellationToken stop) {
    for (const auto delay : announce_schedule) {
        // Each delay counts from the end of the previous round, so the delays add up. Index 1
        // means the stop won the race.
        auto waited = co_await (sleep_for(delay) || stop.cancelled());
        if (waited.index() == 1)
            co_return;
        logger()->debug("Announcing via UDP multicast");
        model::MulticastMessageV2 message;
        // Fills only the registration part. The record is fetched anew in each round, so a change
        // made between rounds is announced in the next.
        static_cast<model::RegisterDtoV2&>(message) = record->get();
        message.announce = true;
        const auto datagram = model::to_json(message);
        for (const auto& socket : sockets) {
            auto [ec, sent] = co_await socket.socket->async_send_to(asio::buffer(datagram), socket.destination,
                                                                    asio::as_tuple(asio::use_awaitable));
            // A failed send is logged and the remaining sockets still get the datagram.
            if (ec)
                logger()->warn("Could not send multicast message to {}: {}", endpoint_text(socket.destination),
                               ec.message());
        }
    }
}

asio::awaitable<void> receive_loop(MulticastSocket socket, std::string own_fingerprint,
                                   std::shared_ptr<MulticastEventChannel> events, CancellationToken stop) {
    std::vector<char> buffer(receive_buffer_size);
    // Counts errors in a row: two failures followed by one received datagram bring it back to 0.
    int errors = 0;
    for (;;) {
        udp::endpoint source;
        auto received = co_await (socket.socket->async_receive_from(asio::buffer(buffer), source,
                                                                    asio::as_tuple(asio::use_awaitable)) ||
                                  stop.cancelled());
        if (received.index() == 1)
            co_return;
        const auto [ec, length] = std::get<0>(received);
        if (ec) {
            ++errors;
            logger()->warn("Could not receive multicast message on interface {}: {}", socket.label, ec.message());
            if (errors >= max_consecutive_receive_errors) {
                logger()->error("Giving up on multicast interface {} after {} consecutive errors", socket.label,
                                errors);
                co_return;
            }
            continue;
        }
        // Reset before parsing, so malformed messages never count towards giving up on the socket.
        errors = 0;

        auto message = json::read_text<model::MulticastMessageV2>(std::string_view(buffer.data(), length));
        if (!message) {
            logger()->warn("Could not parse multicast message from {}: {}", endpoint_text(source),
                           message.error().text());
            continue;
        }
        if (message->fingerprint == own_fingerprint)
            continue;  // our own announcement, looped back

        // Wrapped in an optional because the channel reserves nullopt for the end of the stream.
        std::optional<MulticastEvent> event(MulticastEvent{std::move(*message), source});
        // Sending may have to wait for the consumer, so it is raced against the stop as well.
        auto sent = co_await (events->async_send(error_code(), std::move(event), asio::as_tuple(asio::use_awaitable)) ||
                              stop.cancelled());
        if (sent.index() == 1)
            co_return;
        // The outer get selects the finished send, the inner one its error code.
        if (std::get<0>(std::get<0>(sent))) {
            logger()->debug("Multicast event receiver dropped, stopping discovery");
            co_return;
        }
    }
}

asio::awaitable<void> supervise(std::vector<MulticastSocket> sockets, std::string own_fingerprint,
                                std::shared_ptr<MulticastEventChannel> events, CancellationToken stop) {
    runtime::TaskGroup loops("multicast receive loops");
    const auto executor = co_await asio::this_coro::executor;
    // Moving the sockets out leaves the vector's size unchanged, so the empty() test below still
    // tells whether any loop was started.
    for (auto& socket : sockets)
        loops.spawn(executor, "receive loop", receive_loop(std::move(socket), own_fingerprint, events, stop));
    if (!sockets.empty()) {
        auto first = co_await (loops.join() || stop.cancelled());
        // A stop ends the loops too, and their end may win the race against the stop's.
        if (first.index() == 0 && !stop.is_cancelled()) {
            logger()->error("All multicast sockets failed, stopping multicast discovery");
        } else {
            // Waiting for the loops keeps any of them from queuing an event behind the end marker.
            co_await loops.join();  // each loop ends at its next wait
        }
    }
    // The end of the stream, behind whatever is still queued.
    co_await events->async_send(error_code(), std::nullopt, asio::as_tuple(asio::use_awaitable));
}

}  // namespace tidewren::multicast
