#pragma once

#include "core/json/error.hpp"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidewren::json {

struct Member;

namespace detail {

/// An owned heap copy of a container, or nothing when it is empty; copies deeply. Keeps
/// every Value as small as a number, whatever it holds.
template <class T>
class Boxed {
public:
    Boxed() = default;
    explicit Boxed(T t) {
        if (!t.empty())
            p_ = std::make_unique<T>(std::move(t));
    }
    Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    Boxed& operator=(const Boxed& other) {
        if (this != &other)
            p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
        return *this;
    }
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    const T& get() const {
        static const T empty;
        return p_ ? *p_ : empty;
    }

private:
    std::unique_ptr<T> p_;
};

}  // namespace detail

/// A Position in 8 bytes, as every parsed value and key carries one: each part saturates
/// at 2^32 - 1, which only a text of 4 GiB or more reaches.
class StoredPosition {
public:
    StoredPosition() = default;
    StoredPosition(Position p) : line_(saturate(p.line)), column_(saturate(p.column)) {}
    operator Position() const { return {line_, column_}; }

private:
    static std::uint32_t saturate(std::size_t n) {
        return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
    }

    std::uint32_t line_ = 1;
    std::uint32_t column_ = 0;
};

/// An object member's key in 8 bytes: its length and bytes in one exact-size block, or
/// nothing when empty. Compares and converts as a std::string_view.
class MemberKey {
public:
    MemberKey() = default;
    explicit MemberKey(std::string_view key);
    MemberKey(const MemberKey& other) : MemberKey(other.view()) {}
    MemberKey& operator=(const MemberKey& other) {
        if (this != &other)
            *this = MemberKey(other.view());
        return *this;
    }
    MemberKey(MemberKey&&) noexcept = default;
    MemberKey& operator=(MemberKey&&) noexcept = default;
    ~MemberKey() = default;

    std::string_view view() const;
    operator std::string_view() const { return view(); }

    friend bool operator==(const MemberKey& key, std::string_view other) { return key.view() == other; }
    friend std::ostream& operator<<(std::ostream& os, const MemberKey& key);

private:
    std::unique_ptr<char[]> block_;  // a std::size_t length, then the bytes
};

enum class Kind { null, boolean, integer, floating, string, array, object };

/// A parsed JSON value that remembers where it ended in the text, so record errors can
/// point at the offending value. Integers are kept exactly (signed when negative,
/// unsigned otherwise); objects keep their members in document order, duplicates included.
class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    /// Null, ending at the start of the text.
    Value() = default;

    static Value make_null(Position end);
    static Value make_boolean(bool b, Position end);
    static Value make_integer(std::int64_t i, Position end);
    static Value make_integer(std::uint64_t u, Position end);
    static Value make_floating(double d, Position end);
    static Value make_string(std::string s, Position end);
    static Value make_array(Array items, Position end);
    static Value make_object(Object members, Position end);

    Kind kind() const;
    bool is_null() const { return kind() == Kind::null; }
    bool is_boolean() const { return kind() == Kind::boolean; }
    bool is_integer() const { return kind() == Kind::integer; }
    bool is_floating() const { return kind() == Kind::floating; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    /// Position just after the value's last byte.
    Position end() const { return end_; }

    // Accessors of one kind; calling one on a value of another kind is a programming
    // error (std::bad_variant_access).
    bool as_boolean() const { return std::get<bool>(data_); }
    double as_floating() const { return std::get<double>(data_); }
    const std::string& as_string() const { return std::get<detail::Boxed<std::string>>(data_).get(); }
    const Array& as_array() const { return std::get<detail::Boxed<Array>>(data_).get(); }
    const Object& as_object() const { return std::get<detail::Boxed<Object>>(data_).get(); }

    /// The integer when this is an integer that fits; nullopt otherwise (any kind).
    std::optional<std::uint64_t> to_uint64() const;
    std::optional<std::int64_t> to_int64() const;
    /// True for a negative integer.
    bool is_negative_integer() const { return std::holds_alternative<std::int64_t>(data_); }

    /// The first member named `key`, or nullptr (also when this is not an object).
    const Value* find(std::string_view key) const;

    /// The value as a type error names it: "null", "boolean `true`", "integer `5`",
    /// "floating point `1.5`", "string \"abc\"", "sequence" or "map".
    std::string describe_unexpected() const;

private:
    // The int64 alternative holds negative integers only, so each integer has one form.
    // Strings and containers live boxed, so a value costs 24 bytes whatever it holds.
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, detail::Boxed<std::string>,
                 detail::Boxed<Array>, detail::Boxed<Object>>
        data_{nullptr};
    StoredPosition end_;
};

/// An object member; `key_end` is the position just after the key's closing quote.
struct Member {
    MemberKey key;
    StoredPosition key_end;
    Value value;
};

}  // namespace tidewren::json
