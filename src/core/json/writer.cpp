/*
 * Appends compact JSON to one string, using a single flag instead of a stack of open containers.
 * Values, keys and opening brackets go through separate(), which writes a comma if the flag is
 * set. A finished value or closed container sets the flag; an opening bracket or a key clears it.
 * Text accumulates until take() hands it over.
 */
#include "core/json/writer.hpp"

#include "core/util/utf8.hpp"

#include <charconv>
#include <utility>

namespace tidewren::json {

void Writer::separate() {
    if (need_comma_)
        out_ += ',';
}

Writer& Writer::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
    return *this;
}

// Skips separate(), so no comma lands before the bracket. The flag is set even for an empty
// object, since it is now a finished sibling: `[{},1]`.
Writer& Writer::end_object() {
    out_ += '}';
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

// Clearing the flag lets the value follow the colon directly; the value then sets it again for the
// next key.
Writer& Writer::key(std::string_view k) {
    separate();
    write_escaped(k);
    out_ += ':';
    need_comma_ = false;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    separate();
    write_escaped(s);
    need_comma_ = true;
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
    return *this;
}

Writer& Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
    return *this;
}

Writer& Writer::number(std::uint64_t u) {
    separate();
    // The longest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room
    // and its error code is not checked.
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, u).ptr);
    need_comma_ = true;
    return *this;
}

Writer& Writer::number(std::int64_t i) {
    separate();
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, i).ptr);
    need_comma_ = true;
    return *this;
}

std::string Writer::take() {
    need_comma_ = false;
    return std::exchange(out_, {});
}

// Bytes from `run` up to `p` are scanned but not yet appended. Each replacement must flush them
// first, then restart `run` after the replaced bytes.
void Writer::write_escaped(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;  // bytes written as they are, appended in one go
    auto flush = [&] { out_.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(p)); };

    out_.reserve(out_.size() + s.size() + 2);
    out_ += '"';
    while (p != end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            const auto step = util::utf8_step(p, end);
            if (!step.valid) {
                flush();
                out_ += "\xEF\xBF\xBD";
                run = p + step.length;
            }
            p += step.length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        flush();
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xF];
        }
        run = ++p;
    }
    flush();
    out_ += '"';
}

}  // namespace tidewren::json
