#pragma once
// A connection without a socket: reads give the bytes of a fixed input, then end of
// stream; writes are taken whole and dropped. The server engines are instantiated for it
// (serve_http1, serve_http2), so a whole connection can be run on an io_context from
// bytes alone, as the fuzz targets do.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

namespace tidewren::util {

class MemoryStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using lowest_layer_type = MemoryStream;

    /// Reads give `input`, at most `most_per_read` bytes per read.
    MemoryStream(executor_type executor, std::string input,
                 std::size_t most_per_read = std::numeric_limits<std::size_t>::max())
        : executor_(std::move(executor)), input_(std::move(input)), most_per_read_(std::max<std::size_t>(most_per_read, 1)) {}

    executor_type get_executor() const noexcept { return executor_; }
    MemoryStream& lowest_layer() noexcept { return *this; }

    /// Input bytes not yet read.
    std::size_t available() const noexcept { return input_.size() - read_; }
    /// Bytes written so far.
    std::size_t written() const noexcept { return written_; }

    void shutdown(boost::asio::socket_base::shutdown_type, boost::system::error_code& ec) { ec = {}; }

    /// Completes, never inline, with the next input bytes, or with eof once they are all read.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (boost::asio::buffer_size(buffers) == 0) {
                    // As a socket does: an empty read succeeds at once.
                } else if (read_ == input_.size()) {
                    ec = boost::asio::error::eof;
                } else {
                    const auto take = std::min(input_.size() - read_, most_per_read_);
                    n = boost::asio::buffer_copy(buffers, boost::asio::buffer(input_.data() + read_, take));
                    read_ += n;
                }
                complete(std::move(handler), ec, n);
            },
            token, buffers);
    }

    /// Completes, never inline, with every byte given taken.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                const auto n = boost::asio::buffer_size(buffers);
                written_ += n;
                complete(std::move(handler), {}, n);
            },
            token, buffers);
    }

private:
    template <class Handler>
    void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
        auto executor = boost::asio::get_associated_executor(handler, executor_);
        boost::asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
    }

    executor_type executor_;
    std::string input_;
    std::size_t most_per_read_;
    std::size_t read_ = 0;
    std::size_t written_ = 0;
};

/// Whether input is left: what a socket would have ready.
inline bool readable_now(MemoryStream& stream) {
    return stream.available() > 0;
}

}  // namespace tidewren::util
