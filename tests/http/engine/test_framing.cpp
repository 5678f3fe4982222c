// Which request heads say where their body ends in a way the HTTP/1.1 engine reads.

#include "core/http/engine/framing.hpp"
#include "core/http/engine/message.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tidewren::http::engine {
namespace {

// Runs request_framing over a table of coding lists and compares its verdict. A list whose last
// coding is a single chunked is readable when it stands alone and unsupported when another coding
// comes before it; a missing, repeated or misplaced chunked is faulty, and so is the field in
// HTTP/1.0.
TEST(RequestFraming, OnlyASingleChunkedLastIsRead) {
    const struct {
        unsigned version;
        // One element per field line. An empty vector is a head without the field, which is
        // readable, while {""} is a field with nothing in it, which is faulty.
        std::vector<std::string_view> fields;
        Framing expected;
    } cases[] = {
        {11, {}, Framing::readable},
        {10, {}, Framing::readable},
        {11, {"chunked"}, Framing::readable},
        {11, {"Chunked"}, Framing::readable},
        {11, {" chunked\t"}, Framing::readable},
        {11, {", chunked,"}, Framing::readable},
        {11, {"gzip"}, Framing::faulty},
        {11, {"identity"}, Framing::faulty},
        {11, {"compress"}, Framing::faulty},
        {11, {"xchunked"}, Framing::faulty},
        {11, {"chunkedx"}, Framing::faulty},
        {11, {"chunked;x=1"}, Framing::faulty},
        {11, {"chunked, identity"}, Framing::faulty},
        {11, {"chunked", "gzip"}, Framing::faulty},
        {11, {"chunked, chunked"}, Framing::faulty},
        {11, {"chunked", "chunked"}, Framing::faulty},
        {11, {""}, Framing::faulty},
        {11, {" , "}, Framing::faulty},
        {10, {"chunked"}, Framing::faulty},
        {11, {"gzip, chunked"}, Framing::unsupported},
        {11, {"gzip", "chunked"}, Framing::unsupported},
    };
    for (const auto& c : cases) {
        // The brackets keep field lines apart in a failure message: one line shows as [gzip,
        // chunked], two lines as [gzip][chunked].
        std::string shown;
        for (const auto field : c.fields)
            shown += "[" + std::string(field) + "]";
        EXPECT_EQ(c.expected, request_framing(c.version, c.fields)) << "HTTP/" << c.version << " " << shown;
    }
}

// A target in absolute form names its authority and, in origin form, what it asks for;
// every other form is left to the routes as it stands.
TEST(AbsoluteTarget, TheAuthorityAndTheOriginFormOfTheRest) {
    struct Case {
        std::string_view target;
        // Empty when absolute_target must give nothing; otherwise the authority, then the origin
        // form.
        std::optional<std::pair<std::string, std::string>> absolute;
    };
    const std::vector<Case> cases{
        {"https://127.0.0.1/api/tidewren/v2/info", std::pair{"127.0.0.1", "/api/tidewren/v2/info"}},
        {"HTTP://[fe80::1]:53318/a?b=/c", std::pair{"[fe80::1]:53318", "/a?b=/c"}},
        {"http://host", std::pair{"host", "/"}},
        {"http://host?x=1", std::pair{"host", "/?x=1"}},
        {"/api/tidewren/v2/info", std::nullopt},
        {"http:///api/tidewren/v2/info", std::nullopt},
        {"ftp://host/a", std::nullopt},
        {"*", std::nullopt},
        {"host:443", std::nullopt},
        {"/redirect?to=http://elsewhere/", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto absolute = absolute_target(c.target);
        // Stops the test on a mismatch, so c.absolute holds a value wherever it is dereferenced
        // below.
        ASSERT_EQ(c.absolute.has_value(), absolute.has_value()) << c.target;
        if (absolute) {
            EXPECT_EQ(c.absolute->first, absolute->authority) << c.target;
            EXPECT_EQ(c.absolute->second, absolute->origin_form) << c.target;
        }
    }
}

}  // namespace
}  // namespace tidewren::http::engine
