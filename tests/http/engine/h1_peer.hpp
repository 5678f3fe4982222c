#pragma once
// Plays an HTTP/1.1 connection's part against the socket-free session, from a peer's
// bytes cut into reads in a given way: reads when the session asks, takes each request,
// reads its body whole, and goes on to the next request while the session keeps the
// connection. What the session made of the bytes comes back as an H1Outcome that does not
// depend on the cuts, so that runs of one input cut in different ways can be compared;
// what the session did wrong on the way is listed in it too. Used by the unit test and
// by the fuzz target of the session, so it knows no test framework.

#include "core/http/engine/h1_session.hpp"
#include "core/model/blocks.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::test {

using http::engine::H1Session;

/// What the session made of one request.
struct H1Parsed {
    std::string method;
    std::string path;
    std::string query;
    std::string host;
    std::string body;
    bool keep_alive = true;

    bool operator==(const H1Parsed&) const = default;
};

/// How a test failure shows one.
inline void PrintTo(const H1Parsed& parsed, std::ostream* out) {
    *out << "{" << parsed.method << " " << parsed.path << " ?" << parsed.query << " host " << parsed.host << ", "
         << parsed.body.size() << " body bytes, keep-alive " << parsed.keep_alive << "}";
}

/// How a connection ended.
struct H1Outcome {
    std::vector<H1Parsed> requests;
    /// The answer the session refused the connection with, if any.
    std::string refusal;
    boost::system::error_code error;
    /// The body's error when the peer left in the middle of it.
    boost::system::error_code body_cut;
    /// The peer ended the connection between requests.
    bool ended = false;

    bool operator==(const H1Outcome&) const = default;
};

/// The largest read the peer's next bytes may come in, given how many were read before
/// and how many reads there were.
using H1ReadSize = std::function<std::size_t(std::size_t at, std::size_t reads)>;

class H1Peer {
public:
    /// `sniffed` bytes are fed before any read, as those the server read while telling
    /// HTTP/1.1 from HTTP/2.
    H1Peer(std::string wire, H1ReadSize read_size, std::size_t sniffed = 0)
        : wire_(std::move(wire)), read_size_(std::move(read_size)), sniffed_(std::min(sniffed, wire_.size())) {}

    H1Outcome run() {
        H1Outcome out;
        H1Session session;
        session.feed(std::as_bytes(std::span(wire_.data(), sniffed_)));
        at_ = sniffed_;
        for (;;) {
            while (session.state() == H1Session::State::head) {
                if (at_ == wire_.size())
                    session.feed_end();
                else
                    session.feed_read(read(session.read_room()));
            }
            if (session.state() == H1Session::State::ended) {
                out.ended = true;
                return out;
            }
            if (session.state() == H1Session::State::refused) {
                out.refusal = std::string(session.refusal()->answer);
                out.error = session.refusal()->error;
                return out;
            }
            check(session.state() == H1Session::State::request, "a head is complete, but no request waits");
            auto request = session.take_request();
            if (!request) {
                fault("no request to take");
                return out;
            }
            check(!request->body, "the connection attaches the body");
            H1Parsed parsed{request->method_text, request->path, request->query,
                            std::string(request->headers.get("host").value_or("")), "", true};
            if (session.take_continue())
                ++continues_;
            check(!session.take_continue(), "a 100 Continue is due twice");
            for (bool reading = true; reading;) {
                switch (session.body_next()) {
                case H1Session::BodyNext::piece_or_read:
                    // As a socket would: more is ready while the peer's bytes are not all read.
                    if (at_ == wire_.size())
                        take(session, parsed);
                    else
                        session.feed_read(read(session.read_room()));
                    break;
                case H1Session::BodyNext::read:
                    if (at_ == wire_.size()) {
                        out.body_cut = boost::beast::http::error::partial_message;
                        out.requests.push_back(parsed);
                        return out;
                    }
                    session.feed_read(read(session.read_room()));
                    break;
                case H1Session::BodyNext::piece:
                    take(session, parsed);
                    break;
                case H1Session::BodyNext::end:
                    reading = false;
                    break;
                case H1Session::BodyNext::fault:
                    check(session.refusal().has_value(), "a broken body leaves no answer");
                    // What was taken of the body before it broke depends on the cuts.
                    parsed.body.clear();
                    out.requests.push_back(parsed);
                    out.refusal = session.refusal() ? std::string(session.refusal()->answer) : "";
                    out.error = session.body_fault();
                    return out;
                }
            }
            check(session.body_done(), "the body ended, but not for the session");
            check(session.state() == H1Session::State::complete, "the request ended, but the session did not");
            parsed.keep_alive = session.keep_alive();
            out.requests.push_back(parsed);
            if (!session.keep_alive())
                return out;
            session.next_request();
        }
    }

    /// What the session did wrong, in a few words each.
    const std::vector<std::string>& faults() const { return faults_; }
    /// How often the session had a 100 Continue written.
    std::size_t continues() const { return continues_; }
    /// The pieces the bodies came in.
    const std::vector<model::Chunk>& pieces() const { return pieces_; }
    /// Where each read into the session landed.
    const std::set<const std::byte*>& read_starts() const { return read_starts_; }

private:
    std::size_t read(std::span<std::byte> room) {
        check(!room.empty(), "the session wants bytes but offers no room");
        const auto n = std::min({read_size_(at_, reads_), room.size(), wire_.size() - at_});
        if (n == 0) {
            // A read of nothing would never end: give up on the rest.
            at_ = wire_.size();
            return 0;
        }
        std::memcpy(room.data(), wire_.data() + at_, n);
        read_starts_.insert(room.data());
        at_ += n;
        ++reads_;
        return n;
    }

    void take(H1Session& session, H1Parsed& parsed) {
        auto piece = session.take_piece();
        check(!piece.empty(), "an empty piece");
        check(piece.size() <= model::block_size, "a piece larger than a block");
        parsed.body.append(piece.chars());
        pieces_.push_back(std::move(piece));
    }

    void check(bool holds, const char* what) {
        if (!holds)
            fault(what);
    }

    void fault(const char* what) { faults_.emplace_back(what); }

    std::string wire_;
    H1ReadSize read_size_;
    std::size_t sniffed_;
    std::size_t at_ = 0;
    std::size_t reads_ = 0;
    std::size_t continues_ = 0;
    std::vector<std::string> faults_;
    std::vector<model::Chunk> pieces_;
    std::set<const std::byte*> read_starts_;
};

}  // namespace tidewren::test
