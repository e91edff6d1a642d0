/*
 * Reads YAML text into the node tree through libyaml's event parser, and prints a tree back as
 * block-style YAML. Loader pulls one event at a time and builds the tree by recursion; it keeps
 * anchors, the path for error messages and the half-built containers as shared state, so a Loader
 * serves one document() call. Plain scalars without a core tag get their type from resolve_plain,
 * which the printer also calls to decide when a text needs quotes. Syntax errors travel as the
 * private Syntax exception and become error::Error in document(); other refusals are thrown as
 * error::Error directly.
 */
#include "kyv_core/record/yaml.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/message.h"

namespace kyv_core::record::yaml {

using node::Kind;
using node::Mark;
using node::Node;

namespace {

// Levels of nested containers, the outermost being 1. node() recurses once a level, so this also
// bounds the stack.
constexpr int kMaxDepth = 128;
// The text that aliases may copy, all together: the node count bounds the
// trees, this bounds the bytes (one long scalar aliased many times).
constexpr std::size_t kMaxAliasBytes = std::size_t{64} << 20;
// Prefix that a resolved `!!int` or `!!str` carries; the rest, as in `int`, names the type.
constexpr std::string_view kCore = "tag:yaml.org,2002:";

Mark mark_of(const yaml_mark_t& m) {
  return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

// The empty text is not listed; resolve_plain takes it as null by a test of its own.
bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these spellings are booleans when reading. `yes` and `on` stay text, and the printer quotes
// them through yaml11_word.
std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Reads a whole decimal, 0x, 0o or 0b integer with an optional sign, or gives nothing so that the
// caller can try the next type. The range runs from -2^63 to 2^64 - 1: `0o17` gives 15, while
// 18446744073709551616 does not fit and is left for resolve_plain to read as a float.
std::optional<Node> int_text(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int base = 10;
  // The size test leaves a bare `0x` to the decimal branch, where the `x` refuses it.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  } else {
    for (char c : body) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (body.size() > 1 && body[0] == '0') return std::nullopt;  // stays text
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
  // Characters left over, as in `0x1G`, refuse the whole text just as an overflow does.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  if (!neg) return Node::unsigned_value(u);
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  // 2^63 has no positive int64_t, so the smallest value is named directly instead of being reached
  // by negation.
  return Node::signed_value(u == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(u));
}

// Reads the special words and decimal floats. A number too large for a double, such as `1e400`,
// gives nothing and so stays text instead of turning into infinity.
std::optional<Node> float_text(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Node::float_value(std::numeric_limits<double>::infinity());
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Node::float_value(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Node::float_value(std::numeric_limits<double>::quiet_NaN());
  std::string_view body = s;
  // std::from_chars takes no leading plus sign, so it is removed first.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  // Only digits, one point, and an exponent: the forms a number is written in.
  bool digit = false;
  // This keeps out words that std::from_chars would accept as numbers, such as `inf` and `nan`.
  for (char c : body) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') return std::nullopt;
  }
  if (!digit) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(d)) return std::nullopt;
  return Node::float_value(d);
}

// One pass over one text. The parser points into `text` without copying it, so the text must
// outlive the Loader. The parser and its current event are C objects freed by hand, which is why
// copying is disabled.
class Loader {
 public:
  Loader(std::string_view text, bool refuse_duplicates) : refuse_duplicates_(refuse_duplicates) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // A fixed encoding keeps libyaml from choosing one by a byte-order mark.
    yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
  }
  ~Loader() {
    // The event owns its strings and is freed only when next() has left one; a failed parse leaves
    // none.
    if (have_event_) yaml_event_delete(&ev_);
    yaml_parser_delete(&p_);
  }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // The document, or with `recover` as much of it as is well formed, and
  // the refusal that waits behind it: a syntax error (at its position) or a
  // second document.
  Partial document(bool recover) {
    recover_ = recover;
    Partial out;
    try {
      next();  // stream start
      next();
      // An empty text, or one of comments only, goes straight from stream start to stream end.
      if (ev_.type == YAML_STREAM_END_EVENT) fail_plain(message::kEofValue);
      next();  // document start
    } catch (const Syntax& e) {
      throw error::Error::invalid(e.text);
    }
    // A recovering load does not reach this handler, because the containers catch the Syntax
    // themselves and leave it in syntax_. Refusals raised by fail_at, such as an unknown anchor,
    // pass through in both modes.
    try {
      out.root = node(0);
    } catch (const Syntax& e) {
      throw error::Error::invalid(e.text);  // not even the top node opened
    }
    if (syntax_) {
      out.error = error::Error::invalid(syntax_->text);
      out.at = syntax_->at;
      return out;
    }
    // The tree is whole by now, so a fault behind it is handed back together with the tree;
    // complete() throws it for the strict callers.
    try {
      next();  // document end
      next();
    } catch (const Syntax& e) {
      out.error = error::Error::invalid(e.text);
      out.at = e.at;
      return out;
    }
    if (ev_.type == YAML_DOCUMENT_START_EVENT) out.error = error::Error::invalid(std::string(message::kMoreThanOneDocument));
    return out;
  }

