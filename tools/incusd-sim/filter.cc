#include "filter.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace incusd_sim {

struct Filter::Node {
  enum Kind { Compare, Not, And, Or } kind = Compare;
  std::string field, value;
  // The field split once at its first dot, so that matching a record
  // makes no strings: a listing matches every instance.
  std::string head, rest;
  bool nested = false;   // a dot and a rest
  bool devices = false;  // head is "devices" (ASCII case ignored)
  bool equal = true;
  std::shared_ptr<const Node> a, b;
};

namespace {

using Node = Filter::Node;

struct Token {
  std::string text;
  bool quoted = false;
};

HttpError invalid(const std::string& why) { return HttpError{400, fmt::format("Invalid filter: {}", why)}; }

std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({std::string(1, c), false});
      ++i;
    } else if (c == '"' || c == '\'') {
      std::size_t end = s.find(c, i + 1);
      if (end == std::string::npos) throw invalid("unterminated quote");
      out.push_back({s.substr(i + 1, end - i - 1), true});
      i = end + 1;
    } else {
      std::size_t start = i;
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '(' && s[i] != ')') ++i;
      out.push_back({s.substr(start, i - start), false});
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_word(const Token& t, const char* w) { return !t.quoted && t.text == w; }

struct Parser {
  std::vector<Token> toks;
  std::size_t pos = 0;

  bool done() const { return pos >= toks.size(); }
  const Token& next() {
    if (done()) throw invalid("unexpected end");
    return toks[pos++];
  }

  std::shared_ptr<const Node> term() {
    const Token& t = next();
    if (is_word(t, "not")) {
      auto n = std::make_shared<Node>();
      n->kind = Node::Not;
      n->a = term();
      return n;
    }
    if (is_word(t, "(")) {
      auto inner = expr();
      if (done() || !is_word(next(), ")")) throw invalid("missing \")\"");
      return inner;
    }
    if (is_word(t, ")") || is_word(t, "and") || is_word(t, "or") || is_word(t, "eq") || is_word(t, "ne")) {
      throw invalid(fmt::format("unexpected \"{}\"", t.text));
    }
    auto n = std::make_shared<Node>();
    n->field = t.text;
    const std::size_t dot = n->field.find('.');
    n->head = n->field.substr(0, dot);
    n->nested = dot != std::string::npos;
    if (n->nested) n->rest = n->field.substr(dot + 1);
    n->devices = lower(n->head) == "devices";
    const Token& op = next();
    if (is_word(op, "eq")) {
      n->equal = true;
    } else if (is_word(op, "ne")) {
      n->equal = false;
    } else {
      throw invalid(fmt::format("unknown operator \"{}\"", op.text));
    }
    const Token& v = next();
    if (!v.quoted && (v.text == "(" || v.text == ")")) throw invalid("missing value");
    n->value = v.text;
    return n;
  }

  std::shared_ptr<const Node> expr() {
    auto left = term();
    while (!done() && !is_word(toks[pos], ")")) {
      const Token& op = next();
      auto n = std::make_shared<Node>();
      if (is_word(op, "and")) {
        n->kind = Node::And;
      } else if (is_word(op, "or")) {
        n->kind = Node::Or;
      } else {
        throw invalid(fmt::format("expected \"and\" or \"or\", got \"{}\"", op.text));
      }
      n->a = left;
      n->b = term();
      left = n;
    }
    return left;
  }
};

const Json* member_ci(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  std::string want = lower(key);
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (lower(i.key()) == want) return &*i;
  }
  return nullptr;
}

// The value a field names, or null when the record has none.
const Json* lookup(const Json& rec, const std::string& field);

const Json* below(const Json* v, bool devices, const std::string& rest) {
  if (devices) {
    std::size_t d2 = rest.find('.');
    const Json* dev = member_ci(*v, rest.substr(0, d2));
    if (!dev || d2 == std::string::npos) return dev;
    return member_ci(*dev, rest.substr(d2 + 1));
  }
  // Configuration keys have dots of their own.
  if (const Json* whole = member_ci(*v, rest)) return whole;
  return lookup(*v, rest);
}

const Json* lookup(const Json& rec, const std::string& field) {
  std::size_t dot = field.find('.');
  std::string head = field.substr(0, dot);
  const Json* v = member_ci(rec, head);
  if (!v || dot == std::string::npos) return v;
  return below(v, lower(head) == "devices", field.substr(dot + 1));
}

// A record's top-level member: from the record itself, or through the
// member function a collection gives.
const Json* top(const Json& rec, const std::string& name) { return member_ci(rec, name); }
const Json* top(const Filter::Member& member, const std::string& name) { return member(name); }

// A compared field's value in a record, or null.
template <class Record>
const Json* lookup(const Record& rec, const Node& n) {
  const Json* v = top(rec, n.head);
  if (!v || !n.nested) return v;
  return below(v, n.devices, n.rest);
}

template <class Record>
bool eval(const Node& n, const Record& rec) {
  switch (n.kind) {
    case Node::Not: return !eval(*n.a, rec);
    case Node::And: return eval(*n.a, rec) && eval(*n.b, rec);
    case Node::Or: return eval(*n.a, rec) || eval(*n.b, rec);
    case Node::Compare: break;
  }
  const Json* v = lookup(rec, n);
  bool same = false;
  if (v) same = v->is_string() ? v->template get_ref<const std::string&>() == n.value : v->dump() == n.value;
  return n.equal ? same : !same;
}

}  // namespace

Filter Filter::parse(const std::string& text) {
  Parser p;
  p.toks = tokenize(text);
  if (p.toks.empty()) throw invalid("empty filter");
  Filter f;
  f.root_ = p.expr();
  if (!p.done()) throw invalid(fmt::format("unexpected \"{}\"", p.toks[p.pos].text));
  return f;
}

bool Filter::matches(const Json& record) const { return !root_ || eval(*root_, record); }

bool Filter::matches(const Member& member) const { return !root_ || eval(*root_, member); }

std::vector<std::pair<std::string, std::string>> Filter::required_config() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<const Node*> todo;
  if (root_) todo.push_back(root_.get());
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n->kind == Node::And) {
      todo.push_back(n->a.get());
      todo.push_back(n->b.get());
    } else if (n->kind == Node::Compare && n->equal && n->nested && lower(n->head) == "config") {
      out.emplace_back(n->rest, n->value);
    }
  }
  return out;
}

}  // namespace incusd_sim
