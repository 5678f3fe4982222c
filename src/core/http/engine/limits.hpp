#pragma once
// How long the server waits on a peer, how many peers it serves at once, and how it ends
// a connection whose request it answered before reading it. Generous enough that no
// well-behaved peer on a slow link meets them; tight enough that a peer that connects and
// falls silent, or stops halfway, gives its resources back.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tidewren::http::engine {

/// The most peer connections served at once when nothing else is set.
inline constexpr std::size_t default_max_connections = 4096;

/// What all peer connections together may hold in memory of JSON bodies being read and
/// of HTTP/2 answers waiting for the peer's window, when nothing else is set
/// (memory_budget.hpp).
inline constexpr std::size_t default_memory_budget = 64 * 1024 * 1024;

struct ConnectionLimits {
    using Duration = std::chrono::steady_clock::duration;

    /// The TLS handshake, then the first bytes that tell HTTP/2 from HTTP/1.1.
    Duration handshake = std::chrono::seconds(20);
    /// The first request's head, from the end of the handshake.
    Duration request_head = std::chrono::seconds(20);
    /// A connection with nothing to do: between HTTP/1.1 requests (the next head must be
    /// complete by then), or an HTTP/2 connection without an open stream.
    Duration keep_alive = std::chrono::seconds(60);
    /// A request body from which no byte arrives while its handler waits for one.
    Duration body_stall = std::chrono::seconds(60);
    /// Peer connections served at once. At the cap, the connection idle the longest is
    /// closed for a new one; when none is idle, the new one is closed.
    std::size_t max_connections = default_max_connections;
    /// Bytes an HTTP/1.1 peer may send after a complete request while its answer is
    /// pending (a pipelined request); beyond them the connection is not read until the
    /// answer is out, and TCP holds the peer back.
    std::size_t pipelined_bytes = 64 * 1024;
    /// What handlers of one connection may hold of request bodies read whole (JSON
    /// bodies) at once; beyond it a request is answered 413.
    std::size_t held_body_bytes = 8 * 1024 * 1024;
    /// What all connections of the server together may hold of those bodies and of HTTP/2
    /// answers waiting for their peer's window. Short of it, the connections that hold
    /// bytes idly are closed, the largest first; with none to close, a body is answered 503
    /// and an HTTP/2 answer refused (REFUSED_STREAM).
    std::size_t memory_budget = default_memory_budget;
    /// After an answer sent before its request body was read, the connection stops
    /// sending and reads and discards what the peer still sends, so that the peer's
    /// stack does not reset the connection before the peer reads the answer: until the
    /// peer is quiet for `linger_quiet`, at most `linger_total` and `linger_bytes`.
    Duration linger_quiet = std::chrono::seconds(5);
    Duration linger_total = std::chrono::seconds(30);
    std::uint64_t linger_bytes = 64ULL * 1024 * 1024;
};

/// The connection cap for a process that may open `descriptors` files: half of them, so
/// that received files, the control connection and outgoing requests always have
/// descriptors left, and no more than default_max_connections.
std::size_t max_connections_for(std::uint64_t descriptors);

}  // namespace tidewren::http::engine
