#pragma once
// The query string of a request target as the handlers read it: `pin`, `token`,
// `sessionId`, `fileId`.

#include <map>
#include <string>
#include <string_view>

namespace tidewren::http::server {

/// Reads `query` (the text after "?", empty when there is none) as form-urlencoded pairs:
/// pieces split at "&" (empty ones skipped), each split at its first "=" (no "=" gives an
/// empty value); "+" reads as a space and "%XX" as that byte, a "%" without two hex digits
/// is kept as it is; the decoded bytes are read as UTF-8, each ill-formed part replaced by
/// U+FFFD. A name given again replaces the earlier value.
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace tidewren::http::server
