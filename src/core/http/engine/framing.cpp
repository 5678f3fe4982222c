/*
 * Decides from a request's Transfer-Encoding fields whether the end of its body can be found. The
 * fields are split at commas into one list of codings, and the verdict rests on where `chunked`
 * stands in it: last and alone, last after others, or elsewhere.
 */
#include "core/http/engine/framing.hpp"

#include "core/util/ascii.hpp"

#include <algorithm>
#include <vector>

namespace tidewren::http::engine {

namespace {

constexpr std::string_view chunked = "chunked";
constexpr std::string_view whitespace = " \t";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

// Only the received text is lowered, `chunked` being lower case already; the size check keeps
// std::equal within it.
bool is_chunked(std::string_view coding) {
    return coding.size() == chunked.size() &&
           std::equal(coding.begin(), coding.end(), chunked.begin(),
                      [](char a, char b) { return util::ascii_lower(a) == b; });
}

}  // namespace

Framing request_framing(unsigned version, std::span<const std::string_view> transfer_encodings) {
    if (transfer_encodings.empty())
        return Framing::readable;
    // An HTTP/1.0 recipient may not know the field: its framing cannot be relied on.
    if (version < 11)
        return Framing::faulty;
    // Every field's list, in order, as one list; empty elements count for nothing.
    std::vector<std::string_view> codings;
    for (const auto field : transfer_encodings) {
        std::size_t start = 0;
        // In "gzip, chunked" the comma is at 4, so the next element starts at 5 and runs to 13;
        // start then becomes 14 and ends the loop.
        while (start <= field.size()) {
            auto end = field.find(',', start);
            if (end == std::string_view::npos)
                end = field.size();
            if (const auto coding = trim(field.substr(start, end - start)); !coding.empty())
                codings.push_back(coding);
            start = end + 1;
        }
    }
    if (codings.empty() || !is_chunked(codings.back()))
        return Framing::faulty;
    // The list is not empty here, so end() - 1 is valid.
    if (std::any_of(codings.begin(), codings.end() - 1, is_chunked))
        return Framing::faulty;
    return codings.size() == 1 ? Framing::readable : Framing::unsupported;
}

}  // namespace tidewren::http::engine
