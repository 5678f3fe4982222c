// Which request heads say where their body ends in a way the HTTP/1.1 engine reads.

#include "core/http/engine/framing.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tidewren::http::engine {
namespace {

TEST(RequestFraming, OnlyASingleChunkedLastIsRead) {
    const struct {
        unsigned version;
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
        std::string shown;
        for (const auto field : c.fields)
            shown += "[" + std::string(field) + "]";
        EXPECT_EQ(c.expected, request_framing(c.version, c.fields)) << "HTTP/" << c.version << " " << shown;
    }
}

}  // namespace
}  // namespace tidewren::http::engine
