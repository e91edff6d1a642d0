#include "kyv_core/interp.h"

#include <unordered_map>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::interp {

namespace {

using error::Error;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool name_start(char c) { return name_char(c) && !(c >= '0' && c <= '9'); }

std::size_t name_end(std::string_view s, std::size_t from) {
  while (from < s.size() && name_char(s[from])) ++from;
  return from;
}

// The index of the brace closing a "${" whose inner text starts at `from`,
// or npos. Only ASCII bytes are special, so walking UTF-8 bytes is the same
// as walking characters.
std::size_t closing_brace(std::string_view s, std::size_t from) {
  int depth = 1;
  std::size_t i = from;
  while (i < s.size()) {
    char c = s[i];
    if (c == '}') {
      if (--depth == 0) return i;
      ++i;
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      ++depth;
      i += 2;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// At most about 200 characters of a text quoted in a message, cut at a
// character boundary, with an ellipsis when cut.
std::string excerpt(std::string_view s) {
  constexpr std::size_t kMax = 200;
  if (s.size() <= kMax) return std::string(s);
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "…";
}

[[noreturn]] void not_set(std::string_view name) {
  throw Error::interpolation(fmt::format(
      "variable {0} is not set (use ${{{0}:-default}} to allow that, or $${0} for a literal $ "
      "that a shell in the command should see)",
      name));
}

// Defaults and alternatives are interpolated by recursion; a hostile text
// must not nest them deep enough to exhaust the stack.
constexpr int kMaxNesting = 100;

// What the values put in may add up to, for one text or one whole tree: a
// small file naming a large variable many times must not take gigabytes.
constexpr std::size_t kMaxExpansion = std::size_t{64} << 20;

struct OverBudget {};

struct Budget {
  std::size_t left = kMaxExpansion;
  void take(std::size_t n) {
    if (n > left) throw OverBudget{};
    left -= n;
  }
};

std::string over_budget_text() {
  return fmt::format("variables expand to more than {} MiB of text", kMaxExpansion >> 20);
}

std::string expand(std::string_view s, const Lookup& lookup, int depth, Budget& budget);

std::string braced(std::string_view inner, const Lookup& lookup, int depth, Budget& budget) {
  std::size_t end = name_end(inner, 0);
  std::string_view name = inner.substr(0, end);
  if (name.empty() || !name_start(name.front())) {
    throw Error::interpolation(fmt::format("invalid variable name in ${{{}}}", inner));
  }
  std::optional<std::string> value = lookup(name);
  std::string_view rest = inner.substr(end);
  if (rest.empty()) {
    if (!value) not_set(name);
    return *value;
  }
  bool colon = rest.front() == ':';
  std::string_view op = rest.substr(0, colon ? 2 : 1);
  if (op.size() < (colon ? 2u : 1u)) {
    throw Error::interpolation(fmt::format("unsupported expansion ${{{}}}", inner));
  }
  char kind = op.back();
  std::string_view word = rest.substr(op.size());
  bool usable = value && (!colon || !value->empty());
  if (depth >= kMaxNesting && (kind == '-' || kind == '+' || kind == '?')) {
    throw Error::interpolation(fmt::format("variable references nested more than {} deep", kMaxNesting));
  }
  switch (kind) {
    case '-':
      return usable ? *value : expand(word, lookup, depth + 1, budget);
    case '+':
      return usable ? expand(word, lookup, depth + 1, budget) : std::string();
    case '?': {
      if (usable) return *value;
      std::string msg = expand(word, lookup, depth + 1, budget);
      if (msg.empty()) throw Error::interpolation(fmt::format("{} is required", name));
      throw Error::interpolation(fmt::format("{}: {}", name, msg));
    }
    default:
      throw Error::interpolation(fmt::format("unsupported expansion ${{{}}}", inner));
  }
}

std::string expand(std::string_view s, const Lookup& lookup, int depth, Budget& budget) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '$' || i + 1 == s.size()) {
      out += c;
      ++i;
      continue;
    }
    char next = s[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
    } else if (name_start(next)) {
      std::size_t end = name_end(s, i + 1);
      std::string_view name = s.substr(i + 1, end - i - 1);
      std::optional<std::string> value = lookup(name);
      if (!value) not_set(name);
      budget.take(value->size());
      out += *value;
      i = end;
    } else if (next == '{') {
      std::size_t close = closing_brace(s, i + 2);
      if (close == std::string_view::npos) {
        throw Error::interpolation(fmt::format("unterminated ${{ in {}", text::quote(excerpt(s))));
      }
      std::string value = braced(s.substr(i + 2, close - i - 2), lookup, depth, budget);
      budget.take(value.size());
      out += value;
      i = close + 1;
    } else {
      out += '$';
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string interpolate(std::string_view s, const Lookup& lookup) {
  Budget budget;
  try {
    return expand(s, lookup, 0, budget);
  } catch (const OverBudget&) {
    throw Error::interpolation(over_budget_text());
  }
}

namespace {

// The index of an entry with the given key among the first `end` entries of
// a mapping, found by hash for text keys and by comparison otherwise.
class KeyIndex {
 public:
  std::optional<std::size_t> find(const record::node::Node& key, const std::vector<record::node::Entry>& entries) const {
    if (key.is_string()) {
      auto it = text_.find(key.text);
      if (it == text_.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i : other_) {
      if (entries[i].key.same_data(key)) return i;
    }
    return std::nullopt;
  }
  void add(const record::node::Node& key, std::size_t at) {
    if (key.is_string()) text_.emplace(key.text, at);
    else other_.push_back(at);
  }

 private:
  std::unordered_map<std::string, std::size_t> text_;
  std::vector<std::size_t> other_;
};

}  // namespace

namespace {

void interpolate_tree(record::node::Node& tree, const Lookup& lookup, Budget& budget) {
  using record::node::Kind;
  switch (tree.kind) {
    case Kind::String:
      if (tree.text.find('$') == std::string::npos) return;
      try {
        tree.text = expand(tree.text, lookup, 0, budget);
      } catch (const OverBudget&) {
        if (!tree.start.known()) throw Error::interpolation(over_budget_text());
        throw Error::interpolation(fmt::format("{} at line {}", over_budget_text(), tree.start.line));
      }
      return;
    case Kind::Seq:
      for (auto& item : tree.items) interpolate_tree(item, lookup, budget);
      return;
    case Kind::Map: {
      // Keys are unique as read; only a key that held a reference can have
      // become equal to another.
      bool changed = false;
      for (auto& e : tree.entries) {
        if (e.key.is_string() && e.key.text.find('$') != std::string::npos) {
          std::string before = e.key.text;
          interpolate_tree(e.key, lookup, budget);
          changed = changed || e.key.text != before;
        } else {
          interpolate_tree(e.key, lookup, budget);
        }
        interpolate_tree(e.value, lookup, budget);
      }
      if (!changed) return;
      std::vector<record::node::Entry> out;
      out.reserve(tree.entries.size());
      KeyIndex index;
      for (auto& e : tree.entries) {
        // Keys that became equal are one key: the later value, at the
        // earlier place.
        if (auto at = index.find(e.key, out)) {
          out[*at].value = std::move(e.value);
          continue;
        }
        index.add(e.key, out.size());
        out.push_back(std::move(e));
      }
      tree.entries = std::move(out);
      return;
    }
    default: return;  // null, booleans and numbers stay as they are
  }
}

}  // namespace

void interpolate_yaml(record::node::Node& tree, const Lookup& lookup) {
  Budget budget;
  interpolate_tree(tree, lookup, budget);
}

namespace {

// Walks like interpolate; false when an unterminated "${" ended the walk.
bool walk_refs(std::string_view s, std::vector<std::string>& names) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 == s.size()) {
      ++i;
      continue;
    }
    char next = s[i + 1];
    if (next == '$') {
      i += 2;
    } else if (name_start(next)) {
      std::size_t end = name_end(s, i + 1);
      names.emplace_back(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (next == '{') {
      std::size_t close = closing_brace(s, i + 2);
      if (close == std::string_view::npos) return false;
      std::string_view inner = s.substr(i + 2, close - i - 2);
      std::size_t end = name_end(inner, 0);
      if (end > 0 && name_start(inner.front())) names.emplace_back(inner.substr(0, end));
      if (!walk_refs(inner.substr(end), names)) return false;
      i = close + 1;
    } else {
      ++i;
    }
  }
  return true;
}

// Unicode white space at the front of s: its length in bytes, or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && i + 2 < s.size() && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char b1 = u(i + 1), b2 = u(i + 2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the Unicode white space ending at s's end, in bytes.
std::size_t unicode_space_before(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::size_t at = s.size() - len;
    if (unicode_space_at(s, at) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = unicode_space_at(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = unicode_space_before(s);
    if (!n) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

void refs_in(std::string_view text, std::vector<std::string>& names) { walk_refs(text, names); }

std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t lineno = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      throw Error::invalid(fmt::format("env file line {}: expected KEY=VALUE", lineno));
    }
    std::string_view name = trim_unicode(line.substr(0, eq));
    std::string_view value = trim_unicode(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace kyv_core::interp
