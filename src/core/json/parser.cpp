#include "core/json/parser.hpp"

#include "core/util/hex.hpp"
#include "core/util/utf8.hpp"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>

// Hand-written because Boost.JSON's parser reports no positions for values and silently keeps the last duplicated key.

namespace tidewren::json {

namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_string = "EOF while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }


/// Recursive descent over one text. Error convention: the failing function records the
/// error and returns false; positions count the offending byte as consumed.
class Parser {
public:
    explicit Parser(std::string_view text)
        : p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()) {}

    Result<Value> run() {
        Value value;
        if (parse_value(value)) {
            skip_whitespace();
            if (p_ == end_)
                return value;
            fail_here("trailing characters");
        }
        return std::move(*error_);
    }

private:
    /// Position just after the last consumed byte; only valid while no newline was consumed
    /// since the last `skip_whitespace` (true everywhere but in errors: strings hold none).
    Position here() const { return {line_, static_cast<std::size_t>(p_ - line_start_)}; }

    Position position_of(const char* consumed_to) const {
        std::size_t line = line_;
        const char* start = line_start_;
        while (start != consumed_to) {
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', consumed_to - start));
            if (!newline)
                break;
            ++line;
            start = newline + 1;
        }
        return {line, static_cast<std::size_t>(consumed_to - start)};
    }

    bool fail(std::string_view message, const char* consumed_to) {
        error_.emplace(std::string(message), position_of(consumed_to));
        return false;
    }

    /// Fails at the byte under the cursor, or at the end of input.
    bool fail_here(std::string_view message) { return fail(message, p_ == end_ ? end_ : p_ + 1); }

