#include "core/util/tls_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace tidewren::util {

namespace asio = boost::asio;
using boost::system::error_code;

// The BIO under the TLS library: reads take from the stream's input, writes append to its
// pending output and never block.
struct TlsBio {
    static int read(BIO* bio, char* out, std::size_t size, std::size_t* read) {
        auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const std::size_t available = stream->input_end_ - stream->input_begin_;
        if (available == 0) {
            *read = 0;
            // At the socket's end the TLS library is told so; before it, to try again.
            if (!stream->input_eof_)
                BIO_set_retry_read(bio);
            // With the retry flag set this 0 reaches classify as SSL_ERROR_WANT_READ; without it,
            // as the end of input.
            return 0;
        }
        const std::size_t n = std::min(size, available);
        std::memcpy(out, stream->input_.get() + stream->input_begin_, n);
        stream->input_begin_ += n;
        *read = n;
        return 1;
    }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        auto& pending = stream->pending_;
        // Doubling up to max_output, never past it: a write of max_write is a little more
        // than max_write once encrypted, and doubling would keep twice that.
        if (pending.capacity() - pending.size() < size)
            pending.reserve(std::max(pending.size() + size, std::min(2 * pending.capacity(), TlsStream::max_output)));
        // Bytes of the buffer's own type, so that the copy is one memmove and not a loop
        // converting each char.
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        pending.insert(pending.end(), bytes, bytes + size);
        *written = size;
        return 1;
    }

    static long control(BIO* bio, int command, long, void*) {
        auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
        switch (command) {
        case BIO_CTRL_FLUSH:
            // The handshake flushes its output and stops if this reports failure; the bytes are
            // already in pending_, so nothing is left to do.
            return 1;
        case BIO_CTRL_PENDING:
            return stream ? static_cast<long>(stream->input_end_ - stream->input_begin_) : 0;
        case BIO_CTRL_WPENDING:
            return 0;
        case BIO_CTRL_EOF:
            return stream && stream->input_eof_ && stream->input_begin_ == stream->input_end_;
        default:
            return 0;
        }
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static const BIO_METHOD* method() {
        static BIO_METHOD* const instance = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tidewren TLS stream");
            if (m == nullptr)
                throw std::bad_alloc();
            BIO_meth_set_read_ex(m, &TlsBio::read);
            BIO_meth_set_write_ex(m, &TlsBio::write);
            BIO_meth_set_ctrl(m, &TlsBio::control);
            BIO_meth_set_create(m, &TlsBio::create);
            return m;
        }();
        return instance;
    }
};

TlsStream::TlsStream(next_layer_type socket, asio::ssl::context& context) : socket_(std::move(socket)) {
    ssl_ = SSL_new(context.native_handle());
    if (ssl_ == nullptr)
        throw boost::system::system_error(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
                                          "SSL_new");
    BIO* bio = BIO_new(TlsBio::method());
    if (bio == nullptr) {
        // The destructor does not run when a constructor throws, so the session is released by
        // hand.
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    // The BIO keeps this raw address, so the stream must stay at the place where it was
    // constructed.
    BIO_set_data(bio, this);
    // One BIO both ways: SSL_set_bio takes the one reference.
    SSL_set_bio(ssl_, bio, bio);
    // Buffers go back while the connection is idle (a client's pooled connections hold
    // none); a server's connection keeps them (keep_tls_buffers). Nobody renegotiates.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

TlsStream::~TlsStream() {
    if (ssl_ != nullptr)
        SSL_free(ssl_);
}

void TlsStream::keep_tls_buffers() {
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

bool TlsStream::has_buffered_input() const {
    return SSL_pending(ssl_) > 0 || input_end_ > input_begin_;
}

TlsStream::Step TlsStream::classify(int result, error_code& ec) {
    if (result == 1)
        return Step::done;
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        return Step::read;
    case SSL_ERROR_ZERO_RETURN:
        ec = asio::error::eof;
        return Step::failed;
    case SSL_ERROR_SYSCALL:
        // The BIO does no system calls: only an end of input shows up here.
        ec = asio::ssl::error::stream_truncated;
        return Step::failed;
    case SSL_ERROR_SSL: {
        const unsigned long code = ERR_get_error();
        // An end without the peer's closing alert can be reported here as well as under
        // SSL_ERROR_SYSCALL; both give stream_truncated, while a proper close gives eof.
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            ec = asio::ssl::error::stream_truncated;
        else
            ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
        return Step::failed;
    }
    default:
        ec = asio::error::fault;
        return Step::failed;
    }
}

error_code TlsStream::encrypt(const void* data, std::size_t size) {
    // SSL_get_error also consults the thread's error queue, so a stale entry would make classify
    // misread this call.
    ERR_clear_error();
    std::size_t written = 0;
    const int result = SSL_write_ex(ssl_, data, size, &written);
    error_code ec;
    // A step of read leaves ec empty, so a write that would need input first is reported as fault.
    if (classify(result, ec) == Step::done && written == size)
        return {};
    return ec ? ec : error_code(asio::error::fault);
}

asio::mutable_buffer TlsStream::input_space() {
    if (input_begin_ == input_end_) {
        input_begin_ = input_end_ = 0;
    } else if (input_begin_ > 0) {
        // Unread bytes move to the front so that the free space is one piece: with input_begin_
        // 100 and input_end_ 300, 200 bytes move and read_size - 200 are free. The ranges may
        // overlap, hence memmove.
        std::memmove(input_.get(), input_.get() + input_begin_, input_end_ - input_begin_);
        input_end_ -= input_begin_;
        input_begin_ = 0;
    }
    if (!input_)
        input_.reset(new unsigned char[read_size]);
    return asio::buffer(input_.get() + input_end_, read_size - input_end_);
}

bool TlsStream::take_output() {
    if (pending_.empty())
        return false;
    // Later writes gather in pending_ while output_ holds this batch; the old contents of output_
    // are discarded, so the caller must be finished with them.
    output_.swap(pending_);
    pending_.clear();
    return true;
}

}  // namespace tidewren::util
