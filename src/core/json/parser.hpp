#pragma once

#include "core/json/error.hpp"
#include "core/json/shape.hpp"
#include "core/json/value.hpp"

#include <cstddef>
#include <string_view>

namespace tidewren::json {

/// Deepest nesting of arrays and objects `parse` accepts; deeper input is an error
/// rather than a risk to the stack.
inline constexpr std::size_t max_depth = 128;

/// Parses exactly one JSON text (RFC 8259), optionally surrounded by JSON whitespace.
/// Strict: strings must be valid UTF-8, lone surrogate escapes are rejected, and object
/// members are all kept, duplicates included, in document order. Never throws on any
/// input (allocation failure aside); every syntax error carries its position.
///
/// Only what `shape` reads is built (see Shape); the rest is checked like everything else.
/// A text with an error builds nothing, and each array and object is built at its exact size.
Result<Value> parse(std::string_view text, const Shape& shape = Shape::any());

}  // namespace tidewren::json