 private:
  // An anchored node with its measures, taken once when the anchor is stored, so that an alias can
  // be held against the limits without walking the tree again.
  struct Anchored {
    Node node;
    std::size_t count;
    int height;
    std::size_t bytes;
  };

  // Thrown by next() and caught within this class. `text` already words the position; `at` keeps
  // it as numbers for Partial.
  struct Syntax {
    std::string text;
    Mark at;
  };

  yaml_parser_t p_{};
  // Entries and items of the open containers, moved into each container
  // once it is complete, so that no container's vector grows by copying.
  std::vector<node::Entry> entries_;
  std::vector<Node> items_;
  bool recover_ = false;
  std::optional<Syntax> syntax_;  // the syntax error met while recovering
  yaml_event_t ev_{};
  bool have_event_ = false;
  bool refuse_duplicates_;
  std::unordered_map<std::string, Anchored> anchors_;
  // Events read so far; the allowance for copied nodes grows with it.
  std::size_t events_ = 0;
  // Nodes, and below them bytes, that aliases have copied so far over the whole document.
  std::size_t expanded_ = 0;
  std::size_t expanded_bytes_ = 0;
  struct Segment {
    std::string_view key;  // the key node's text, alive while its value is read
    std::size_t index;
    bool is_index;
  };
  // Keys and indexes that lead to the value being read, for the messages of fail_at.
  std::vector<Segment> path_;

  [[noreturn]] void fail_plain(std::string_view msg) { throw error::Error::invalid(std::string(msg)); }

  // Throws with the path in front: key `a`, index 2 and key `b` give `a[2].b: ...`. A key gets a
  // dot before it unless it comes first.
  [[noreturn]] void fail_at(std::string_view msg, Mark m) {
    std::string path;
    for (const auto& seg : path_) {
      if (seg.is_index) {
        path += fmt::format("[{}]", seg.index);
      } else {
        if (!path.empty()) path += '.';
        path += seg.key;
      }
    }
    throw error::Error::invalid(message::positioned(path, msg, m.line, m.column));
  }

  // Frees the current event before fetching the next, so pointers into ev_.data die here and
  // callers must copy what they need later.
  void next() {
    if (have_event_) {
      yaml_event_delete(&ev_);
      have_event_ = false;
    }
    if (!yaml_parser_parse(&p_, &ev_)) syntax_error();
    have_event_ = true;
    ++events_;
  }

