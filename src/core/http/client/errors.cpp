// The client's errors and their texts.
#include "core/http/client/errors.hpp"

#include "core/http/client/mod.hpp"

#include "core/json/record.hpp"

#include <fmt/format.h>

#include <ostream>
#include <stdexcept>
#include <variant>

namespace tidewren::http::client {

namespace {

// Gives client failures their wording at two levels. An error code carries only a number, which
// the category turns into fixed text, optionally joined with a detail; a ClientError holds one of
// several kinds of failure and is rendered by a visitor that picks the wording for that kind.
// Failed HTTP answers enter through a builder that takes the message out of the decoded body, and
// their text shows it quoted and escaped.
class ClientCategory final : public util::ErrorCategory {
public:
    const char* name() const noexcept override { return "tidewren.http.client"; }

    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
        case Errc::tls_configuration_failed: return "TLS configuration failed";
        case Errc::invalid_certificate_pem: return "invalid certificate PEM";
        case Errc::invalid_private_key_pem: return "invalid private key PEM";
        case Errc::key_not_of_certificate: return "the private key does not belong to the certificate";
        case Errc::unreadable_server_certificate: return "server certificate unreadable";
        case Errc::invalid_server_certificate: return "server certificate is not valid";
        case Errc::fingerprint_mismatch: return "server certificate fingerprint mismatch";
        case Errc::tls_info_not_found: return "TLS info not found";
        case Errc::certificate_not_found: return "Certificate not found";
        case Errc::peer_key_refused: return "peer key refused";
        case Errc::invalid_url: return "invalid URL";
        case Errc::unsupported_scheme: return "unsupported URL scheme";
        case Errc::unsupported_host: return "unsupported host in URL";
        case Errc::no_host: return "no host in URL";
        case Errc::file_read_failed: return "reading the file failed";
        case Errc::cancelled: return "Upload cancelled";
        case Errc::no_answer: return "no answer in time";
        }
        // Reached by a number that matches no enumerator, since an error code can be built from
        // any int.
        return "unknown client error";
    }

    std::string with_detail(int value, std::string_view detail) const override {
        switch (static_cast<Errc>(value)) {
        // The certificate parser's and checker's own words say it all.
        case Errc::unreadable_server_certificate:
        // The fixed text is dropped here, so an empty detail would leave an empty message.
        case Errc::peer_key_refused: return std::string(detail);
        // The URL follows the fixed words.
        case Errc::invalid_url:
        case Errc::unsupported_host:
        case Errc::no_host: return message(value) + " " + std::string(detail);
        case Errc::unsupported_scheme: return message(value) + " in " + std::string(detail);
        // Builds its own sentence instead of extending the fixed one: detail 5000 gives "no answer
        // within 5000 ms".
        case Errc::no_answer: return "no answer within " + std::string(detail) + " ms";
        default: return util::ErrorCategory::with_detail(value, detail);
        }
    }
};

}  // namespace

const boost::system::error_category& client_category() noexcept {
    // One instance for the whole program, because Boost.System tells categories without an id
    // apart by address. It is built on first use, which C++ makes thread-safe.
    static const ClientCategory instance;
    return instance;
}

// Found by argument-dependent lookup when an Errc is converted to an error_code, which the
// is_error_code_enum specialization in the header allows.
boost::system::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), client_category()};
}

// --- Errors

std::string quoted_message(std::string_view message) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(message.data());
    const auto* end = p + message.size();
    while (p < end) {
        const unsigned char c = *p;
        // Each continue belongs to the while loop, not the switch; only the default case goes on
        // to the checks below.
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
        // Other bytes pass through one at a time, so longer UTF-8 sequences stay intact.
        out += static_cast<char>(c);
        ++p;
    }
    out += '"';
    return out;
}

namespace {

// std::visit needs an overload for every alternative, so a new kind of error does not compile
// until it has its text here.
struct TextOf {
    std::string operator()(const ClientError::StatusCode& e) const {
        // Status 404 with the message gone reads 404;Some("gone"), and without a message 404;None.
        return fmt::format("{};{}", e.error.status,
                           e.error.message ? "Some(" + quoted_message(*e.error.message) + ")" : std::string("None"));
    }
    std::string operator()(const ClientError::Transport& e) const {
        auto text = e.step + ": " + e.code.message();
        // The reason is optional; without this test the text would end in a bare colon.
        if (!e.reason.empty())
            text += ": " + e.reason;
        return text;
    }
    std::string operator()(const ClientError::Json& e) const { return e.error.text(); }
    std::string operator()(const ClientError::Io& e) const { return e.code.message(); }
    std::string operator()(const ClientError::Other& e) const { return e.error.message(); }
    std::string operator()(const ClientError::Cancelled&) const { return make_error_code(Errc::cancelled).message(); }
};

}  // namespace

std::string ClientError::text() const {
    return std::visit(TextOf{}, value_);
}

std::ostream& operator<<(std::ostream& os, const ClientError& error) {
    return os << error.text();
}

// Boost.System's result calls this when value() is asked of a result that holds an error. The
// exception keeps only the text, not the kind of error.
void throw_exception_from_error(const ClientError& error, const boost::source_location&) {
    throw std::runtime_error(error.text());
}

ClientError status_code_error(std::uint16_t status, std::optional<std::string_view> content_type,
                              std::optional<std::string_view> body) {
    StatusCodeError error{status, std::nullopt};
    if (body) {
        auto text = decode_body_text(*body, content_type);
        // A body that parses as an ErrorResponse is reduced to its message; one that does not is
        // kept whole as the message.
        if (auto response = json::read_text<model::ErrorResponse>(text))
            text = std::move(response->message);
        // An empty body or an empty message in the response counts as no message, so the text
        // shows None and not Some("").
        if (!text.empty())
            error.message = std::move(text);
    }
    return ClientError::StatusCode{std::move(error)};
}

}  // namespace tidewren::http::client
