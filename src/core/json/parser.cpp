#include "core/json/parser.hpp"

#include "core/util/hex.hpp"
#include "core/util/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

// Hand-written because Boost.JSON's parser reports no positions for values and silently keeps the last duplicated key.

namespace tidewren::json {

namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_string = "EOF while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }


/// Recursive descent over one text, in two passes over the same code. The first checks
/// the whole text and counts the items of every container to be built; the second builds,
/// giving each container its exact size, so nothing is built for a text with an error and
/// no container carries growth slack. Values the shape drops are checked in both passes
/// and built in neither.
///
/// Error convention: the failing function records the error and returns false; positions
/// count the offending byte as consumed.
class Parser {
public:
    Parser(std::string_view text, const Shape& shape)
        : text_(text), p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()), shape_(shape) {}

    Result<Value> run() {
        if (!parse_document(nullptr))
            return std::move(*error_);
        counts_.shrink_to_fit();
        rewind();
        building_ = true;
        Value value;
        if (!parse_document(&value))
            return std::move(*error_);  // unreachable: the first pass read the same text
        return value;
    }

private:
    void rewind() {
        p_ = text_.data();
        line_ = 1;
        line_start_ = text_.data();
        depth_ = 0;
        next_count_ = 0;
    }

    bool parse_document(Value* out) {
        if (!parse_value(&shape_, out))
            return false;
        skip_whitespace();
        if (p_ != end_)
            return fail_here("trailing characters");
        return true;
    }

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