  [[noreturn]] void syntax_error() {
    std::string out = p_.problem ? p_.problem : "unknown error";
    const auto& pm = p_.problem_mark;
    if (pm.line != 0 || pm.column != 0) {
      out += fmt::format(" at line {} column {}", pm.line + 1, pm.column + 1);
    } else if (p_.problem_offset != 0) {
      out += fmt::format(" at position {}", p_.problem_offset);
    }
    if (p_.context) {
      out += ", ";
      out += p_.context;
      const auto& cm = p_.context_mark;
      // A context at the same place as the problem adds no second position.
      if ((cm.line != 0 || cm.column != 0) && (cm.line != pm.line || cm.column != pm.column)) {
        out += fmt::format(" at line {} column {}", cm.line + 1, cm.column + 1);
      }
    }
    throw Syntax{out, Mark{static_cast<std::uint32_t>(pm.line + 1), static_cast<std::uint32_t>(pm.column + 1)}};
  }

  // Keeps the first syntax error when recovering; the caller returns what it
  // has read so far, marked as cut short.
  void stop(const Syntax& e, Node& n) {
    // Without recovery the error travels on through the open containers up to document().
    if (!recover_) throw e;
    if (!syntax_) syntax_ = e;
    n.truncated = true;
  }

  // Stands for the value that the error kept from being read. It dereferences syntax_, so stop()
  // has to run first.
  Node placeholder() const {
    Node n = Node::null();
    n.start = n.end = syntax_->at;
    n.truncated = true;
    return n;
  }

  static std::string tag_of(const yaml_char_t* t) { return t ? std::string(reinterpret_cast<const char*>(t)) : ""; }

  // 0 for a scalar, 1 for `[1]` or an empty container, 2 for `[[1]]`. Added to the depth of an
  // alias, it gives the deepest level its copy reaches.
  static int height(const Node& n) {
    int h = 0;
    for (const auto& c : n.items) h = std::max(h, height(c));
    for (const auto& e : n.entries) h = std::max({h, height(e.key), height(e.value)});
    return n.is_seq() || n.is_map() ? h + 1 : 0;
  }
  // Keys count as well as values: `{a: [1, 2]}` is 5 nodes.
  static std::size_t count(const Node& n) {
    std::size_t c = 1;
    for (const auto& i : n.items) c += count(i);
    for (const auto& e : n.entries) c += count(e.key) + count(e.value);
    return c;
  }

  static std::size_t bytes(const Node& n) {
    std::size_t b = n.text.size() + n.tag.size();
    for (const auto& i : n.items) b += bytes(i);
    for (const auto& e : n.entries) b += bytes(e.key) + bytes(e.value);
    return b;
  }

  // Stores a copy and replaces an earlier anchor of the same name, as YAML allows. Containers call
  // it once they are complete, so an alias inside its own anchor does not find that node and no
  // tree can contain itself.
  void remember(const yaml_char_t* anchor, const Node& n) {
    if (!anchor) return;
    anchors_[reinterpret_cast<const char*>(anchor)] = Anchored{n, count(n), height(n), bytes(n)};
  }

