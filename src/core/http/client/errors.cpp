// The client's errors and their texts.
#include "core/http/client/mod.hpp"

#include "core/json/record.hpp"

#include <fmt/format.h>

#include <ostream>
#include <stdexcept>
#include <variant>

namespace tidewren::http::client {

// --- Errors

std::string quoted_message(std::string_view message) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(message.data());
    const auto* end = p + message.size();
    while (p < end) {
        const unsigned char c = *p;
        switch (c) {
        case '"': out += "\\\""; ++p; continue;
        case '\\': out += "\\\\"; ++p; continue;
        case '\0': out += "\\0"; ++p; continue;
        case '\t': out += "\\t"; ++p; continue;
        case '\r': out += "\\r"; ++p; continue;
        case '\n': out += "\\n"; ++p; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++p;
            continue;
        }
        // U+0080..U+009F, the second block of control characters, is C2 80..C2 9F.
        if (c == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", p[1]);
            p += 2;
            continue;
        }
        out += static_cast<char>(c);
        ++p;
    }
    out += '"';
    return out;
}

namespace {

struct TextOf {
    std::string operator()(const ClientError::StatusCode& e) const {
        return fmt::format("{};{}", e.error.status,
                           e.error.message ? "Some(" + quoted_message(*e.error.message) + ")" : std::string("None"));
    }
    std::string operator()(const ClientError::Transport& e) const {
        auto text = e.step + ": " + e.code.message();
        if (!e.reason.empty())
            text += ": " + e.reason;
        return text;
    }
    std::string operator()(const ClientError::Json& e) const { return e.error.text(); }
    std::string operator()(const ClientError::Io& e) const { return e.code.message(); }
    std::string operator()(const ClientError::Other& e) const { return e.message; }
    std::string operator()(const ClientError::Cancelled&) const { return "Upload cancelled"; }
};

}  // namespace

std::string ClientError::text() const {
    return std::visit(TextOf{}, value_);
}

std::ostream& operator<<(std::ostream& os, const ClientError& error) {
    return os << error.text();
}

void throw_exception_from_error(const ClientError& error, const boost::source_location&) {
    throw std::runtime_error(error.text());
}

ClientError status_code_error(std::uint16_t status, std::optional<std::string_view> content_type,
                              std::optional<std::string_view> body) {
    StatusCodeError error{status, std::nullopt};
    if (body) {
        auto text = decode_body_text(*body, content_type);
        if (auto response = json::read_text<model::ErrorResponse>(text))
            text = std::move(response->message);
        if (!text.empty())
            error.message = std::move(text);
    }
    return ClientError::StatusCode{std::move(error)};
}

}  // namespace tidewren::http::client
