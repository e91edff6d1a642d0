/*
 * Reads JSON text into a tree of nodes that carry source marks, writes such trees back as text,
 * and converts them to and from nlohmann values. The parser descends recursively over one cursor:
 * value() branches on the next byte, and object() and array() call it again one level deeper,
 * keeping finished children on two shared stacks. Syntax errors travel as exceptions. When
 * recovering, the innermost open container catches the error, records it and returns a truncated
 * node, and the containers around it then close in turn. In the other direction, write() and
 * to_value() walk the tree and share key_text() for keys.
 */
#include "kyv_core/record/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/record/message.h"
#include "kyv_core/text.h"

namespace kyv_core::record::json {

using node::Kind;
using node::Mark;
using node::Node;

namespace {

// Bounds the recursion of object(), array() and from_value_at(). too_deep() counts against the
// same number, so on well-formed text it and the parser refuse the same bracket: 128 nested
// containers pass, the 129th does not.
constexpr int kMaxDepth = 128;

// Keeps a view of the text rather than a copy, so the text must outlive the parser. The cursor,
// line count and error are not reset, so one instance reads one document.
class Parser {
 public:
  explicit Parser(std::string_view s, bool recover = false) : s_(s), recover_(recover) {}

  // When recovering, an error is absorbed by the innermost open container. A root scalar that
  // cannot be read, or empty input, has no such container, so the exception leaves this method in
  // both modes.
  Node document() {
    skip_ws();
    Node n = value(0);
    // The cursor stopped in the middle of the text, so what follows is unread input, not trailing
    // characters.
    if (error_) return n;
    skip_ws();
    if (i_ < s_.size()) {
      Mark m = mark_at(i_);
      // Throws in strict mode, so the assignment below is reached only when recovering. The root
      // is not marked truncated in that case.
      if (!recover_) fail_at("trailing characters", m);
      error_ = error::JsonError{"trailing characters", m.line, m.column};  // the value itself is whole
    }
    return n;
  }

  // The syntax error met while recovering, after which the tree stops.
  const std::optional<error::JsonError>& error() const { return error_; }

 private:
  std::string_view s_;
  // Entries and items of the open containers, moved into each container
  // once it is complete, so that no container's vector grows by copying.
  std::vector<node::Entry> entries_;
  std::vector<Node> items_;
  bool recover_;
  // Set only when recovering. Once set, it tells every enclosing container to stop reading and
  // return, and value() to end its node at the error.
  std::optional<error::JsonError> error_;
  // Byte offset of the next unread character.
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Offset of the first byte of the current line; columns are counted from it in bytes, so a
  // two-byte UTF-8 character advances the column by two.
  std::size_t line_start_ = 0;

  // Columns start at 1. The result is right only for an offset on the current line, since line_
  // and line_start_ describe that line alone.
  Mark mark_at(std::size_t i) const {
    return Mark{line_, static_cast<std::uint32_t>(i - line_start_ + 1)};
  }
  // The position just read (the last character consumed).
  Mark here() const { return Mark{line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

  [[noreturn]] void fail_at(std::string_view what, Mark m) const {
    throw error::Error(error::JsonError{std::string(what), m.line, m.column});
  }
  // Blames the last character consumed, which suits end of input and bad characters already
  // stepped over. For "[1" the cursor is at 2 and the error is reported at column 2.
  [[noreturn]] void fail(std::string_view what) const { fail_at(what, here()); }
  // Blames the next character, still unread. For "[1 2]" the cursor stands at offset 3, so the
  // missing comma is reported at column 4.
  [[noreturn]] void peek_fail(std::string_view what) const { fail_at(what, mark_at(i_)); }

  bool eof() const { return i_ >= s_.size(); }
  // Has no bounds check; callers test eof() first.
  char peek() const { return s_[i_]; }

  // The one place where line_ and line_start_ move. That is enough because a newline is legal only
  // between tokens: string() refuses a raw one as a control character.
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // Expects whitespace to be skipped already, and on success leaves the cursor just past the
  // value. The depth is the number of containers around it, 0 for the root.
  Node value(int depth) {
    if (eof()) fail(message::kEofValue);
    Mark start = mark_at(i_);
    Node n;
    switch (peek()) {
      case '{': n = object(depth); break;
      case '[': n = array(depth); break;
      case '"':
        n = Node::string(string());
        n.style = node::Style::DoubleQuoted;
        break;
      case 't': ident("true"); n = Node::boolean_value(true); break;
      case 'f': ident("false"); n = Node::boolean_value(false); break;
      case 'n': ident("null"); n = Node::null(); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          n = number();
        } else {
          peek_fail("expected value");
        }
    }
    // Set after the switch because each branch replaces the whole node. With an error recorded,
    // the cursor is no guide to the end, so this node and those around it end at the error.
    n.start = start;
    n.end = error_ ? error_mark() : here();
    return n;
  }

  Mark error_mark() const {
    return Mark{static_cast<std::uint32_t>(error_->line.value_or(0)), static_cast<std::uint32_t>(error_->column.value_or(0))};
  }

  // Keeps the first syntax error when recovering; the caller returns what it
  // has read so far.
  void stop(const error::Error& e) {
    if (!recover_ || !e.get<error::Json>()) throw e;
    if (!error_) error_ = e.get<error::Json>()->error;
  }

  // Where a value could not be read: a null standing at the error.
  Node placeholder() const {
    Node n = Node::null();
    n.start = n.end = error_mark();
    n.truncated = true;
    return n;
  }

  // The caller has matched the first letter, so comparison starts at the second. A wrong letter is
  // consumed before failing so that the mark falls on it: "trux" is reported at the x.
  void ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (eof()) fail("EOF while parsing a value");
      if (s_[i_] != word[k]) {
        ++i_;
        fail("expected ident");
      }
      ++i_;
    }
  }

