/*
 * Builds, searches and compares nodes of the value tree and writes doubles as text. The factories
 * fill only the fields their kind uses and leave style, marks and tag at their defaults for the
 * caller to set. Both float writers split a number with shortest() and differ in where they put
 * the point and when they switch to an exponent; they deal with NaN, infinities and zero before
 * that.
 */
#include "kyv_core/record/node.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kyv_core::record::node {

Node Node::null() { return Node{}; }

Node Node::boolean_value(bool b) {
  Node n;
  n.kind = Kind::Bool;
  n.boolean = b;
  return n;
}

Node Node::unsigned_value(std::uint64_t u) {
  Node n;
  n.kind = Kind::Int;
  n.uint = u;
  return n;
}

Node Node::signed_value(std::int64_t i) {
  // Zero and above go to `uint`, so an integer has one representation and same_data finds 5 equal
  // from either factory.
  if (i >= 0) return unsigned_value(static_cast<std::uint64_t>(i));
  Node n;
  n.kind = Kind::Int;
  n.negative = true;
  n.sint = i;
  return n;
}

Node Node::float_value(double d) {
  Node n;
  n.kind = Kind::Float;
  n.real = d;
  return n;
}

Node Node::string(std::string s) {
  Node n;
  n.kind = Kind::String;
  n.text = std::move(s);
  return n;
}

Node Node::seq() {
  Node n;
  n.kind = Kind::Seq;
  return n;
}

Node Node::map() {
  Node n;
  n.kind = Kind::Map;
  return n;
}

bool Node::is_empty_plain() const {
  return kind == Kind::Null && style == Style::Plain && text.empty() && tag.empty();
}

// The returned reference holds until the next push, which may move the items.
Node& Node::push(Node item) {
  items.push_back(std::move(item));
  return items.back();
}

Node& Node::add(Node key, Node value) {
  entries.push_back(Entry{std::move(key), std::move(value)});
  return entries.back().value;
}

Node& Node::add(std::string key, Node value) { return add(Node::string(std::move(key)), std::move(value)); }

// Scans in document order, so a repeated key gives its first value. Only text keys match: the
// integer key 1 is not found by "1".
const Node* Node::find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key.kind == Kind::String && e.key.text == key) return &e.value;
  }
  return nullptr;
}

// Order counts, so `{a, b}` differs from `{b, a}`, and Int 1 differs from Float 1.0. Two NaNs are
// equal here, unlike with ==, so a repeated NaN key can be noticed.
bool Node::same_data(const Node& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Null: return true;
    case Kind::Bool: return boolean == o.boolean;
    case Kind::Int: return negative == o.negative && (negative ? sint == o.sint : uint == o.uint);
    case Kind::Float: return real == o.real || (std::isnan(real) && std::isnan(o.real));
    case Kind::String: return text == o.text;
    case Kind::Seq:
      if (items.size() != o.items.size()) return false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].same_data(o.items[i])) return false;
      }
      return true;
    case Kind::Map:
      if (entries.size() != o.entries.size()) return false;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].key.same_data(o.entries[i].key) || !entries[i].value.same_data(o.entries[i].value)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

namespace {

// The shortest round-trip digits and the decimal exponent: d = 0.DIGITS x 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;  // position of the decimal point relative to the digits
};

// Splits a finite number: 1500 prints as `1.5e+03`, which gives digits `15` and point 3 + 1 = 4,
// that is 0.15 x 10^4. NaN and infinity must be sorted out first, as their text has no exponent.
Decimal shortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Decimal out;
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.point = exp + 1;
  return out;
}

}  // namespace

std::string format_double(double d, bool exponent) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (exponent) return format_double_ryu(d);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  Decimal dec = shortest(d);
  std::string out = dec.negative ? "-" : "";
  const int n = static_cast<int>(dec.digits.size());
  // 0.05 has digits `5` and point -1, so one zero goes between the point and the digits.
  if (dec.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dec.point), '0');
    out += dec.digits;
  } else if (dec.point >= n) {
    // 1500 has digits `15` and point 4, so two zeros follow.
    out += dec.digits;
    out.append(static_cast<std::size_t>(dec.point - n), '0');
  } else {
    // 12.5 has digits `125` and point 2, so the point falls after `12`.
    out += dec.digits.substr(0, static_cast<std::size_t>(dec.point));
    out += '.';
    out += dec.digits.substr(static_cast<std::size_t>(dec.point));
  }
  return out;
}

std::string format_double_ryu(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  Decimal dec = shortest(d);
  std::string out = dec.negative ? "-" : "";
  const int n = static_cast<int>(dec.digits.size());
  const int kk = dec.point;
  // Up to 16 digits before the point stay plain: 1e15 gives `1000000000000000.0`, while 1e16 has
  // point 17 and gives `1e16`.
  if (n <= kk && kk <= 16) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += dec.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += dec.digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00001 has point -4 and stays plain; 0.000001 has point -5 and becomes `1e-6`.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += dec.digits;
  } else {
    out += dec.digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += dec.digits.substr(1);
    }
    out += 'e';
    // `point` counts from before the first digit and the written exponent from after it, hence one
    // less.
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace kyv_core::record::node