  // The node whose first event is current; leaves its last event current.
  Node node(int depth) {
    // `depth` is the number of containers open around this node, 0 at the top.
    switch (ev_.type) {
      case YAML_ALIAS_EVENT: {
        Mark m = mark_of(ev_.start_mark);
        auto it = anchors_.find(reinterpret_cast<const char*>(ev_.data.alias.anchor));
        if (it == anchors_.end()) fail_at("unknown anchor", m);
        // With 127 containers open, an alias to `[1]` still fits at level 128, but one to `[[1]]`
        // would reach 129.
        if (depth + it->second.height > kMaxDepth) fail_at(message::kRecursionLimit, m);
        // A stored node already holds the copies made by aliases inside it, so nested aliases are
        // charged at full size. After 50 events the limit is 10000 + 500 = 10500 copied nodes, and
        // it is tested before the copy is made.
        expanded_ += it->second.count;
        if (expanded_ > 10000 + 10 * events_) fail_at(message::kRepetitionLimit, m);
        expanded_bytes_ += it->second.bytes;
        if (expanded_bytes_ > kMaxAliasBytes) {
          fail_at(fmt::format("aliases expand to more than {} MiB of text", kMaxAliasBytes >> 20), m);
        }
        // The copy keeps the marks and tag of the anchored node, not the place of the alias.
        return it->second.node;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = ev_.data.scalar;
        Node n = scalar(std::string_view(reinterpret_cast<const char*>(s.value), s.length), tag_of(s.tag), s.style);
        n.start = n.end = mark_of(ev_.start_mark);
        remember(s.anchor, n);
        return n;
      }
      case YAML_SEQUENCE_START_EVENT: {
        Mark m = mark_of(ev_.start_mark);
        if (depth + 1 > kMaxDepth) fail_at(message::kRecursionLimit, m);
        Node n = Node::seq();
        n.start = n.end = m;
        n.tag = tag_of(ev_.data.sequence_start.tag);
        // Copied out now, because the event that owns the anchor is freed by the first next()
        // below.
        std::string anchor = ev_.data.sequence_start.anchor
                                 ? reinterpret_cast<const char*>(ev_.data.sequence_start.anchor)
                                 : "";
        // This sequence's items start at `base` on the shared stack. Nested sequences push above
        // it and cut back to their own base before they return, so size minus base is also the
        // index of the item being read.
        const std::size_t base = items_.size();
        auto close = [&] {
          n.items.reserve(items_.size() - base);
          for (std::size_t k = base; k < items_.size(); ++k) n.items.push_back(std::move(items_[k]));
          items_.resize(base);
        };
        try {
          for (;;) {
            next();
            if (ev_.type == YAML_SEQUENCE_END_EVENT) break;
            path_.push_back(Segment{{}, items_.size() - base, true});
            items_.push_back(node(depth + 1));
            path_.pop_back();
            // A nested container met the syntax error. The parser cannot go on, so each level
            // keeps what it has and returns without another next().
            if (syntax_) {
              close();
              n.truncated = true;
              return n;
            }
          }
        } catch (const Syntax& e) {
          // Runs before stop(), so that the items already read are in `n` when a recovering load
          // returns it.
          close();
          stop(e, n);
          return n;
        }
        close();
        if (!anchor.empty()) remember(reinterpret_cast<const yaml_char_t*>(anchor.c_str()), n);
        return n;
      }
      case YAML_MAPPING_START_EVENT: {
        Mark m = mark_of(ev_.start_mark);
        if (depth + 1 > kMaxDepth) fail_at(message::kRecursionLimit, m);
        Node n = Node::map();
        n.start = n.end = m;
        n.tag = tag_of(ev_.data.mapping_start.tag);
        std::string anchor = ev_.data.mapping_start.anchor
                                 ? reinterpret_cast<const char*>(ev_.data.mapping_start.anchor)
                                 : "";
        std::unordered_set<std::string> seen;
        // Lives outside the try block so that the handler can tell an error between key and value
        // (set) from one where a key was due (empty).
        std::optional<Node> key;
        const std::size_t base = entries_.size();
        auto close = [&] {
          n.entries.reserve(entries_.size() - base);
          for (std::size_t k = base; k < entries_.size(); ++k) n.entries.push_back(std::move(entries_[k]));
          entries_.resize(base);
        };
        try {
          for (;;) {
            next();
            if (ev_.type == YAML_MAPPING_END_EVENT) break;
            key = node(depth + 1);
            // A key cut short is a container that no value can follow; it is dropped and only the
            // entries before it stay.
            if (syntax_) {
              close();
              n.truncated = true;
              return n;
            }
            // Checked before the value is read, so a repeated key is refused ahead of any fault in
            // its value.
            if (refuse_duplicates_) check_duplicate(base, *key, seen);
            next();
            // A container used as a key shows as `?` in the path.
            path_.push_back(Segment{key->is_scalar() ? std::string_view(key->text) : std::string_view("?"), 0, false});
            Node value = node(depth + 1);
            // Popped before the key is moved away below, since the segment's view points into the
            // key's text.
            path_.pop_back();
            entries_.push_back(node::Entry{std::move(*key), std::move(value)});
            key.reset();
            // Unlike a cut key, a cut value stays in the tree: its entry was added just above.
            if (syntax_) {
              close();
              n.truncated = true;
              return n;
            }
          }
        } catch (const Syntax& e) {
          close();
          // Has to come before placeholder(), which reads the syntax_ set here.
          stop(e, n);
          // A key read in full has been met by the record reader already.
          if (key) n.add(std::move(*key), placeholder());
          return n;
        }
        close();
        if (!anchor.empty()) remember(reinterpret_cast<const yaml_char_t*>(anchor.c_str()), n);
        return n;
      }
      default:
        fail_plain("unexpected event");
    }
  }

