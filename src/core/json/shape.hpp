#pragma once
// What a reader looks at in a JSON value. The parser builds only that: a value no reader
// will look at is still checked (a syntax error stays an error, at the same place) but
// costs no memory, so what a text costs is bounded by what its reader can use, not by
// what a peer chose to send.

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

namespace tidewren::json {

class Shape {
public:
    /// A record key and the shape of its value.
    struct Key {
        std::string_view name;
        const Shape* shape;
    };

    /// What the parser does with an object member.
    struct MemberShape {
        /// The value's shape; nullptr when the member is dropped.
        const Shape* shape = nullptr;
        /// In a record, the index of the key (so a repeated key can be told); else npos.
        std::size_t key = npos;
    };

    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    /// Everything: a value read as it is, or by a reader that names no shape.
    static const Shape& any();
    /// A string, number, boolean or null. An array or object in its place is kept without
    /// its contents: a reader of a scalar only names its type and points at its end.
    static const Shape& scalar();
    /// A scalar whose string is kept to its first `max_bytes` bytes, cut on a UTF-8
    /// character boundary: the rest is checked like everything else but never kept.
    static Shape text(std::size_t max_bytes);
    /// An array of `item`s. An object in its place is kept without its members.
    static Shape sequence(const Shape& item);
    /// An object whose every member is an `entry`. An array in its place is kept empty.
    static Shape map(const Shape& entry);
    /// An object read as a record of `keys`: members of other keys are dropped, and so is
    /// everything after the first repeated key (the record's reader stops there) and that
    /// key's value. An array is kept whole when `array_form` (its elements are the field
    /// values in order), else kept empty.
    static Shape record(std::vector<Key> keys, bool array_form);

    /// The shape of an array's items; nullptr when the items are not read.
    const Shape* items() const;
    /// Whether an object's members are read at all.
    bool reads_members() const { return form_ == Form::any || form_ == Form::map || form_ == Form::record; }
    /// A record drops what follows a repeated key.
    bool is_record() const { return form_ == Form::record; }
    /// What becomes of member `name` of an object (only when `reads_members()`).
    MemberShape member(std::string_view name) const;
    /// The most bytes of a string kept (npos: all of it).
    std::size_t max_bytes() const { return max_bytes_; }

private:
    enum class Form { any, scalar, sequence, map, record };

    Shape(Form form, const Shape* element, std::vector<Key> keys, bool array_form, std::size_t max_bytes = npos)
        : form_(form), element_(element), keys_(std::move(keys)), array_form_(array_form), max_bytes_(max_bytes) {}

    Form form_;
    const Shape* element_;  // sequence: the items; map: the entries
    std::vector<Key> keys_;
    bool array_form_;
    std::size_t max_bytes_;
};

}  // namespace tidewren::json
