#pragma once
// Declarative strict reading of JSON records. A record type gets a FromJson
// specialisation whose `read` lists its fields for `read_record`:
//
//   template <> struct FromJson<StartCmd> {
//       static Result<StartCmd> read(const Value& v) {
//           StartCmd c;
//           if (auto e = read_record(v, "StartCmd", ArrayForm::rejected,
//                                    field("cmd", c.cmd), field_or("port", c.port, 8080)))
//               return *e;
//           return c;
//       }
//   };
//
// A record read from a peer lists its fields once, in a function of `R&` returning them
// as a tuple, and gets both `read` (read_fields) and `shape()` (fields_shape) from it:
// read_text<R> then builds only the keys read, whatever else a peer sends.

#include "core/json/error.hpp"
#include "core/json/parser.hpp"
#include "core/json/shape.hpp"
#include "core/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tidewren::json {

/// Customization point: `static Result<T> read(const Value&)` converts a value to `T`,
/// an error carrying the position of the offending value. An optional
/// `static const Shape& shape()` says what `read` looks at, so the parser builds no more.
template <class T>
struct FromJson;

/// What `FromJson<T>::read` looks at: its `shape()`, or everything when it names none.
template <class T>
const Shape& shape_of() {
    if constexpr (requires { FromJson<T>::shape(); })
        return FromJson<T>::shape();
    else
        return Shape::any();
}

/// "invalid type: {v.describe_unexpected()}, expected {expected}" at the end of `v`.
Error invalid_type(const Value& v, std::string_view expected);
/// "invalid value: {v.describe_unexpected()}, expected {expected}" at the end of `v`.
Error invalid_value(const Value& v, std::string_view expected);

/// Reads a string that must be one of `forms` (e.g. an enum's written forms) and returns
/// the index of the form matched; otherwise "unknown variant `x`, expected …", or
/// "invalid type: …, expected a string" when `v` is no string.
Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> forms);

template <>
struct FromJson<Value> {
    static Result<Value> read(const Value& v) { return v; }
};
template <>
struct FromJson<std::string> {
    static Result<std::string> read(const Value& v);
    static const Shape& shape() { return Shape::scalar(); }
};
template <>
struct FromJson<bool> {
    static Result<bool> read(const Value& v);
    static const Shape& shape() { return Shape::scalar(); }
};
template <>
struct FromJson<std::uint16_t> {
    static Result<std::uint16_t> read(const Value& v);
    static const Shape& shape() { return Shape::scalar(); }
};
template <>
struct FromJson<std::uint32_t> {
    static Result<std::uint32_t> read(const Value& v);
    static const Shape& shape() { return Shape::scalar(); }
};
template <>
struct FromJson<std::uint64_t> {
    static Result<std::uint64_t> read(const Value& v);
    static const Shape& shape() { return Shape::scalar(); }
};
template <>
struct FromJson<std::int64_t> {
    static Result<std::int64_t> read(const Value& v);
    static const Shape& shape() { return Shape::scalar(); }
};