  // Whether the key repeats one of the open mapping's entries (from `base`).
  void check_duplicate(std::size_t base, const Node& key, std::unordered_set<std::string>& seen) {
    // Text keys go through the hash set, other kinds through a scan of the earlier keys with
    // same_data. Keys of different kinds do not clash, so `1` and `"1"` may stand in one mapping.
    bool dup = false;
    if (key.is_string()) {
      dup = !seen.insert(key.text).second;
    } else {
      for (std::size_t k = base; k < entries_.size(); ++k) {
        if (entries_[k].key.same_data(key)) dup = true;
      }
    }
    if (!dup) return;
    // fail_at does not return, so no case runs into the next.
    switch (key.kind) {
      case Kind::String: fail_at(message::duplicate_entry(message::quoted(key.text)), key.start);
      case Kind::Null: fail_at("duplicate entry with null key", key.start);
      case Kind::Bool: fail_at(message::duplicate_entry(key.boolean ? "true" : "false"), key.start);
      case Kind::Int:
        fail_at(message::duplicate_entry(key.negative ? std::to_string(key.sint) : std::to_string(key.uint)),
                key.start);
      // Written in plain digits, so the key 1.0 shows as `1`.
      case Kind::Float: fail_at(message::duplicate_entry(node::format_double(key.real, false)), key.start);
      default: fail_at("duplicate entry in YAML map", key.start);
    }
  }

