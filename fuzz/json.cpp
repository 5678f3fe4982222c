// The JSON parser and the record layer's generic readers, on any text.
//
// Properties: parsing never fails but by an error; the parser gives the same verdict
// (and the same error, at the same place) whatever shape it builds; a parsed value written
// back with json::Writer parses again to the same value.

#include "check.hpp"

#include "core/json/parser.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/model/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = tidewren::json;
namespace model = tidewren::model;

namespace {

// A float is written as null: the writer has no floats, and no record reads one.
void write_value(json::Writer& w, const json::Value& v) {
    switch (v.kind()) {
    case json::Kind::null:
    case json::Kind::floating:
        w.null();
        break;
    case json::Kind::boolean:
        w.boolean(v.as_boolean());
        break;
    case json::Kind::integer:
        if (v.is_negative_integer())
            w.number(*v.to_int64());
        else
            w.number(*v.to_uint64());
        break;
    case json::Kind::string:
        w.string(v.as_string());
        break;
    case json::Kind::array:
        w.begin_array();
        for (const auto& item : v.as_array())
            write_value(w, item);
        w.end_array();
        break;
    case json::Kind::object:
        w.begin_object();
        for (const auto& m : v.as_object()) {
            w.key(m.key.view());
            write_value(w, m.value);
        }
        w.end_object();
        break;
    }
}

bool same(const json::Value& a, const json::Value& b) {
    const bool a_null = a.is_null() || a.is_floating();
    const bool b_null = b.is_null() || b.is_floating();
    if (a_null || b_null)
        return a_null && b_null;
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case json::Kind::boolean:
        return a.as_boolean() == b.as_boolean();
    case json::Kind::integer:
        return a.to_int64() == b.to_int64() && a.to_uint64() == b.to_uint64();
    case json::Kind::string:
        return a.as_string() == b.as_string();
    case json::Kind::array: {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i]))
                return false;
        return true;
    }
    case json::Kind::object: {
        const auto& x = a.as_object();
        const auto& y = b.as_object();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i].key.view() != y[i].key.view() || !same(x[i].value, y[i].value))
                return false;
        return true;
    }
    default:
        return true;
    }
}

// Reading with the shape of `T` (what read_text does) and reading the whole value must
// agree: the shape only saves memory.
template <class T>
void read_both_ways(std::string_view text, const json::Result<json::Value>& whole) {
    auto shaped = json::read_text<T>(text);
    if (!whole) {
        FUZZ_CHECK(!shaped);
        FUZZ_CHECK(shaped.error().text() == whole.error().text());
        return;
    }
    auto read = json::FromJson<T>::read(*whole);
    FUZZ_CHECK(shaped.has_value() == read.has_value());
    if (!read)
        FUZZ_CHECK(shaped.error().text() == read.error().text());
    else
        FUZZ_CHECK(*shaped == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto whole = json::parse(text);

    for (const json::Shape* shape : {&json::Shape::scalar(), &json::shape_of<model::PrepareUploadRequestDtoV2>(),
                                     &json::shape_of<std::vector<std::string>>()}) {
        const auto built = json::parse(text, *shape);
        FUZZ_CHECK(built.has_value() == whole.has_value());
        if (!built)
            FUZZ_CHECK(built.error().text() == whole.error().text());
    }

    read_both_ways<std::string>(text, whole);
    read_both_ways<bool>(text, whole);
    read_both_ways<std::uint16_t>(text, whole);
    read_both_ways<std::int64_t>(text, whole);
    read_both_ways<std::optional<std::uint64_t>>(text, whole);
    read_both_ways<std::vector<std::uint32_t>>(text, whole);
    read_both_ways<std::map<std::string, std::string>>(text, whole);
    read_both_ways<std::map<std::string, std::vector<std::optional<std::string>>>>(text, whole);

    if (whole) {
        json::Writer w;
        write_value(w, *whole);
        const auto written = w.take();
        const auto again = json::parse(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(same(*whole, *again));
    }
    return 0;
}
