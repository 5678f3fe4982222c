#pragma once
// One whole server connection from bytes alone: an engine serves a MemoryStream holding
// the input on an io_context of its own, with a handler that does what the real ones do
// with a request (reads its query, reads its body chunk by chunk or whole as a JSON
// record, answers early, streams an answer), until the input runs out and every task
// has ended.

#include "check.hpp"

#include "core/http/server/common/collect_to_json.hpp"
#include "core/http/server/error.hpp"
#include "core/http/server/exchange.hpp"
#include "core/http/server/query.hpp"
#include "core/model/transfer.hpp"
#include "core/model/wire.hpp"
#include "core/util/memory_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tidewren::fuzz {

namespace asio = boost::asio;
namespace server = tidewren::http::server;

/// Chunks of a streamed answer.
inline constexpr std::size_t answer_chunks = 3;
inline constexpr std::string_view answer_chunk = "streamed answer chunk\n";

inline asio::awaitable<void> produce(model::ContentSink sink) {
    for (std::size_t i = 0; i < answer_chunks; ++i)
        if (!co_await sink.send(model::Chunk(std::string(answer_chunk))))
            co_return;
    co_await sink.finish();
}

/// By the path's end, as the real endpoints go: ".../prepare-upload" reads the body whole as
/// a transfer request, ".../cancel" answers 403 before reading the body, ".../download"
/// answers with a stream (of the length the query's `length` states, right or wrong, else
/// of no stated length); any other path (".../upload") reads the body chunk by chunk and
/// answers with its size.
inline asio::awaitable<server::Response> handle(server::Request request) {
    const auto query = server::parse_query(request.query);
    if (request.path.ends_with("/prepare-upload")) {
        auto record = co_await server::common::collect_json<model::PrepareUploadRequestDtoV2>(*request.body);
        if (!record)
            co_return record.error().render();
        model::PrepareUploadResponseDtoV2 answer;
        answer.session_id = record->info.fingerprint;
        for (const auto& [id, file] : record->files)
            answer.files.emplace(id, file.file_name);
        co_return server::Response::bytes(200, "application/json", model::to_json(answer));
    }
    if (request.path.ends_with("/cancel"))
        co_return server::ServerError::custom(403, "Forbidden").render();
    if (request.path.ends_with("/download")) {
        auto [sink, stream] = model::make_content_channel();
        asio::co_spawn(co_await asio::this_coro::executor, produce(std::move(sink)), asio::detached);
        server::Response response;
        response.body = std::move(stream);
        if (const auto length = query.find("length"); length != query.end()) {
            std::uint64_t n = 0;
            std::from_chars(length->second.data(), length->second.data() + length->second.size(), n);
            response.content_length = n;
        }
        co_return response;
    }
    std::uint64_t received = 0;
    for (;;) {
        auto piece = co_await request.body->next();
        if (!piece)
            co_return server::ServerError::bad_request("broken body").render();
        if (!*piece)
            break;
        FUZZ_CHECK(!(*piece)->empty());
        received += (*piece)->size();
    }
    co_return server::Response::bytes(200, "text/plain", std::to_string(received));
}

/// Runs `serve(stream)` to its end on an io_context of its own, and everything it
/// started; an exception out of it is a crash.
template <class Serve>
void run_connection(std::string input, std::size_t most_per_read, Serve serve) {
    asio::io_context io;
    util::MemoryStream stream(io.get_executor(), std::move(input), most_per_read);
    std::exception_ptr failure;
    bool ended = false;
    // On a strand, as the server runs every connection.
    asio::co_spawn(asio::make_strand(io), serve(stream), [&](std::exception_ptr e, boost::system::error_code) {
        failure = e;
        ended = true;
    });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    FUZZ_CHECK(ended);
}

/// How much one read gives, from the input's length: all there is, or a few bytes at a
/// time, so that heads, frames and bodies also arrive cut in pieces.
inline std::size_t read_size(std::size_t size) {
    return size % 4 == 0 ? 1 + size % 61 : size;
}

}  // namespace tidewren::fuzz