template <class T>
struct FromJson<std::vector<T>> {
    static const Shape& shape() {
        static const Shape items = Shape::sequence(shape_of<T>());
        return items;
    }
    static Result<std::vector<T>> read(const Value& v) {
        if (!v.is_array())
            return invalid_type(v, "a sequence");
        const Value::Array& items = v.as_array();
        std::vector<T> out;
        for (const Value& item : items) {
            auto r = FromJson<T>::read(item);
            if (!r)
                return r.error();
            // Sized once an item reads, so a long sequence of wrong items costs no room.
            if (out.empty())
                out.reserve(items.size());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

/// null → nullopt; anything else is read as `T`.
template <class T>
struct FromJson<std::optional<T>> {
    static const Shape& shape() { return shape_of<T>(); }
    static Result<std::optional<T>> read(const Value& v) {
        if (v.is_null())
            return std::optional<T>();
        auto r = FromJson<T>::read(v);
        if (!r)
            return r.error();
        return std::optional<T>(std::move(*r));
    }
};

/// A map is no record: a key given twice keeps the later entry.
template <class T>
struct FromJson<std::map<std::string, T>> {
    static const Shape& shape() {
        static const Shape entries = Shape::map(shape_of<T>());
        return entries;
    }
    static Result<std::map<std::string, T>> read(const Value& v) {
        if (!v.is_object())
            return invalid_type(v, "a map");
        std::map<std::string, T> out;
        for (const Member& m : v.as_object()) {
            auto r = FromJson<T>::read(m.value);
            if (!r)
                return r.error();
            out.insert_or_assign(std::string(m.key), std::move(*r));
        }
        return out;
    }
};

/// Parses `text` and reads it as a `T`; the parser builds only what the reading looks at.
template <class T>
Result<T> read_text(std::string_view text) {
    auto value = parse(text, shape_of<T>());
    if (!value)
        return value.error();
    return FromJson<T>::read(*value);
}

/// Whether a record may also be written as an array of its field values in field order.
enum class ArrayForm { rejected, accepted };

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;

template <class T>
struct DefaultReader {
    Result<T> operator()(const Value& v) const { return FromJson<T>::read(v); }
    const Shape& shape() const { return shape_of<T>(); }
};

/// A custom reader returns `Result<T>`, or `Result<U>` for a field of `std::optional<U>`
/// (null then gives nullopt without calling it).
template <class T, class Reader>
struct CustomReader {
    Reader reader;
    const Shape* reads;

    const Shape& shape() const { return *reads; }

    Result<T> operator()(const Value& v) const {
        using R = std::invoke_result_t<const Reader&, const Value&>;
        if constexpr (std::is_same_v<R, Result<T>>) {
            return reader(v);
        } else {
            static_assert(is_optional<T> && std::is_same_v<R, Result<typename T::value_type>>,
                          "a field reader returns Result<T>, or Result<U> for std::optional<U>");
            if (v.is_null())
                return T();
            auto r = reader(v);
            if (!r)
                return r.error();
            return T(std::move(*r));
        }
    }
};

/// One field binder of `read_record`: converts into `slot` first and writes `out` only
/// in `commit`, once the whole record has been read.
template <class T, class Reader>
struct Field {
    std::string_view key;
    T& out;
    Reader reader;
    std::optional<T> fallback;
    std::optional<T> slot = std::nullopt;
    bool seen = false;

    std::optional<Error> take(const Value& v) {
        auto r = reader(v);
        if (!r)
            return r.error();
        slot.emplace(std::move(*r));
        return std::nullopt;
    }

    /// Fills an absent field from its default; false when the field is required.
    bool fill_default() {
        if (fallback) {
            slot = std::move(fallback);
            return true;
        }
        if constexpr (is_optional<T>) {
            slot.emplace();
            return true;
        }
        return false;
    }

    void commit() { out = std::move(*slot); }

    Shape::Key shape_key() const { return {key, &reader.shape()}; }
};

Error too_few_elements(std::size_t length, std::string_view record_name, std::size_t count, Position at);
Error too_many_elements(std::size_t length, Position at);
Error not_a_record(const Value& v, std::string_view record_name);

}  // namespace detail

/// A field read with `FromJson<T>`; required unless `T` is `std::optional<U>`, which an
/// absent field or null leaves empty.
template <class T>
detail::Field<T, detail::DefaultReader<T>> field(std::string_view key, T& out) {
    return {key, out, {}, std::nullopt};
}

/// A field read with `FromJson<T>` that is `fallback` when absent (null is not absent).
template <class T>
detail::Field<T, detail::DefaultReader<T>> field_or(std::string_view key, T& out, std::type_identity_t<T> fallback) {
    return {key, out, {}, std::move(fallback)};
}

/// Like `field`, read with `reader`: `Result<T>(const Value&)`, or `Result<U>(const Value&)`
/// for `T` = `std::optional<U>`. `reads` is what the reader looks at (a static Shape).
template <class T, class Reader>
detail::Field<T, detail::CustomReader<T, Reader>> field_with(std::string_view key, T& out, Reader reader,
                                                             const Shape& reads = Shape::any()) {
    return {key, out, {std::move(reader), &reads}, std::nullopt};
}

/// Like `field_or`, read with `reader`.
template <class T, class Reader>
detail::Field<T, detail::CustomReader<T, Reader>> field_with_or(std::string_view key, T& out, Reader reader,
                                                                std::type_identity_t<T> fallback,
                                                                const Shape& reads = Shape::any()) {
    return {key, out, {std::move(reader), &reads}, std::move(fallback)};
}

/// A string cut to its first `max_bytes` bytes on a UTF-8 character boundary, as the
/// parser keeps it under Shape::text (a value parsed with another shape is cut here).
Result<std::string> read_cut_text(const Value& v, std::size_t max_bytes);

/// Like `field`, for a text (`std::string` or `std::optional<std::string>`) kept to
/// `text.max_bytes()` bytes: `text` is a static Shape::text, so the parser never holds
/// more of it, and a longer text is cut on a character boundary, not refused.
template <class T>
auto field_text(std::string_view key, T& out, const Shape& text) {
    auto reader = [&text](const Value& v) { return read_cut_text(v, text.max_bytes()); };
    return field_with(key, out, std::move(reader), text);
}

/// Like `field_text`, with `fallback` when absent.
template <class T>
auto field_text_or(std::string_view key, T& out, std::type_identity_t<T> fallback, const Shape& text) {
    auto reader = [&text](const Value& v) { return read_cut_text(v, text.max_bytes()); };
    return field_with_or(key, out, std::move(reader), std::move(fallback), text);
}

/// Reads record `record_name` (as in "struct StartCmd") from `v` into the fields' outputs.
///
/// Object form: members are walked in document order; unknown keys are skipped whatever
/// their value; a known key given twice is "duplicate field" (at that key); a field's
/// conversion error is returned at once (at that value); then the first absent required
/// field, in field order, is "missing field" (at the end of the object).
/// Array form (when `form` accepts it): elements are the field values in field order;
/// absent trailing fields must have defaults (or be optional).
///
/// The outputs are written only when the whole record was read: on error, none is touched.
template <class... F>
std::optional<Error> read_record(const Value& v, std::string_view record_name, ArrayForm form, F&&... fields) {
    std::optional<Error> error;
    if (v.is_object()) {
        for (const Member& m : v.as_object()) {
            auto offer = [&](auto& f) {
                if (f.key != m.key)
                    return false;
                if (f.seen)
                    error = duplicate_field(m.key, Position(m.key_end));
                else
                    error = f.take(m.value);
                f.seen = true;
                return true;
            };
            (offer(fields) || ...);
            if (error)
                return error;
        }
        auto complete = [&](auto& f) {
            if (f.seen || f.fill_default())
                return false;
            error = missing_field(f.key, v.end());
            return true;
        };
        if ((complete(fields) || ...))
            return error;
    } else if (v.is_array() && form == ArrayForm::accepted) {
        const Value::Array& items = v.as_array();
        std::size_t index = 0;
        auto take = [&](auto& f) {
            if (index < items.size())
                error = f.take(items[index++]);
            else if (!f.fill_default())
                error = detail::too_few_elements(items.size(), record_name, sizeof...(F), v.end());
            return error.has_value();
        };
        if ((take(fields) || ...))
            return error;
        if (items.size() > sizeof...(F))
            return detail::too_many_elements(items.size(), v.end());
    } else {
        return detail::not_a_record(v, record_name);
    }
    (fields.commit(), ...);
    return std::nullopt;
}

/// What `read_record` looks at with these fields: their keys and what each field's reader
/// reads (for `parse`).
template <class... F>
Shape record_shape(ArrayForm form, const F&... fields) {
    return Shape::record({fields.shape_key()...}, form == ArrayForm::accepted);
}

/// A record read from one list of fields: `bind(R&)` returns the field binders, as a tuple,
/// that both `read_fields` and `fields_shape` use, so the keys read and the keys the
/// parser keeps cannot drift apart.
template <class R, class Bind>
Result<R> read_fields(const Value& v, std::string_view record_name, ArrayForm form, Bind bind) {
    R record;
    auto fields = bind(record);
    if (auto e = std::apply([&](auto&... f) { return read_record(v, record_name, form, f...); }, fields))
        return *e;
    return record;
}

template <class R, class Bind>
Shape fields_shape(ArrayForm form, Bind bind) {
    R record;
    return std::apply([&](const auto&... f) { return record_shape(form, f...); }, bind(record));
}

}  // namespace tidewren::json
