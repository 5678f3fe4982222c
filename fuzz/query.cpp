// The query string of a peer's request target (pin, token, sessionId, fileId).
//
// Properties: every name and value read is well-formed UTF-8; reading a query written
// back from what was read gives the same pairs.

#include "check.hpp"

#include "core/http/server/query.hpp"
#include "core/util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Form-urlencoding of `text`: every byte but the unreserved ones as %XX.
std::string encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    const auto pairs = tidewren::http::server::parse_query(query);
    std::string written;
    for (const auto& [name, value] : pairs) {
        FUZZ_CHECK(tidewren::util::is_valid_utf8(name));
        FUZZ_CHECK(tidewren::util::is_valid_utf8(value));
        if (!written.empty())
            written += '&';
        written += encode(name) + "=" + encode(value);
    }
    FUZZ_CHECK(tidewren::http::server::parse_query(written) == pairs);
    return 0;
}