  // Checks the JSON grammar by hand first, because from_chars alone would accept forms such as
  // "01" or "1." that JSON forbids. The checked slice is then converted to the narrowest kind that
  // fits.
  Node number() {
    std::size_t begin = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++i_;
    }
    if (eof()) fail("EOF while parsing a value");
    if (peek() == '0') {
      // A leading zero must stand alone in the integer part: "0" and "0.5" pass, "05" fails at the
      // 5.
      ++i_;
      if (!eof() && peek() >= '0' && peek() <= '9') peek_fail("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      peek_fail("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      if (eof()) fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) peek_fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) peek_fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    }
    std::string_view text = s_.substr(begin, i_ - begin);
    Node n;
    if (!is_float) {
      if (!neg) {
        std::uint64_t u = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        // Integers above the unsigned 64-bit range fall through to the float branch, so
        // 18446744073709551616 is read as a double and may lose precision.
        if (r.ec == std::errc()) n = Node::unsigned_value(u);
        else is_float = true;
      } else {
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && v != 0) n = Node::signed_value(v);
        else is_float = true;  // -0 and values below the signed range read as floats
      }
    }
    if (is_float) {
      double d = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), d);
      // Both directions report the same error code, so the sign of the exponent tells them apart:
      // 1e-400 has '-' after the e and becomes zero with its sign kept, while 1e400 fails.
      if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        bool big = text.find_first_of("eE") == std::string_view::npos ||
                   text[text.find_first_of("eE") + 1] != '-';
        if (big) fail("number out of range");
        d = neg ? -0.0 : 0.0;
      } else if (!std::isfinite(d)) {
        fail("number out of range");
      }
      n = Node::float_value(d);
    }
    // Keeps the number as spelled in the source, so 1.50 stays distinguishable from 1.5. It has to
    // follow the assignments above, which replace the node.
    n.text = std::string(text);
    return n;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) fail("EOF while parsing a string");
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("invalid escape");
    }
    return v;
  }

  // One UTF-8 sequence of raw string content; refuses invalid bytes.
  void utf8(std::string& out) {
    auto b = static_cast<unsigned char>(s_[i_]);
    // The high bits of the lead byte give the length; a stray continuation byte matches no pattern
    // and yields 0.
    int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // 0xC0 and 0xC1 could only begin overlong forms and bytes above 0xF4 would exceed U+10FFFF.
    // The length test here also keeps the reads below inside the text.
    if (len == 0 || b == 0xC0 || b == 0xC1 || b > 0xF4 || i_ + static_cast<std::size_t>(len) > s_.size()) {
      ++i_;
      fail("invalid unicode code point");
    }
    // The mask strips the length bits, leaving 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2
    // 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
    char32_t cp = b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) {
        i_ += static_cast<std::size_t>(k);
        fail("invalid unicode code point");
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // A code point that would fit in fewer bytes is refused, as are surrogate halves, which UTF-8
    // does not permit.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      i_ += static_cast<std::size_t>(len);
      fail("invalid unicode code point");
    }
    out.append(s_.substr(i_, static_cast<std::size_t>(len)));
    i_ += static_cast<std::size_t>(len);
  }

  // Returns the decoded content, with escapes resolved and without the quotes. The cursor must be
  // on the opening quote and ends just past the closing one.
  std::string string() {
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      if (eof()) fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        ++i_;
        if (eof()) fail("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (eof()) fail("EOF while parsing a string");
                fail("unexpected end of hex escape");
              }
              i_ += 2;
              unsigned lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            kyv_core::text::append_utf8(out, cp);
            break;
          }
          default: fail("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        ++i_;
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
      } else {
        utf8(out);
      }
    }
  }

  // Finished entries wait on entries_ above base, while nested objects use the space above them
  // and restore the size before returning. In {"a":1,"b":{"c":2}} the inner object starts with
  // base 1 and moves out just "c".
  Node object(int depth) {
    ++i_;
    // Thrown before the try block, so the enclosing container handles it; when recovering, a map
    // around it keeps the key with a null value.
    if (depth + 1 > kMaxDepth) fail(message::kRecursionLimit);
    Node n = Node::map();
    std::optional<Node> key;
    const std::size_t base = entries_.size();
    // Moves this object's entries into the node and shrinks the shared stack back to base, which
    // the enclosing object relies on to find its own entries.
    auto close = [&] {
      n.entries.reserve(entries_.size() - base);
      for (std::size_t k = base; k < entries_.size(); ++k) n.entries.push_back(std::move(entries_[k]));
      entries_.resize(base);
    };
    try {
      skip_ws();
      if (eof()) fail("EOF while parsing an object");
      if (peek() == '}') {
        ++i_;
        return n;
      }
      for (;;) {
        if (eof()) fail("EOF while parsing an object");
        if (peek() != '"') peek_fail("key must be a string");
        Mark ks = mark_at(i_);
        key = Node::string(string());
        key->style = node::Style::DoubleQuoted;
        key->start = ks;
        key->end = here();
        skip_ws();
        if (eof()) fail("EOF while parsing an object");
        if (peek() != ':') peek_fail("expected `:`");
        ++i_;
        skip_ws();
        Node v = value(depth + 1);
        entries_.push_back(node::Entry{std::move(*key), std::move(v)});
        // Moving from the key leaves the optional engaged. Without the reset, a later error such
        // as a missing comma would make the handler add the entry a second time.
        key.reset();
        // A nested container has absorbed an error and returned normally. Its partial value is
        // already stored, so this object closes without reading on.
        if (error_) {
          close();
          n.truncated = true;
          return n;
        }
        skip_ws();
        if (eof()) fail("EOF while parsing an object");
        if (peek() == ',') {
          ++i_;
          skip_ws();
          // Checked here because the top of the loop would report '}' as a bad key. End of input
          // is left to that loop's own test.
          if (!eof() && peek() == '}') peek_fail("trailing comma");
          continue;
        }
        if (peek() == '}') {
          ++i_;
          close();
          return n;
        }
        peek_fail("expected `,` or `}`");
      }
    } catch (const error::Error& e) {
      // Runs before the placeholder is added, so that the unfinished key comes after the complete
      // entries.
      close();
      stop(e);
      n.truncated = true;
      // A key read in full has been seen by the record reader already.
      if (key) n.add(std::move(*key), placeholder());
      return n;
    }
  }

  // Works as object() does, with items_ as the stack. An item that fails to parse outright is
  // dropped instead of replaced by a null: "[1,tru" yields a truncated list holding 1.
  Node array(int depth) {
    ++i_;
    if (depth + 1 > kMaxDepth) fail(message::kRecursionLimit);
    Node n = Node::seq();
    const std::size_t base = items_.size();
    auto close = [&] {
      n.items.reserve(items_.size() - base);
      for (std::size_t k = base; k < items_.size(); ++k) n.items.push_back(std::move(items_[k]));
      items_.resize(base);
    };
    try {
      skip_ws();
      if (eof()) fail("EOF while parsing a list");
      if (peek() == ']') {
        ++i_;
        return n;
      }
      for (;;) {
        items_.push_back(value(depth + 1));
        // The item just pushed is a truncated container, and it is kept in the list.
        if (error_) {
          close();
          n.truncated = true;
          return n;
        }
        skip_ws();
        if (eof()) fail("EOF while parsing a list");
        if (peek() == ',') {
          ++i_;
          skip_ws();
          if (!eof() && peek() == ']') peek_fail("trailing comma");
          continue;
        }
        if (peek() == ']') {
          ++i_;
          close();
          return n;
        }
        peek_fail("expected `,` or `]`");
      }
    } catch (const error::Error& e) {
      close();
      stop(e);
      n.truncated = true;
      return n;
    }
  }
};

}  // namespace

