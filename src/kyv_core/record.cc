#include "kyv_core/record.h"

#include <cmath>

#include <fmt/format.h>

namespace kyv_core::record {

// ---- Reader ----

std::string Reader::path_text() const {
  std::string out;
  for (const auto& seg : path_) {
    if (seg.is_index) {
      out += fmt::format("[{}]", seg.index);
    } else {
      if (!out.empty()) out += '.';
      out += seg.key;
    }
  }
  return out;
}

Reader::Scope Reader::key(std::string_view k) {
  if (!yaml_text()) return Scope(*this, false);
  path_.push_back(Segment{k, 0, false});
  return Scope(*this, true);
}

Reader::Scope Reader::index(std::size_t i) {
  if (!yaml_text()) return Scope(*this, false);
  path_.push_back(Segment{{}, i, true});
  return Scope(*this, true);
}

void Reader::fail(const Node& at, std::string msg, At where) const {
  Failure f;
  f.message = std::move(msg);
  if (yaml_text()) f.path = path_text();
  f.mark = (road_ == Road::JsonText && where == At::End) ? at.end : at.start;
  // A wrong shape shows at a value's first event; anything else needs the
  // value whole, which a cut value is not.
  f.cut = at.truncated && where == At::End;
  throw f;
}

void Reader::invalid_type(const Node& at, std::string_view expected) const {
  fail(at, message::invalid_type(unexpected(at), expected), At::Start);
}

void Reader::invalid_value(const Node& at, std::string_view expected) const {
  fail(at, message::invalid_value(unexpected(at), expected), At::End);
}

namespace {

// A float as messages show it: plain digits, always with a decimal point.
std::string float_shown(double d) {
  std::string s = node::format_double(d, false);
  if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string Reader::unexpected(const Node& n) const {
  switch (n.kind) {
    case Kind::Null: return yaml() ? "unit value" : "null";
    case Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Kind::Int: return n.negative ? fmt::format("integer `{}`", n.sint) : fmt::format("integer `{}`", n.uint);
    case Kind::Float: return fmt::format("floating point `{}`", float_shown(n.real));
    case Kind::String: return "string " + message::quoted(n.text);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "unit value";
}

bool Reader::is_null(const Node& n) const {
  if (yaml_text() && n.is_string() && n.tag == node::kNullTag) {
    invalid_value(n, "null");  // the null tag over something that is no null
  }
  // A null under a word's tag (`!any`) names that word.
  return n.is_null() && !(yaml() && n.tag.size() > 1 && n.tag[0] == '!');
}

bool Reader::reads_as_empty(const Node& n) const {
  if (yaml_text()) return n.kind == Kind::Null && n.style == node::Style::Plain && n.text.empty();
  if (yaml_tree()) return n.is_null();
  return false;
}

const std::string& Reader::key_text(const Node& key, std::string_view expected) const {
  if (yaml_text() ? !key.is_scalar() : !key.is_string()) invalid_type(key, expected);
  return key.text;
}

error::Error to_error(const Failure& f, Road road) {
  switch (road) {
    case Road::YamlText:
      return error::Error::invalid(message::positioned(f.path, f.message, f.mark.line, f.mark.column));
    case Road::YamlTree: return error::Error::invalid(f.message);
    case Road::JsonText:
      if (f.mark.known()) return error::Error(error::JsonError{f.message, f.mark.line, f.mark.column});
      return error::Error(error::JsonError{f.message, {}, {}});
    case Road::JsonTree:
    case Road::Buffered: return error::Error(error::JsonError{f.message, {}, {}});
  }
  return error::Error::invalid(f.message);
}

// ---- scalar codecs ----

std::string Codec<std::string>::read(const Node& n, Reader& r) {
  // YAML text takes the characters of any scalar; the other roads a string.
  if (r.yaml_text() ? !n.is_scalar() : !n.is_string()) r.invalid_type(n, "a string");
  return n.text;
}

bool Codec<bool>::read(const Node& n, Reader& r) {
  if (n.kind != Kind::Bool) r.invalid_type(n, "a boolean");
  return n.boolean;
}

double Codec<double>::read(const Node& n, Reader& r) {
  if (n.kind == Kind::Float) return n.real;
  if (n.kind == Kind::Int) return n.negative ? static_cast<double>(n.sint) : static_cast<double>(n.uint);
  r.invalid_type(n, "f64");
}

namespace detail {

std::uint64_t read_unsigned(const Node& n, Reader& r, std::uint64_t max, std::string_view name) {
  if (n.kind != Kind::Int) r.invalid_type(n, name);
  if (n.negative || n.uint > max) r.invalid_value(n, name);
  return n.uint;
}

std::int64_t read_signed(const Node& n, Reader& r, std::int64_t min, std::int64_t max, std::string_view name) {
  if (n.kind != Kind::Int) r.invalid_type(n, name);
  if (n.negative) {
    if (n.sint < min) r.invalid_value(n, name);
    return n.sint;
  }
  if (n.uint > static_cast<std::uint64_t>(max)) r.invalid_value(n, name);
  return static_cast<std::int64_t>(n.uint);
}

// ---- words ----

namespace {
bool local_tag(const std::string& tag) { return tag.size() > 1 && tag[0] == '!'; }
}  // namespace

std::string word_text(const Node& n, Reader& r, const Node*& at) {
  at = &n;
  switch (r.road()) {
    case Road::YamlText:
      if (local_tag(n.tag)) {
        // !word with nothing (or null) after it.
        if (n.is_seq() || n.is_map()) r.invalid_type(n, "unit");
        if (!n.is_null()) r.invalid_value(n, "null");
        return n.tag.substr(1);
      }
      if (!n.is_scalar()) r.invalid_type(n, "a YAML tag starting with '!'");
      return n.text;
    case Road::YamlTree:
      if (local_tag(n.tag)) {
        if (!n.is_null()) r.invalid_type(n, "unit");
        return n.tag.substr(1);
      }
      if (!n.is_string()) r.invalid_type(n, "a Value::Tagged enum");
      return n.text;
    case Road::JsonText:
      if (n.is_string()) return n.text;
      if (n.is_map() && n.entries.size() == 1) {
        const auto& e = n.entries.front();
        if (!e.value.is_null()) r.invalid_type(e.value, "unit");
        at = &e.key;
        return e.key.text;
      }
      if (n.is_map() && n.entries.size() > 1) r.fail(n.entries[1].key, "expected value", At::Start);
      r.fail(n, "expected value", n.is_map() ? At::End : At::Start);
    case Road::JsonTree:
    case Road::Buffered:
      if (n.is_string()) return n.text;
      if (n.is_map()) {
        if (n.entries.size() != 1) r.fail(n, message::invalid_value("map", "map with a single key"));
        const auto& e = n.entries.front();
        if (!e.key.is_string()) r.invalid_type(e.key, "string");
        if (!e.value.is_null()) r.invalid_type(e.value, "unit");
        at = &e.key;
        return e.key.text;
      }
      r.invalid_type(n, "string or map");
  }
  r.invalid_type(n, "string or map");
}

Json word_definition(const std::vector<std::string_view>& words, const std::vector<const std::string*>& descriptions,
                     const std::string& description) {
  bool described = !words.empty();
  for (const auto* d : descriptions) {
    if (d->empty()) described = false;
  }
  Json def = Json::object();
  if (!description.empty()) def["description"] = description;
  if (described) {
    Json one = Json::array();
    for (std::size_t i = 0; i < words.size(); ++i) {
      one.push_back(Json{{"type", "string"}, {"const", words[i]}, {"description", *descriptions[i]}});
    }
    def["oneOf"] = std::move(one);
  } else {
    def["type"] = "string";
    Json e = Json::array();
    for (auto w : words) e.push_back(w);
    def["enum"] = std::move(e);
  }
  return def;
}

}  // namespace detail

// ---- schema ----

Json Schema::ref(const std::string& name, const std::function<Json(Schema&)>& make) {
  if (arguments && !defs_.contains(name) && !building_.contains(name)) {
    building_.insert(name);
    Json d = make(*this);
    building_.erase(name);
    return d;
  }
  if (!defs_.contains(name)) {
    defs_[name] = Json::object();  // a placeholder while a recursive definition is built
    Json d = make(*this);
    defs_[name] = std::move(d);
  }
  return Json{{"$ref", "#/$defs/" + name}};
}

Json Schema::nullable(Json s) {
  for (const char* k : {"$ref", "anyOf", "allOf", "oneOf", "if"}) {
    if (s.contains(k)) return Json{{"anyOf", Json::array({std::move(s), Json{{"type", "null"}}})}};
  }
  if (s.contains("type")) {
    auto& t = s["type"];
    if (t.is_string()) {
      if (t != "null") t = Json::array({t, "null"});
    } else if (t.is_array()) {
      bool has = false;
      for (const auto& x : t) has = has || x == "null";
      if (!has) t.push_back("null");
    }
  }
  return s;
}

// ---- modes ----

std::string octal_mode_text(const Node& n, Reader& r, std::string_view what, std::string_view example) {
  if (n.is_string()) return n.text;
  if (n.kind == Kind::Int && !n.negative) {
    std::string digits = n.text.empty() ? std::to_string(n.uint) : n.text;
    if (!digits.empty() && digits.find_first_not_of("01234567") == std::string::npos) return digits;
  }
  std::string shown = n.text;
  if (shown.empty()) {
    if (n.kind == Kind::Int) shown = n.negative ? std::to_string(n.sint) : std::to_string(n.uint);
    else if (n.kind == Kind::Float) shown = node::format_double(n.real, false);
    else if (n.kind == Kind::Bool) shown = n.boolean ? "true" : "false";
  }
  r.fail(n, fmt::format("{} {} is not an octal mode like {} (write the mode as quoted text, e.g. \"{}\")", what,
                        message::quoted(shown), example, example));
}

}  // namespace kyv_core::record
