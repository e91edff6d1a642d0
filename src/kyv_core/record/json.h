// JSON text and JSON values to and from the record tree.
//
// The text reader is our own and strict: it keeps repeated keys and their
// order for the record readers, marks every value with its first and last
// character, caps nesting at 128 levels and words its errors the way users
// of these documents know them ("expected `,` or `}` at line 1 column 9").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/record/node.h"

namespace kyv_core::record::json {

// Parses one JSON document (bytes or a string: both must be UTF-8). Throws
// error::Error (Json variant, with line and column) on a syntax error.
node::Node parse(std::string_view text);

// Appends `utf8` as a JSON string: quotes, backslash, the short escapes and
// \u00XX for other control characters; everything else as it is. The
// caller repairs text that is not UTF-8 first.
void append_quoted(std::string& out, std::string_view utf8);

// The document read as far as it is well formed: the tree up to the first
// syntax error (containers cut there, a key read in full followed by a null
// standing at the error), and that error. A record reader run over the tree
// meets the faults that come before the syntax error in document order.
// Throws like `parse` when not even the outermost container opens.
struct Partial {
  node::Node root;
  std::optional<error::JsonError> error;
};
Partial parse_partial(std::string_view text);

// Where JSON text first nests deeper than 128 levels: the byte offset of
// the bracket that opens the 129th, or nothing. A quick pass that reads no
// value, for callers about to hand the text to a reader whose values are
// walked by recursion.
std::optional<std::size_t> too_deep(std::string_view text);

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
