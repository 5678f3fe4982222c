#pragma once
// Whether a request comes from one of this server's own pages. A browser names the page
// that makes a request in its Origin header; a page of another site may send a "simple"
// request (a POST of text/plain) anywhere without asking first, so the endpoints that
// change state refuse a request whose Origin is another one. Native peers send no Origin.

#include <optional>
#include <string_view>

namespace tidewren::http::server {

/// Whether `origin` (the Origin header's value) is this server's own origin as the
/// request reached it: the scheme of the connection ("https" when `secure`, else
/// "http"), the host of the request's Host header and its port (the scheme's default,
/// 443 or 80, when either leaves it out). Scheme and host compare without regard to ASCII
/// case. "null", a value with a path or user info, and a request without Host are never
/// the own origin.
bool is_own_origin(std::string_view origin, std::optional<std::string_view> host, bool secure);

}  // namespace tidewren::http::server