    void skip_whitespace() {
        for (; p_ != end_; ++p_) {
            const char c = *p_;
            if (c == '\n') {
                ++line_;
                line_start_ = p_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
        }
    }

    bool parse_value(Value& out) {
        skip_whitespace();
        if (p_ == end_)
            return fail(eof_value, end_);
        switch (*p_) {
        case 'n':
            if (!parse_literal("null"))
                return false;
            out = Value::make_null(here());
            return true;
        case 't':
            if (!parse_literal("true"))
                return false;
            out = Value::make_boolean(true, here());
            return true;
        case 'f':
            if (!parse_literal("false"))
                return false;
            out = Value::make_boolean(false, here());
            return true;
        case '"': {
            std::string s;
            if (!parse_string(s))
                return false;
            out = Value::make_string(std::move(s), here());
            return true;
        }
        case '[':
            return parse_array(out);
        case '{':
            return parse_object(out);
        default:
            if (*p_ == '-' || is_digit(*p_))
                return parse_number(out);
            return fail_here("expected value");
        }
    }

    bool parse_literal(std::string_view literal) {
        for (char c : literal) {
            if (p_ == end_)
                return fail(eof_value, end_);
            if (*p_ != c)
                return fail_here("expected ident");
            ++p_;
        }
        return true;
    }

    /// Consumes the opening bracket of an array or object.
    bool enter() {
        if (++depth_ > max_depth)
            return fail_here("recursion limit exceeded");
        ++p_;
        return true;
    }

    bool parse_array(Value& out) {
        if (!enter())
            return false;
        Value::Array items;
        skip_whitespace();
        if (p_ == end_)
            return fail(eof_list, end_);
        if (*p_ != ']') {
            for (;;) {
                if (!parse_value(items.emplace_back()))
                    return false;
                skip_whitespace();
                if (p_ == end_)
                    return fail(eof_list, end_);
                if (*p_ == ']')
                    break;
                if (*p_ != ',')
                    return fail_here("expected `,` or `]`");
                ++p_;
                skip_whitespace();
                if (p_ == end_)
                    return fail(eof_value, end_);
                if (*p_ == ']')
                    return fail_here("trailing comma");
            }
        }
        ++p_;
        --depth_;
        out = Value::make_array(std::move(items), here());
        return true;
    }

    bool parse_object(Value& out) {
        if (!enter())
            return false;
        Value::Object members;
        skip_whitespace();
        if (p_ == end_)
            return fail(eof_object, end_);
        if (*p_ != '}') {
            for (;;) {
                if (*p_ != '"')
                    return fail_here("key must be a string");
                Member& member = members.emplace_back();
                if (!parse_string(member.key))
                    return false;
                member.key_end = here();
                skip_whitespace();
                if (p_ == end_)
                    return fail(eof_object, end_);
                if (*p_ != ':')
                    return fail_here("expected `:`");
                ++p_;
                if (!parse_value(member.value))
                    return false;
                skip_whitespace();
                if (p_ == end_)
                    return fail(eof_object, end_);
                if (*p_ == '}')
                    break;
                if (*p_ != ',')
                    return fail_here("expected `,` or `}`");
                ++p_;
                skip_whitespace();
                if (p_ == end_)
                    return fail(eof_value, end_);
                if (*p_ == '}')
                    return fail_here("trailing comma");
            }
        }
        ++p_;
        --depth_;
        out = Value::make_object(std::move(members), here());
        return true;
    }

    /// Cursor on the opening quote; `out` is empty. Runs without escapes are appended in one go.
    bool parse_string(std::string& out) {
        ++p_;
        const char* run = p_;
        for (;;) {
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++p_;
            }
            if (p_ == end_)
                return fail(eof_string, end_);
            const auto c = static_cast<unsigned char>(*p_);
            if (c >= 0x80) {
                const auto* bytes = reinterpret_cast<const unsigned char*>(p_);
                const auto step = util::utf8_step(bytes, reinterpret_cast<const unsigned char*>(end_));
                if (!step.valid) {
                    // A sequence cut short by the end of input is a truncated text, not a bad one.
                    if (p_ + step.length == end_ && c >= 0xC2 && c <= 0xF4)
                        return fail(eof_string, end_);
                    return fail_here("invalid unicode code point");
                }
                p_ += step.length;
                continue;
            }
            out.append(run, p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20)
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            ++p_;  // backslash
            if (p_ == end_)
                return fail(eof_string, end_);
            switch (*p_++) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                if (!parse_unicode_escape(out))
                    return false;
                break;
            default:
                return fail("invalid escape", p_);
            }
            run = p_;
        }
    }

    bool parse_hex4(std::uint32_t& out) {
        if (end_ - p_ < 4)
            return fail(eof_string, end_);
        out = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const int digit = util::hex_value(*p_);
            if (digit < 0)
                return fail_here("invalid escape");
            out = out * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    /// Cursor after `\u`. Surrogates must come as a leading/trailing pair.
    bool parse_unicode_escape(std::string& out) {
        std::uint32_t unit = 0;
        if (!parse_hex4(unit))
            return false;
        // A trailing surrogate alone gets the same message as a leading one alone.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return fail("lone leading surrogate in hex escape", p_);
        if (unit < 0xD800 || unit > 0xDBFF) {
            util::append_utf8(out, unit);
            return true;
        }
        for (char expected : {'\\', 'u'}) {
            if (p_ == end_)
                return fail(eof_string, end_);
            if (*p_ != expected)
                return fail_here("unexpected end of hex escape");
            ++p_;
        }
        std::uint32_t trailing = 0;
        if (!parse_hex4(trailing))
            return false;
        if (trailing < 0xDC00 || trailing > 0xDFFF)
            return fail("lone leading surrogate in hex escape", p_);
        util::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
        return true;
    }

    /// Fails unless the cursor is on a digit, then consumes the run of digits.
    bool parse_digits() {
        if (p_ == end_)
            return fail(eof_value, end_);
        if (!is_digit(*p_))
            return fail_here("invalid number");
        while (p_ != end_ && is_digit(*p_))
            ++p_;
        return true;
    }

    bool parse_number(Value& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative)
            ++p_;
        const char* int_start = p_;
        if (p_ != end_ && *p_ == '0') {
            ++p_;
            if (p_ != end_ && is_digit(*p_))
                return fail_here("invalid number");
        } else if (!parse_digits()) {
            return false;
        }
        const char* int_end = p_;
        const char* frac_start = nullptr;
        const char* frac_end = nullptr;
        long long exponent = 0;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            frac_start = p_;
            if (!parse_digits())
                return false;
            frac_end = p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool negative_exponent = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
                negative_exponent = *p_++ == '-';
            const char* exp_start = p_;
            if (!parse_digits())
                return false;
            for (const char* d = exp_start; d != p_ && exponent < 1'000'000'000; ++d)
                exponent = exponent * 10 + (*d - '0');
            if (negative_exponent)
                exponent = -exponent;
        } else if (!frac_start) {
            // An integer literal stays exact when it fits 64 bits.
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (const char* d = int_start; d != int_end && fits; ++d) {
                const auto digit = static_cast<std::uint64_t>(*d - '0');
                fits = magnitude <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
                magnitude = magnitude * 10 + digit;
            }
            constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
            if (fits && !negative) {
                out = Value::make_integer(magnitude, here());
                return true;
            }
            if (fits && magnitude <= min_magnitude) {
                const auto value = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
                out = Value::make_integer(value, here());
                return true;
            }
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(start, p_, value);
        if (ec == std::errc::result_out_of_range) {
            // Out of range either way: a magnitude of at least 1 overflows, a tiny one is 0.
            // Decimal exponent of the first significant digit; far below any exponent when all are 0.
            long long magnitude = std::numeric_limits<int>::min();
            if (*int_start != '0') {
                magnitude = (int_end - int_start) - 1;
            } else if (frac_start) {
                const char* d = frac_start;
                while (d != frac_end && *d == '0')
                    ++d;
                if (d != frac_end)
                    magnitude = -(d - frac_start) - 1;
            }
            if (magnitude + exponent >= 0)
                return fail("number out of range", p_);
            value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != p_) {
            return fail("invalid number", p_);  // unreachable for text that passed the grammar
        }
        out = Value::make_floating(value, here());
        return true;
    }

    const char* p_;
    const char* end_;
    std::size_t line_ = 1;
    const char* line_start_;
    std::size_t depth_ = 0;
    std::optional<Error> error_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    return Parser(text).run();
}

}  // namespace tidewren::json
