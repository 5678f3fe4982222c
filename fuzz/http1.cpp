// A whole HTTP/1.1 connection from a peer's bytes: serve_http1 (the session: Beast's head
// parser, the body framing with the chunked decoder, keep-alive, answers written, the
// lingering close after an early answer) with the handler of serve.hpp, over a
// MemoryStream. The first bytes go in as those the server read while telling HTTP/1.1
// from HTTP/2.

#include "serve.hpp"

#include "core/http/engine/h1.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine = tidewren::http::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t sniffed = std::min<std::size_t>(size, size % 25);
    tidewren::fuzz::run_connection(input.substr(sniffed), tidewren::fuzz::read_size(size),
                                   [initial = input.substr(0, sniffed)](tidewren::util::MemoryStream& stream) {
                                       return engine::serve_http1(stream, initial, tidewren::fuzz::handle);
                                   });
    return 0;
}