// Finds the offset of the bracket that would pass the nesting limit, without recursion or building
// a tree. It does not validate: brackets are counted without matching their kinds. For 129 opening
// brackets in a row it returns 128.
std::optional<std::size_t> too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and brackets inside
      // strings stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

Node from_value_at(const nlohmann::json& v, int depth) {
  // The depth counts the containers around the value, so a scalar inside 128 of them is still
  // accepted. There is no source text here, hence an error without line or column.
  if (depth > kMaxDepth) throw error::Error(error::JsonError{std::string(message::kRecursionLimit), {}, {}});
  switch (v.type()) {
    case nlohmann::json::value_t::null: return Node::null();
    case nlohmann::json::value_t::boolean: return Node::boolean_value(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return Node::signed_value(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Node::unsigned_value(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Node::float_value(v.get<double>());
    case nlohmann::json::value_t::string: return Node::string(v.get<std::string>());
    case nlohmann::json::value_t::array: {
      Node n = Node::seq();
      n.items.reserve(v.size());
      for (const auto& e : v) n.push(from_value_at(e, depth + 1));
      return n;
    }
    case nlohmann::json::value_t::object: {
      Node n = Node::map();
      n.entries.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) n.add(it.key(), from_value_at(it.value(), depth + 1));
      return n;
    }
    // JSON has no binary type, so the bytes become a list of numbers from 0 to 255.
    case nlohmann::json::value_t::binary: {
      Node n = Node::seq();
      for (auto b : v.get_binary()) n.push(Node::unsigned_value(b));
      return n;
    }
    case nlohmann::json::value_t::discarded: return Node::null();
  }
  return Node::null();
}

// Gives a key that is not a string its JSON spelling: true becomes "true", and a list or map key
// becomes its compact text, such as "[1,2]".
std::string key_text(const Node& k) {
  switch (k.kind) {
    case Kind::String: return k.text;
    case Kind::Bool: return k.boolean ? "true" : "false";
    case Kind::Int: return k.negative ? std::to_string(k.sint) : std::to_string(k.uint);
    case Kind::Float: return node::format_double_ryu(k.real);
    case Kind::Null: return "null";
    default: return print(k, false);
  }
}

// Numbers are formatted from the stored value, not from the source spelling in text. The indent is
// the level of the line holding the opening bracket; children go one level deeper, at two spaces a
// level.
void write(std::string& out, const Node& n, bool pretty, int indent) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (n.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += n.boolean ? "true" : "false"; return;
    case Kind::Int: out += n.negative ? std::to_string(n.sint) : std::to_string(n.uint); return;
    case Kind::Float:
      // JSON has no spelling for infinity or NaN, so they are written as null.
      out += std::isfinite(n.real) ? node::format_double_ryu(n.real) : std::string("null");
      return;
    case Kind::String: append_quoted(out, n.text); return;
    case Kind::Seq:
      // Returns early so that pretty printing keeps an empty list on one line.
      if (n.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(indent + 1);
        write(out, n.items[i], pretty, indent + 1);
      }
      if (pretty) newline(indent);
      out += ']';
      return;
    case Kind::Map:
      if (n.entries.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < n.entries.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(indent + 1);
        const Node& k = n.entries[i].key;
        append_quoted(out, k.is_string() ? k.text : key_text(k));
        out += pretty ? ": " : ":";
        write(out, n.entries[i].value, pretty, indent + 1);
      }
      if (pretty) newline(indent);
      out += '}';
      return;
  }
}

}  // namespace

