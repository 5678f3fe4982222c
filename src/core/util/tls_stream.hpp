#pragma once
// TLS over a TCP socket with few copies and few system calls. OpenSSL reads its records
// from a buffer this stream fills straight from the socket, up to 128 KiB a read, and
// writes the records of a whole write into one buffer that goes out in one send. A
// general TLS stream moves every record through a BIO pair of 17 KiB, so each record
// costs a system call of its own and one more copy in each direction; on a transfer of
// files that is a large part of the CPU.
//
// Reads and writes may be under way at the same time (one of each), as on any stream,
// and every operation of one stream must run on one thread at a time: the connection's
// loop (or a strand). Cancelling an operation
// cancels the socket operation it waits on. Errors are those of the TLS library's
// category; the end of the peer's data is `eof` after its close_notify and
// `ssl::error::stream_truncated` without one. Output the TLS library produces while
// reading (a key update's answer) leaves with the next write.

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tidewren::util {

class TlsStream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    /// The most plaintext one write takes; the rest of its buffers is left for the next.
    static constexpr std::size_t max_write = 512 * 1024;
    /// Room for the records of one write of max_write (their headers, tags and padding
    /// included); the encrypted output grows to it at once rather than by doubling past it.
    static constexpr std::size_t max_output = max_write + 64 * 1024;
    /// The most one read of the socket brings.
    static constexpr std::size_t read_size = 128 * 1024;

    TlsStream(next_layer_type socket, boost::asio::ssl::context& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    SSL* native_handle() noexcept { return ssl_; }

    /// Keeps the TLS library's record buffers (about 34 KiB) for the stream's life rather
    /// than freeing them whenever nothing is buffered and allocating them again for the
    /// next record: a free and a malloc of each on every small request otherwise.
    void keep_tls_buffers();

    /// Whether bytes wait that a read would return without the socket: decrypted ones in
    /// the TLS library, or received ones not yet decrypted.
    bool has_buffered_input() const;

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(HandshakeOp{this, type}, token,
                                                                                socket_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (boost::asio::mutable_buffer(*it).size() > 0) {
                first = *it;
                break;
            }
        }
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(ReadOp{this, first},
                                                                                             token, socket_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{this, buffers}, token, socket_);
    }

private:
    enum class Step { done, read, failed };

    // What an SSL call's result asks for next; `ec` is set when it failed.
    Step classify(int result, boost::system::error_code& ec);
    // SSL_write of the whole piece into the pending output.
    boost::system::error_code encrypt(const void* data, std::size_t size);
    // Room for the next read of the socket, moving what is unread to the front.
    boost::asio::mutable_buffer input_space();
    // The pending output becomes the output in flight; false when there is none.
    bool take_output();

    friend struct TlsBio;

    // The operations: each calls `self` again when its socket operation completes.
    struct ReadOp {
        ReadOp(TlsStream* s, boost::asio::mutable_buffer b) : stream(s), buffer(b) {}

        TlsStream* stream;
        boost::asio::mutable_buffer buffer;
        enum { start, reading, finished } state = start;
        boost::system::error_code result;
        std::size_t bytes = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (state == finished) {
                self.complete(result, bytes);
                return;
            }
            if (state == reading) {
                if (ec == boost::asio::error::eof) {
                    stream->input_eof_ = true;
                } else if (ec) {
                    self.complete(ec, 0);
                    return;
                }
                stream->input_end_ += n;
            }
            const bool first = state == start;
            if (buffer.size() == 0) {
                finish(self, first, {}, 0);
                return;
            }
            ERR_clear_error();
            std::size_t got = 0;
            const int read = SSL_read_ex(stream->ssl_, buffer.data(), buffer.size(), &got);
            boost::system::error_code error;
            switch (stream->classify(read, error)) {
            case Step::done:
                // More records already received fill the rest of the buffer in this go.
                while (got < buffer.size()) {
                    std::size_t more = 0;
                    ERR_clear_error();
                    if (SSL_read_ex(stream->ssl_, static_cast<unsigned char*>(buffer.data()) + got,
                                    buffer.size() - got, &more) != 1) {
                        // What stopped it (no more input, the end, an error) is met again
                        // by the next read.
                        ERR_clear_error();
                        break;
                    }
                    got += more;
                }
                finish(self, first, {}, got);
                return;
            case Step::failed:
                finish(self, first, error, 0);
                return;
            case Step::read:
                state = reading;
                stream->socket_.async_read_some(stream->input_space(), std::move(self));
                return;
            }
        }

        // An answer found without waiting is handed on from a fresh call stack.
        template <class Self>
        void finish(Self& self, bool immediate, boost::system::error_code ec, std::size_t n) {
            if (!immediate) {
                self.complete(ec, n);
                return;
            }
            state = finished;
            result = ec;
            bytes = n;
            boost::asio::post(std::move(self));
        }
    };

    template <class ConstBuffers>
    struct WriteOp {
        WriteOp(TlsStream* s, const ConstBuffers& b) : stream(s), buffers(b) {}

        TlsStream* stream;
        ConstBuffers buffers;
        std::size_t taken = 0;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (started) {
                // After a failure the stream may be gone already: it is not touched then.
                if (!ec) {
                    stream->output_.clear();
                    // The buffer just sent takes the next write's records, so that one
                    // buffer of a write's size is kept, not two.
                    if (stream->pending_.empty())
                        stream->output_.swap(stream->pending_);
                }
                self.complete(ec, ec ? 0 : taken);
                return;
            }
            started = true;
            // Every buffer up to max_write is encrypted now, into one send.
            boost::system::error_code error;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && taken < max_write && !error; ++it) {
                boost::asio::const_buffer piece(*it);
                if (piece.size() > max_write - taken)
                    piece = boost::asio::buffer(piece, max_write - taken);
                if (piece.size() == 0)
                    continue;
                error = stream->encrypt(piece.data(), piece.size());
                if (!error)
                    taken += piece.size();
            }
            if (error || !stream->take_output()) {
                boost::asio::post(boost::asio::append(std::move(self), error, std::size_t{0}));
                return;
            }
            boost::asio::async_write(stream->socket_, boost::asio::buffer(stream->output_), std::move(self));
        }
    };

    struct HandshakeOp {
        HandshakeOp(TlsStream* s, boost::asio::ssl::stream_base::handshake_type t) : stream(s), type(t) {}

        TlsStream* stream;
        boost::asio::ssl::stream_base::handshake_type type;
        enum { start, writing, reading, failing, done } state = start;
        boost::system::error_code failure;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
            case start:
                if (type == boost::asio::ssl::stream_base::client)
                    SSL_set_connect_state(stream->ssl_);
                else
                    SSL_set_accept_state(stream->ssl_);
                break;
            case writing:
                if (ec) {
                    self.complete(ec);
                    return;
                }
                stream->output_.clear();
                break;
            case reading:
                if (ec == boost::asio::error::eof) {
                    stream->input_eof_ = true;
                } else if (ec) {
                    self.complete(ec);
                    return;
                }
                stream->input_end_ += n;
                break;
            case failing:
                // The alert went out, or could not: the handshake failed either way.
                self.complete(failure);
                return;
            case done:
                if (!ec) {
                    stream->output_.clear();
                    // The buffer just sent takes the next write's records, so that one
                    // buffer of a write's size is kept, not two.
                    if (stream->pending_.empty())
                        stream->output_.swap(stream->pending_);
                }
                self.complete(ec);
                return;
            }
            for (;;) {
                ERR_clear_error();
                const int result = SSL_do_handshake(stream->ssl_);
                boost::system::error_code error;
                const auto step = result == 1 ? Step::done : stream->classify(result, error);
                // What the TLS library wrote goes out before the peer is waited for.
                if (stream->take_output()) {
                    state = step == Step::done ? done : step == Step::failed ? failing : writing;
                    failure = error;
                    boost::asio::async_write(stream->socket_, boost::asio::buffer(stream->output_), std::move(self));
                    return;
                }
                if (step == Step::done) {
                    state = done;
                    boost::asio::post(boost::asio::append(std::move(self), boost::system::error_code{}, std::size_t{0}));
                    return;
                }
                if (step == Step::failed) {
                    state = failing;
                    failure = error;
                    boost::asio::post(std::move(self));
                    return;
                }
                state = reading;
                stream->socket_.async_read_some(stream->input_space(), std::move(self));
                return;
            }
        }
    };

    next_layer_type socket_;
    SSL* ssl_ = nullptr;
    // Received bytes, [input_begin_, input_end_) not yet taken by the TLS library; left
    // uninitialised, so that only what a connection receives takes memory.
    std::unique_ptr<unsigned char[]> input_;
    std::size_t input_begin_ = 0;
    std::size_t input_end_ = 0;
    bool input_eof_ = false;
    // Records written by the TLS library since the last send, and those of the send in
    // flight (kept apart: the TLS library may write while a send is under way).
    std::vector<unsigned char> pending_;
    std::vector<unsigned char> output_;
};

}  // namespace tidewren::util