    /// Reads one value of `shape` into `out`. A null `shape` drops the value (checked only);
    /// `out` is null in the first pass and for dropped values.
    bool parse_value(const Shape* shape, Value* out) {
        skip_whitespace();
        if (p_ == end_)
            return fail(eof_value, end_);
        switch (*p_) {
        case 'n':
            if (!parse_literal("null"))
                return false;
            if (out)
                *out = Value::make_null(here());
            return true;
        case 't':
            if (!parse_literal("true"))
                return false;
            if (out)
                *out = Value::make_boolean(true, here());
            return true;
        case 'f':
            if (!parse_literal("false"))
                return false;
            if (out)
                *out = Value::make_boolean(false, here());
            return true;
        case '"': {
            if (!out)
                return parse_string(nullptr);
            // A text field keeps its first bytes only: the rest is checked, never held.
            const std::size_t keep = shape ? shape->max_bytes() : Shape::npos;
            std::string s;
            s.reserve(std::min(escaped_length(), keep));
            if (!parse_string(&s, keep))
                return false;
            *out = Value::make_string(std::move(s), here());
            return true;
        }
        case '[':
            return parse_array(shape, out);
        case '{':
            return parse_object(shape, out);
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

    /// The item count of a container about to be built with at least one item: in the
    /// first pass a slot, filled by `end_count` at its end; in the second its exact size.
    std::size_t begin_count() {
        if (building_)
            return counts_[next_count_++];
        counts_.push_back(0);
        return counts_.size() - 1;
    }

    void end_count(std::size_t slot, std::size_t count) {
        if (!building_)
            counts_[slot] = count;
    }

    bool parse_array(const Shape* shape, Value* out) {
        if (!enter())
            return false;
        const Shape* item_shape = shape ? shape->items() : nullptr;
        Value::Array items;
        std::size_t slot = 0;
        std::size_t count = 0;
        skip_whitespace();
        if (p_ == end_)
            return fail(eof_list, end_);
        if (*p_ != ']') {
            if (item_shape) {
                slot = begin_count();
                if (building_)
                    items.reserve(slot);  // the exact count, in the second pass
            }
            for (;;) {
                if (!parse_value(item_shape, building_ && item_shape ? &items.emplace_back() : nullptr))
                    return false;
                ++count;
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
            if (item_shape)
                end_count(slot, count);
        }
        ++p_;
        --depth_;
        if (out)
            *out = Value::make_array(std::move(items), here());
        return true;
    }

    bool parse_object(const Shape* shape, Value* out) {
        if (!enter())
            return false;
        const bool reads_members = shape && shape->reads_members();
        Value::Object members;
        std::size_t slot = 0;
        std::size_t count = 0;
        // A record's reader stops at its first repeated key: the keys seen so far, and
        // whether that key came (everything after it is dropped).
        std::uint64_t seen = 0;
        bool repeated = false;
        skip_whitespace();
        if (p_ == end_)
            return fail(eof_object, end_);
        if (*p_ != '}') {
            if (reads_members) {
                slot = begin_count();
                if (building_)
                    members.reserve(slot);  // the exact count, in the second pass
            }
            for (;;) {
                if (*p_ != '"')
                    return fail_here("key must be a string");
                Shape::MemberShape member;
                if (reads_members && !repeated) {
                    key_.clear();
                    if (!parse_string(&key_))
                        return false;
                    member = shape->member(key_);
                } else if (!parse_string(nullptr)) {
                    return false;
                }
                const Position key_end = here();
                const bool kept = member.shape != nullptr;
                if (kept && shape->is_record() && member.key < 64) {
                    const std::uint64_t bit = std::uint64_t{1} << member.key;
                    if (seen & bit) {
                        repeated = true;
                        member.shape = nullptr;  // the reader names the key, not its value
                    }
                    seen |= bit;
                }
                Value* value = nullptr;
                if (kept) {
                    ++count;
                    if (building_) {
                        Member& m = members.emplace_back();
                        m.key = MemberKey(key_);
                        m.key_end = key_end;
                        if (member.shape)
                            value = &m.value;
                    }
                }
                skip_whitespace();
                if (p_ == end_)
                    return fail(eof_object, end_);
                if (*p_ != ':')
                    return fail_here("expected `:`");
                ++p_;
                if (!parse_value(member.shape, value))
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
            if (reads_members)
                end_count(slot, count);
        }
        ++p_;
        --depth_;
        if (out)
            *out = Value::make_object(std::move(members), here());
        return true;
    }

    /// Cursor on the opening quote of a string the first pass found well formed: the bytes
    /// up to its closing quote, which its decoded form never exceeds.
    std::size_t escaped_length() const {
        const char* q = p_ + 1;
        while (q < end_ && *q != '"')
            q += *q == '\\' ? 2 : 1;
        return static_cast<std::size_t>(q - p_ - 1);
    }

    /// Cursor on the opening quote; `out` is empty, or null to check the string only. Runs
    /// without escapes are appended in one go. At most `keep` bytes are kept in `out`, cut
    /// on a character boundary; the string is checked to its end all the same.
    bool parse_string(std::string* out, std::size_t keep = Shape::npos) {
        ++p_;
        bool full = false;
        // Appends [from, to), whole characters, while `out` has room for them.
        auto append = [&](const char* from, const char* to) {
            if (!out || full)
                return;
            const std::string_view piece(from, static_cast<std::size_t>(to - from));
            const std::size_t room = keep - out->size();
            const std::size_t taken = util::utf8_prefix_length(piece, room);
            out->append(piece.substr(0, taken));
            full = taken < piece.size();
        };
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
            append(run, p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20)
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            ++p_;  // backslash
            if (p_ == end_)
                return fail(eof_string, end_);
            char escaped = 0;
            switch (*p_++) {
            case '"': escaped = '"'; break;
            case '\\': escaped = '\\'; break;
            case '/': escaped = '/'; break;
            case 'b': escaped = '\b'; break;
            case 'f': escaped = '\f'; break;
            case 'n': escaped = '\n'; break;
            case 'r': escaped = '\r'; break;
            case 't': escaped = '\t'; break;
            case 'u': {
                escape_.clear();
                if (!parse_unicode_escape(out ? &escape_ : nullptr))
                    return false;
                append(escape_.data(), escape_.data() + escape_.size());
                break;
            }
            default:
                return fail("invalid escape", p_);
            }
            if (escaped)
                append(&escaped, &escaped + 1);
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
    bool parse_unicode_escape(std::string* out) {
        std::uint32_t unit = 0;
        if (!parse_hex4(unit))
            return false;
        // A trailing surrogate alone gets the same message as a leading one alone.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return fail("lone leading surrogate in hex escape", p_);
        if (unit < 0xD800 || unit > 0xDBFF) {
            if (out)
                util::append_utf8(*out, unit);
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
        if (out)
            util::append_utf8(*out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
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

    bool parse_number(Value* out) {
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
                if (out)
                    *out = Value::make_integer(magnitude, here());
                return true;
            }
            if (fits && magnitude <= min_magnitude) {
                const auto value = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
                if (out)
                    *out = Value::make_integer(value, here());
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
        if (out)
            *out = Value::make_floating(value, here());
        return true;
    }

    std::string_view text_;
    const char* p_;
    const char* end_;
    std::size_t line_ = 1;
    const char* line_start_;
    std::size_t depth_ = 0;
    std::optional<Error> error_;
    const Shape& shape_;
    bool building_ = false;
    /// Item counts of the containers built, in the order they open.
    std::vector<std::size_t> counts_;
    std::size_t next_count_ = 0;
    /// The key under the cursor, looked up in its object's shape.
    std::string key_;
    /// The UTF-8 form of the Unicode escape under the cursor.
    std::string escape_;
};

}  // namespace

Result<Value> parse(std::string_view text, const Shape& shape) {
    return Parser(text, shape).run();
}

}  // namespace tidewren::json