  // Gives a scalar its kind. A fitting core tag decides regardless of quotes, so `!!int "5"`
  // becomes an Int and the tag is dropped. Another tag is kept beside the kind found from the
  // text, so a plain `!vm 12` is an Int tagged `!vm`. Quoted and block scalars are otherwise text.
  static Node scalar(std::string_view text, std::string tag, yaml_scalar_style_t style) {
    Node n;
    switch (style) {
      case YAML_PLAIN_SCALAR_STYLE: n.style = node::Style::Plain; break;
      case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style = node::Style::SingleQuoted; break;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style = node::Style::DoubleQuoted; break;
      case YAML_LITERAL_SCALAR_STYLE: n.style = node::Style::Literal; break;
      case YAML_FOLDED_SCALAR_STYLE: n.style = node::Style::Folded; break;
      default: n.style = node::Style::Any; break;
    }
    bool plain = style == YAML_PLAIN_SCALAR_STYLE;
    if (tag == "!") tag.clear(), plain = false;  // the non-specific tag: a text
    if (tag.starts_with(kCore)) {
      std::string_view type = std::string_view(tag).substr(kCore.size());
      std::optional<Node> typed;
      if (type == "str") typed = Node::string(std::string(text));
      else if (type == "null" && is_null_word(text)) typed = Node::null();
      else if (type == "bool" && bool_word(text)) typed = Node::boolean_value(*bool_word(text));
      else if (type == "int") typed = int_text(text);
      else if (type == "float") typed = float_text(text);
      if (typed) {
        typed->style = n.style;
        typed->text = std::string(text);
        return *typed;
      }
      // A value its core tag does not fit stays text, tag kept, for the
      // readers to refuse.
      Node s = Node::string(std::string(text));
      s.style = n.style;
      s.tag = std::move(tag);
      return s;
    }
    Node r = plain ? resolve_plain(text) : Node::string(std::string(text));
    r.style = n.style;
    // The source text is kept whatever the kind: `0x1F` has `uint` 31 and text `0x1F`.
    r.text = std::string(text);
    r.tag = std::move(tag);
    return r;
  }
};

// ---- printing ----

bool yaml11_word(std::string_view s) {
  // Booleans and nulls of YAML 1.1, with its value key `=` and merge key `<<`. The reader here
  // keeps `yes` as text, so these quotes serve other readers.
  static const std::unordered_set<std::string_view> words = {
      "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
      "true", "True", "TRUE", "false", "False", "FALSE", "~", "null", "Null", "NULL", "=", "<<"};
  return words.contains(s);
}

// Texts another YAML reader (1.1 rules included) might take for a number,
// a date or a time: a sign, digit or point first, then only number-ish
// characters.
bool numberish(std::string_view s) {
  if (s.empty()) return false;
  char c = s[0];
  // A sign or point needs a digit or point behind it, so `-a` and a lone `-` do not count.
  bool start = (c >= '0' && c <= '9') ||
               ((c == '+' || c == '-' || c == '.') && s.size() > 1 && ((s[1] >= '0' && s[1] <= '9') || s[1] == '.'));
  if (!start) return false;
  for (char ch : s) {
    // The set holds the hex letters and the blank, so besides `12:30` and `1_000` a text like `3
    // bed` also gets quotes.
    if (!std::string_view("0123456789_:.+-eExXoObBabcdefABCDEFtTzZ ").contains(ch)) return false;
  }
  return true;
}

// Characters that cannot stand in a plain or single-quoted scalar: controls,
// DEL, C1 controls, the Unicode line breaks and the byte-order mark.
bool unprintable(std::string_view s, bool allow_newline) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' && allow_newline) continue;
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8 the C1 controls U+0080 to U+009F are C2 80 to C2 9F. The tests below find U+2028
    // and U+2029 as E2 80 A8 and E2 80 A9, and U+FEFF as EF BB BF.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return true;
    }
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      return true;
    }
  }
  return false;
}

// True when `s` without quotes could come back as something other than this text. The last test
// applies the reader's own rules and catches forms the first ones miss, such as `.inf`.
bool reads_as_other(std::string_view s) {
  if (s.empty() || yaml11_word(s) || numberish(s)) return true;
  return !resolve_plain(s).is_string();
}

// Whether a text may stand without quotes, as a key or as a value. The first character must come
// from a short list, so a leading `*`, `&`, `!` or `#` leads to quotes. Further in, `a:b` and
// `a#b` pass, while `a: b`, `a #b` and `a:` do not.
bool plain_ok(std::string_view s) {
  if (s.empty() || unprintable(s, false)) return false;
  auto c = static_cast<unsigned char>(s[0]);
  bool first = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
               c == '/' || c == '.' || c == '_' || (c == '-' && s.size() > 1 && s[1] != ' ');
  if (!first) return false;
  // At the start of a line these mark the start or end of a document.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.find_first_of("{}[],") != std::string_view::npos) return false;
  return !reads_as_other(s);
}

