// The one value tree behind every record reader and writer.
//
// YAML text, JSON text, JSON values and buffered content are all turned into
// this tree before a record is read, and writers build it before it is
// printed. It keeps what the strict readers need to tell the inputs apart:
// document order and repeated keys, the source text of scalars, tags,
// plain-versus-quoted style, empty-versus-`~` and line/column marks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::record::node {

// A position in a text, counting from 1; 0 when the node has no source.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  bool operator==(const Mark&) const = default;
};

enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Seq, Map };

// How a scalar was written. `Any` for nodes that come from a JSON value or a
// writer.
enum class Style : std::uint8_t { Any, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Entry;

struct Node {
  Kind kind = Kind::Null;
  Style style = Style::Any;
  bool boolean = false;
  bool negative = false;  // Int: the value is `sint` when set, `uint` otherwise
  bool truncated = false;  // a container cut short by a syntax error (partial parses)
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
  // String: the text. Other scalars: their source text when they came from a
  // text (the YAML scalar as written, the JSON number's characters).
  std::string text;
  // The YAML tag as resolved by the parser ("!vm", "tag:yaml.org,2002:str"),
  // empty when untagged.
  std::string tag;
  Mark start;  // first character
  Mark end;    // last character (JSON text); equal to start for YAML
  std::vector<Node> items;     // Seq
  std::vector<Entry> entries;  // Map, in document order, repeats kept

  static Node null();
  static Node boolean_value(bool b);
  static Node unsigned_value(std::uint64_t u);
  static Node signed_value(std::int64_t i);  // non-negative values become unsigned
  static Node float_value(double d);
  static Node string(std::string s);
  static Node seq();
  static Node map();

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_seq() const { return kind == Kind::Seq; }
  bool is_map() const { return kind == Kind::Map; }
  bool is_scalar() const { return kind != Kind::Seq && kind != Kind::Map; }
  // YAML: a scalar written as nothing at all (a key without value or an empty
  // plain scalar), untagged.
  bool is_empty_plain() const;

  // Appends to a sequence or a mapping.
  Node& push(Node item);
  Node& add(Node key, Node value);
  Node& add(std::string key, Node value);
  // The value of the first entry whose key is the text, or null.
  const Node* find(std::string_view key) const;

  // Deep equality of the data: kind, value and children; ignores style,
  // marks, source text of non-strings and tags.
  bool same_data(const Node& other) const;

  // The scalar's text as a reader of text fields in YAML text sees it.
  const std::string& scalar_text() const { return text; }
};

struct Entry {
  Node key;
  Node value;
};

// The YAML tag of the core null type.
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// Shortest text that reads back as the same double. `exponent` false writes
// plain digits (1e21 gives 1 followed by 21 zeros); a whole number has no
// fractional part. "NaN", "inf" and "-inf" for the special values.
std::string format_double(double d, bool exponent = true);

// serde-style (ryu) float text: "1.0", "1.5", "1e21", "1.5e-7".
std::string format_double_ryu(double d);

}  // namespace kyv_core::record::node