Node parse(std::string_view text) { return Parser(text).document(); }

// Returns what was read together with the error, if there was one. It can still throw: text that
// fails before a container is open, such as "" or "tru", leaves no partial tree to return.
Partial parse_partial(std::string_view text) {
  Parser p(text, true);
  Node root = p.document();
  return Partial{std::move(root), p.error()};
}

Node from_value(const nlohmann::json& v) { return from_value_at(v, 0); }

// The result follows nlohmann's default object type, which sorts by key, so the order of map
// entries is lost.
nlohmann::json to_value(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return n.boolean;
    case Kind::Int: return n.negative ? nlohmann::json(n.sint) : nlohmann::json(n.uint);
    case Kind::Float: return std::isfinite(n.real) ? nlohmann::json(n.real) : nlohmann::json(nullptr);
    case Kind::String: return n.text;
    case Kind::Seq: {
      // Built explicitly because a default-constructed value is null, which is what an empty list
      // would otherwise become.
      auto a = nlohmann::json::array();
      for (const auto& e : n.items) a.push_back(to_value(e));
      return a;
    }
    case Kind::Map: {
      auto o = nlohmann::json::object();
      // Keys that share a text collapse and the last entry wins, for example the number 1 and the
      // string "1".
      for (const auto& e : n.entries) o[key_text(e.key)] = to_value(e.value);
      return o;
    }
  }
  return nullptr;
}

std::string print(const Node& n, bool pretty) {
  std::string out;
  write(out, n, pretty, 0);
  return out;
}

// Copies stretches that need no escape in one go. For a"b, the quote at index 1 flushes "a", run
// moves to 2, and "b" is appended after the loop.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of characters copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The unsigned cast matters: where char is signed, UTF-8 bytes would compare below 0x20 and be
    // escaped one by one.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace kyv_core::record::json