// Doubling the quote is the only escape this style has; inline_scalar sends line breaks and
// controls to double_quoted instead.
std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          // `\x` takes a code point, and for a C1 control the second UTF-8 byte equals it: C2 9B
          // is U+009B and becomes `\x9b`. The increment consumes that byte.
          auto d = static_cast<unsigned char>(s[++i]);
          out += d == 0x85 ? std::string("\\N") : fmt::format("\\x{:02x}", d);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\L" : "\\P";
          i += 2;
        } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(s[i + 2]) == 0xBF) {
          out += "\\uFEFF";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A literal block keeps the text exactly when every line is printable and
// no inner line is made only of blanks.
bool literal_ok(std::string_view s) {
  if (s.find('\n') == std::string_view::npos || unprintable(s, true)) return false;
  // literal() relies on this test when it looks up the first character that is not a line break.
  if (s.find_first_not_of('\n') == std::string_view::npos) return false;
  if (s.find('\t') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.find_first_not_of(' ') == std::string_view::npos) return false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

// Writes a text that has passed literal_ok. The count of final line breaks picks the sign: none
// gives `|-`, one gives `|`, more give `|+`. For "a\nb\n\n" the last other character is at index
// 2, so `trailing` is 5 - 2 - 1 = 2 and the sign is `+`.
void literal(std::string& out, std::string_view s, int indent) {
  out += '|';
  std::size_t first = s.find_first_not_of('\n');
  // A reader would take leading blanks of the first line for indentation, so the width is stated;
  // 2 matches the indent + 2 that value() passes.
  if (s[first] == ' ') out += '2';
  std::size_t trailing = s.size() - s.find_last_not_of('\n') - 1;
  if (trailing == 0) out += '-';
  else if (trailing > 1) out += '+';
  out += '\n';
  // The loop ends each line with a break, so one final break comes off here or it would be written
  // twice.
  std::string_view body = s.substr(0, s.size() - (trailing ? 1 : 0));
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Empty lines get no indentation, which avoids trailing blanks.
    if (!line.empty()) out.append(static_cast<std::size_t>(indent), ' ');
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Adds the point and the exponent sign that YAML 1.1 readers need to see a float: `1e21` becomes
// `1.0e+21`, while `1.5e-7` already has that form.
std::string float_text_out(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  std::string s = node::format_double_ryu(d);
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    if (mant.find('.') == std::string::npos) mant += ".0";
    if (exp[0] != '-') exp = "+" + exp;
    s = mant + "e" + exp;
  }
  return s;
}

// Empty for an untagged node or a core tag; otherwise the tag and one blank, which value() cuts
// off when nothing follows on the line.
std::string tag_prefix(const Node& n) {
  if (n.tag.empty() || n.tag.starts_with(kCore)) return "";
  return n.tag + " ";
}

// A scalar on one line (texts needing a block are handled by the callers).
std::string inline_scalar(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean ? "true" : "false";
    case Kind::Int: return n.negative ? std::to_string(n.sint) : std::to_string(n.uint);
    case Kind::Float: return float_text_out(n.real);
    case Kind::String:
      // Goes from the lightest form to the heaviest: plain, single quotes, then double quotes for
      // what needs escapes.
      if (plain_ok(n.text)) return n.text;
      if (!unprintable(n.text, false) && n.text.find('\t') == std::string::npos) return single_quoted(n.text);
      return double_quoted(n.text);
    // Only empty containers get here, as is_block and print() send the others to the block
    // writers.
    case Kind::Seq: return "[]";
    case Kind::Map: return "{}";
  }
  return "null";
}

bool is_block(const Node& n) { return (n.is_seq() && !n.items.empty()) || (n.is_map() && !n.entries.empty()); }

// `first_inline` says that the output already stands where the first entry belongs, so only later
// entries are indented.
void block_map(std::string& out, const Node& n, int indent, bool first_inline);
void block_seq(std::string& out, const Node& n, int indent, bool first_inline);

// A value after "key:" or "-": the caller has written the indicator.
void value(std::string& out, const Node& v, int indent, bool in_seq) {
  // `indent` is the column of the key or dash that this value belongs to. Whichever branch runs,
  // the output ends with a line break.
  std::string tag = tag_prefix(v);
  if (v.is_string() && literal_ok(v.text)) {
    out += ' ';
    out += tag;
    literal(out, v.text, indent + 2);
    return;
  }
  if (!is_block(v)) {
    out += ' ';
    if (v.is_null() && !tag.empty()) {
      out += tag.substr(0, tag.size() - 1);  // a tag with nothing after it
    } else {
      out += tag;
      out += inline_scalar(v);
    }
    out += '\n';
    return;
  }
  if (!tag.empty()) {
    out += ' ';
    out += tag.substr(0, tag.size() - 1);
  }
  // An untagged container starts on the line of its dash, as in `- a: 1`, with later keys two
  // columns in, under `a`. A tag written there would attach to the first key, so a tagged
  // container moves to the next line.
  if (in_seq && tag.empty()) {
    out += ' ';
    if (v.is_map()) block_map(out, v, indent + 2, true);
    else block_seq(out, v, indent + 2, true);
    return;
  }
  out += '\n';
  // A mapping goes two columns in, while a sequence under a key keeps the key's own column.
  if (v.is_map()) block_map(out, v, indent + 2, false);
  else block_seq(out, v, in_seq ? indent + 2 : indent, false);
}

void block_map(std::string& out, const Node& n, int indent, bool first_inline) {
  bool first = true;
  for (const auto& e : n.entries) {
    if (!(first && first_inline)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
    // A simple `key:` has to fit on one line. Containers and texts with a line break take the
    // explicit `? ` form, written as JSON, which YAML reads as flow style, and the `:` then opens
    // the next line.
    if (e.key.is_scalar() && !(e.key.is_string() && e.key.text.find('\n') != std::string::npos)) {
      out += tag_prefix(e.key);
      out += inline_scalar(e.key);
      out += ':';
    } else {
      out += "? ";
      out += json::print(e.key);
      out += '\n';
      out.append(static_cast<std::size_t>(indent), ' ');
      out += ':';
    }
    value(out, e.value, indent, false);
  }
}

void block_seq(std::string& out, const Node& n, int indent, bool first_inline) {
  bool first = true;
  for (const auto& item : n.items) {
    if (!(first && first_inline)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
    // No blank after the dash: value() writes the blank or line break that follows.
    out += '-';
    value(out, item, indent, true);
  }
}

}  // namespace

// Tries null, boolean, integer and float in turn and falls back to text. The integer test has to
// precede the float test, or `12` would become a Float.
Node resolve_plain(std::string_view text) {
  if (text.empty() || is_null_word(text)) return Node::null();
  if (auto b = bool_word(text)) return Node::boolean_value(*b);
  if (auto i = int_text(text)) return *i;
  {
    std::string_view body = text;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    // int_text has refused `007` for its leading zero, and float_text would read it as 7, so such
    // digit strings stay text. `0.5` contains a point and still reaches float_text.
    bool digits = body.size() > 1 && body[0] == '0' && body.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) {
      if (auto f = float_text(text)) return *f;
    }
  }
  return Node::string(std::string(text));
}

namespace {
// For callers that want all or nothing: an error waiting behind a whole tree is thrown and the
// tree dropped.
Node complete(Partial p) {
  if (p.error) throw *p.error;
  return std::move(p.root);
}
}  // namespace

Node parse(std::string_view text) { return complete(Loader(text, false).document(false)); }

// The one entry point that refuses repeated keys; the other two keep them in the tree.
Node parse_tree(std::string_view text) { return complete(Loader(text, true).document(false)); }

// Still throws when the top node does not open, and on refusals such as an unknown anchor or
// nesting that is too deep.
Partial parse_partial(std::string_view text) { return Loader(text, false).document(true); }

// The text ends with a line break whichever branch runs.
std::string print(const Node& n) {
  std::string out;
  if (n.is_map() && !n.entries.empty()) {
    block_map(out, n, 0, true);
  } else if (n.is_seq() && !n.items.empty()) {
    block_seq(out, n, 0, true);
  } else if (n.is_string() && literal_ok(n.text)) {
    literal(out, n.text, 2);
  } else {
    out += tag_prefix(n);
    out += inline_scalar(n);
    out += '\n';
  }
  return out;
}

}  // namespace kyv_core::record::yaml
