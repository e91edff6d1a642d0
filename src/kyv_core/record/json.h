// JSON text and JSON values to and from the record tree.
//
// The text reader is our own and strict: it keeps repeated keys and their
// order for the record readers, marks every value with its first and last
// character, caps nesting at 128 levels and words its errors the way users
// of these documents know them ("expected `,` or `}` at line 1 column 9").
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/record/node.h"

namespace kyv_core::record::json {

// A syntax error of JSON text: the description and its position.
struct SyntaxError {
  std::string description;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// Parses one JSON document (bytes or a string: both must be UTF-8). Throws
// error::Error (Json variant, with line and column) on a syntax error.
node::Node parse(std::string_view text);

// A JSON value as a tree (objects in the value's sorted key order). Nesting
// deeper than 128 levels is refused with "recursion limit exceeded".
node::Node from_value(const nlohmann::json& v);

// The tree as a JSON value: objects sort their keys, a repeated key keeps its
// last value, non-finite floats become null, tags are dropped.
nlohmann::json to_value(const node::Node& n);

// The tree as JSON text in its own order: compact (no blanks) or pretty
// (two-space indent, "key": value). Byte-stable for equal trees.
std::string print(const node::Node& n, bool pretty = false);

}  // namespace kyv_core::record::json
