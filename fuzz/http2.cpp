// A whole HTTP/2 connection from a peer's bytes: serve_http2 (the nghttp2 session, the
// read and write loops, streams, flow control, request bodies and streamed answers) with
// the handler of serve.hpp, over a MemoryStream. As the server does, only an input that
// starts with the client preface is served as HTTP/2; the preface and a few bytes more go
// in as those the server read while telling HTTP/2 from HTTP/1.1.

#include "serve.hpp"

#include "core/http/engine/h2_connection.hpp"
#include "core/http/engine/serve.hpp"
#include "core/runtime/cancellation.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine = tidewren::http::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!input.starts_with(engine::http2_preface))
        return 0;
    const std::size_t sniffed = std::min(size, engine::http2_preface.size() + size % 9);
    tidewren::fuzz::run_connection(input.substr(sniffed), tidewren::fuzz::read_size(size),
                                   [initial = input.substr(0, sniffed)](tidewren::util::MemoryStream& stream) {
                                       return engine::serve_http2(stream, initial, tidewren::fuzz::handle,
                                                                  tidewren::runtime::CancellationToken());
                                   });
    return 0;
}
