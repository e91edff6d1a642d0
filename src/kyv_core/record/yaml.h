// YAML text to and from the record tree, through libyaml's event parser.
//
// The parser keeps what a strict reader needs: repeated keys, the text of
// every scalar as written, its style and tag, and the position of every
// node. Anchors are followed (each alias is a copy of its anchor's node);
// `<<` merge keys are left as they stand, for the compose loader to apply on
// the tree. Nesting is capped at 128 levels and alias expansion is bounded,
// since remote callers send YAML.
//
// Failures are error::Error's Invalid variant holding the message as users
// see it: "{path}: {message} at line {l} column {c}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/error.h"
#include "kyv_core/record/node.h"

namespace kyv_core::record::yaml {

// The one document of the text, repeated keys kept (the record readers
// report them as "duplicate field"). No document: "EOF while parsing a
// value"; a second one: "deserializing from YAML containing more than one
// document is not supported".
node::Node parse(std::string_view text);

// The document read as far as it is well formed, for a record reader that
// must meet the faults before a syntax error first: containers are cut at
// the error (marked `truncated`), a key read in full is followed by a null
// standing at the error. `error` is the syntax error (`at` its position) or
// the refusal of a second document (`at` unknown). Throws like `parse` when
// no document or not even its top node can be read.
struct Partial {
  node::Node root;
  std::optional<error::Error> error;
  node::Mark at;
};
Partial parse_partial(std::string_view text);

// The YAML value tree of the text: as `parse`, but a key repeated in a
// mapping is refused with "duplicate entry with key {}" (a text key in
// double quotes), as the compose loader needs.
node::Node parse_tree(std::string_view text);

// The core-schema type of a plain scalar: null, boolean, integer (decimal,
// 0x, 0o, 0b, with sign; digits with a leading zero stay text), float
// (with .inf and .nan) or text.
node::Node resolve_plain(std::string_view text);

// The tree as YAML text in its own order. Texts that would read back as
// something else are put in single quotes, multi-line texts in literal
// blocks, texts with unprintable characters in double quotes.
std::string print(const node::Node& n);

}  // namespace kyv_core::record::yaml
