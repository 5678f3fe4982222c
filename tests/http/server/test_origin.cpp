// Which Origin headers name this server's own origin, as the request reached it.

#include "core/http/server/origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tidewren::http::server {
namespace {

TEST(OwnOrigin, IsTheSchemeHostAndPortTheRequestReached) {
    const struct {
        std::string_view origin;
        // nullopt is a request without a Host header, "" one with an empty header; neither can
        // match an origin.
        std::optional<std::string_view> host;
        bool secure;
        bool own;
    } cases[] = {
        {"https://10.0.0.5:53318", "10.0.0.5:53318", true, true},
        {"http://10.0.0.5:53318", "10.0.0.5:53318", false, true},
        {"HTTPS://Desk.Local:53318", "desk.local:53318", true, true},
        {"https://[fe80::1]:53318", "[FE80::1]:53318", true, true},
        {"https://desk", "desk:443", true, true},
        {"https://desk:443", "desk", true, true},
        {"http://desk", "desk:80", false, true},
        // Another scheme, host or port.
        {"http://10.0.0.5:53318", "10.0.0.5:53318", true, false},
        {"https://10.0.0.5:53318", "10.0.0.5:53318", false, false},
        {"https://10.0.0.6:53318", "10.0.0.5:53318", true, false},
        {"https://10.0.0.5:53319", "10.0.0.5:53318", true, false},
        {"https://10.0.0.5", "10.0.0.5:53318", true, false},
        {"https://desk:80", "desk", true, false},
        {"https://attacker.example", "10.0.0.5:53318", true, false},
        {"https://10.0.0.5.attacker.example:53318", "10.0.0.5:53318", true, false},
        {"https://[fe80::2]:53318", "[fe80::1]:53318", true, false},
        // What no page of this server sends.
        {"null", "10.0.0.5:53318", true, false},
        {"", "10.0.0.5:53318", true, false},
        {"https://", "10.0.0.5:53318", true, false},
        {"10.0.0.5:53318", "10.0.0.5:53318", true, false},
        {"https://10.0.0.5:53318/", "10.0.0.5:53318", true, false},
        {"https://user@10.0.0.5:53318", "10.0.0.5:53318", true, false},
        {"https://10.0.0.5:", "10.0.0.5:", true, false},
        {"https://10.0.0.5:x", "10.0.0.5:x", true, false},
        {"https://10.0.0.5:99999", "10.0.0.5:99999", true, false},
        {"https://[fe80::1:53318", "[fe80::1:53318", true, false},
        {"https://10.0.0.5:53318", std::nullopt, true, false},
        {"https://10.0.0.5:53318", "", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.own, is_own_origin(c.origin, c.host, c.secure))
            << "Origin " << c.origin << ", Host " << c.host.value_or("<none>") << (c.secure ? ", TLS" : ", plain");
}

}  // namespace
}  // namespace tidewren::http::server
