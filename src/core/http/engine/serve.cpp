/*
 * Picks the protocol of a new connection from its first bytes and hands the connection to the
 * matching engine. sniff() reads just enough to decide, and serve() passes those bytes on, since
 * they are already gone from the socket and the engine could not read them again. Both public
 * overloads share this one template, for plain TCP and for TLS.
 */
#include "core/http/engine/serve.hpp"

#include "core/http/engine/h1.hpp"
#include "core/http/engine/h2_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>
#include <string>

namespace tidewren::http::engine {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Reads until the bytes either are the HTTP/2 preface or cannot become it. Nothing when
// the peer left before sending anything.
template <class Stream>
asio::awaitable<std::optional<std::string>> sniff(Stream& stream) {
    std::string seen;
    std::array<char, 1024> chunk{};
    // Goes on only while `seen` is a shorter prefix of the preface. "P" could still become it, so
    // another read follows; "PO" differs at the second byte and ends the loop. One read can bring
    // more than the preface, and the surplus stays in `seen`.
    while (seen.size() < http2_preface.size() &&
           std::string_view(seen) == http2_preface.substr(0, seen.size())) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // Bytes that came before the error are still returned, so the HTTP/1.1 engine gets to
        // judge an incomplete start.
        if (ec)
            co_return seen.empty() ? std::nullopt : std::optional<std::string>(seen);
        seen.append(chunk.data(), n);
    }
    co_return seen;
}

template <class Stream>
asio::awaitable<error_code> serve(Stream& stream, Handler handler, runtime::CancellationToken stop,
                                  Watchdog& watchdog, AnswersAtOnce answers_at_once) {
    auto initial = co_await sniff(stream);
    if (!initial)
        co_return error_code();
    if (initial->size() >= http2_preface.size() && initial->starts_with(http2_preface))
        co_return co_await serve_http2(stream, std::move(*initial), std::move(handler), std::move(stop), &watchdog);
    co_return co_await serve_http1(stream, std::move(*initial), std::move(handler), &watchdog,
                                   std::move(answers_at_once));
}

}  // namespace

asio::awaitable<error_code> serve_http(asio::ip::tcp::socket& stream, Handler handler,
                                       runtime::CancellationToken stop, Watchdog& watchdog,
                                       AnswersAtOnce answers_at_once) {
    // Handler and token move into the coroutine's own frame, but `stream` and `watchdog` stay
    // references: both must outlive the returned awaitable.
    return serve(stream, std::move(handler), std::move(stop), watchdog, std::move(answers_at_once));
}

asio::awaitable<error_code> serve_http(util::TlsStream& stream, Handler handler, runtime::CancellationToken stop,
                                       Watchdog& watchdog, AnswersAtOnce answers_at_once) {
    return serve(stream, std::move(handler), std::move(stop), watchdog, std::move(answers_at_once));
}

}  // namespace tidewren::http::engine
