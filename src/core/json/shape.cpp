/*
 * Describes which parts of a JSON text are worth building. The factories make a tree of shapes,
 * and a walk down it asks items() about an array and member() about an object; a null shape means
 * the content is dropped. Children are held by pointer, so each must outlive the shape that refers
 * to it.
 */
#include "core/json/shape.hpp"

#include <utility>

namespace tidewren::json {

const Shape& Shape::any() {
    static const Shape shape(Form::any, nullptr, {}, true);
    return shape;
}

const Shape& Shape::scalar() {
    static const Shape shape(Form::scalar, nullptr, {}, false);
    return shape;
}

Shape Shape::text(std::size_t max_bytes) {
    return Shape(Form::scalar, nullptr, {}, false, max_bytes);
}

Shape Shape::sequence(const Shape& item) {
    return Shape(Form::sequence, &item, {}, false);
}

Shape Shape::map(const Shape& entry) {
    return Shape(Form::map, &entry, {}, false);
}

Shape Shape::record(std::vector<Key> keys, bool array_form) {
    return Shape(Form::record, nullptr, std::move(keys), array_form);
}

const Shape* Shape::items() const {
    switch (form_) {
    case Form::any: return this;
    case Form::sequence: return element_;
    // The array form's elements are the fields in order; reading it stays with the record's
    // reader, which sees every element.
    case Form::record: return array_form_ ? &any() : nullptr;
    default: return nullptr;
    }
}

Shape::MemberShape Shape::member(std::string_view name) const {
    switch (form_) {
    case Form::any: return {this};
    case Form::map: return {element_};
    case Form::record:
        // With keys cmd and port, port gives index 1; an unknown name ends with a null shape and
        // npos.
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i].name == name)
                return {keys_[i].shape, i};
        return {};
    default: return {};
    }
}

}  // namespace tidewren::json
