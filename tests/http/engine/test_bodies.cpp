// Request bodies reach handlers in large pieces on both engines: an upload that has
// piled up while its handler was busy arrives a block at a time, never a TLS record or a
// socket read at a time. curl uploads over TLS on loopback, inside the test's own network
// namespace.

#include "core/http/engine/h1.hpp"
#include "core/http/engine/h2_connection.hpp"
#include "core/http/engine/serve.hpp"
#include "core/identity/certificate.hpp"
#include "core/model/blocks.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/strand.hpp"
#include "core/util/tls_stream.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tidewren::http::engine {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Reads the preface as the real listener does, then serves with the engine it names.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, Handler handler,
                            runtime::CancellationToken stop) {
    util::TlsStream stream(std::move(socket), *tls);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_result); ec)
        co_return;
    std::string initial;
    char piece[1024];
    while (initial.size() < http2_preface.size() && http2_preface.starts_with(initial)) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece), as_result);
        if (ec)
            co_return;
        initial.append(piece, n);
    }
    if (initial.starts_with(http2_preface))
        co_await serve_http2(stream, std::move(initial), std::move(handler), stop);
    else
        co_await serve_http1(stream, std::move(initial), std::move(handler));
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls, Handler handler,
                                  runtime::CancellationToken stop) {
    using namespace runtime;  // the race operator
    for (;;) {
        auto next = co_await (acceptor.async_accept(as_result) || stop.cancelled());
        if (next.index() == 1)
            co_return;
        auto [ec, socket] = std::get<0>(std::move(next));
        if (ec)
            co_return;
        asio::co_spawn(tidewren::runtime::task_strand(acceptor.get_executor()),
                       serve(std::move(socket), tls, handler, stop) || stop.cancelled(), asio::detached);
    }
}

// Takes the body a piece at a time with a pause after each, as a busy disk would, and
// answers "<pieces> <bytes>".
asio::awaitable<Response> count_pieces(Request request) {
    std::size_t pieces = 0;
    std::size_t bytes = 0;
    for (;;) {
        auto read = co_await request.body->next();
        if (!read)
            co_return Response::bytes(500, "text/plain", read.error().message());
        if (!*read)
            break;
        ++pieces;
        bytes += (**read).size();
        asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
        co_await pause.async_wait(as_result);
    }
    co_return Response::bytes(200, "text/plain", std::to_string(pieces) + " " + std::to_string(bytes));
}

TEST(RequestBodies, ArriveInPiecesOfABlockOnBothEngines) {
    runtime::Runtime rt;
    const auto generated = identity::generate_certificate().value();
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate(asio::buffer(generated.certificate_der), asio::ssl::context::asn1);
    tls->use_private_key(asio::buffer(generated.private_key_der), asio::ssl::context::asn1);
    tcp::acceptor acceptor(rt.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    runtime::CancellationToken stop;
    asio::co_spawn(tidewren::runtime::task_strand(rt.executor()), accept_loop(acceptor, tls, count_pieces, stop), asio::detached);

    constexpr std::size_t size = 8 << 20;
    const auto dir = test::make_temp_dir("tw-bodies");
    test::write_random_file(dir / "upload", size);
    // Read 512 bytes or one TLS record at a time, the upload would come in thousands of
    // pieces; a block at a time it takes a few dozen. Allow for the blocks a fast reader
    // hands on before they are full.
    constexpr std::size_t most_pieces = size / (64 * 1024);
    static_assert(model::block_size >= 4 * 64 * 1024);

    const struct {
        const char* name;
        std::vector<std::string> args;
    } forms[] = {
        {"HTTP/1.1 with Content-Length", {"--http1.1"}},
        {"HTTP/1.1 chunked", {"--http1.1", "-H", "Transfer-Encoding: chunked"}},
        {"HTTP/2", {"--http2-prior-knowledge"}},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        std::vector<std::string> args = {"-sS", "-k", "-H", "Expect:", "--data-binary", "@" + (dir / "upload").string()};
        args.insert(args.end(), form.args.begin(), form.args.end());
        args.push_back("https://127.0.0.1:" + std::to_string(port) + "/upload");
        test::Process curl("/usr/bin/curl", args);
        const auto status = curl.wait(60s);
        ASSERT_EQ(status, 0) << curl.stderr_text();
        const auto answer = curl.stdout_rest();
        const auto space = answer.find(' ');
        ASSERT_NE(space, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(space + 1), std::to_string(size));
        const auto pieces = std::stoul(answer.substr(0, space));
        EXPECT_GE(pieces, size / model::block_size);
        EXPECT_LE(pieces, most_pieces) << "the body came in pieces of " << size / pieces << " bytes on average";
    }
    stop.cancel();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tidewren::http::engine
