// The record machinery of the declarative model: one declaration per record
// drives its readers (five input roads), its writers (five output kinds) and
// its JSON Schema definition.
//
// Declaring a record
// ------------------
//   // restart_policy.h
//   struct RestartPolicy {
//     std::optional<RestartCondition> condition;
//     std::optional<std::string> delay;
//     std::optional<std::uint32_t> max_attempts;
//     bool operator==(const RestartPolicy&) const = default;
//     static const record::Table<RestartPolicy>& table();
//   };
//   // restart_policy.cc
//   const record::Table<RestartPolicy>& RestartPolicy::table() {
//     static const record::Table<RestartPolicy> t("RestartPolicy", {
//         record::field("condition", &RestartPolicy::condition).describe("`none`, `on-failure` or `any` (default)."),
//         record::field("delay", &RestartPolicy::delay, flex::opt_string),   // a custom field reader
//         record::field("max_attempts", &RestartPolicy::max_attempts),
//     });
//     return t;
//   }
//
// A word list is an enum with a `word_list` function found by argument-
// dependent lookup:
//   enum class RestartCondition { None, OnFailure, Any };
//   const record::WordList<RestartCondition>& word_list(RestartCondition);
//   ... static const record::WordList<RestartCondition> w("RestartCondition",
//           {{RestartCondition::None, "none"}, {RestartCondition::OnFailure, "on-failure"}, ...});
//
// A field's reader, writer and schema come from `Codec<member type>`:
// std::string, bool, the integer types, double, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, records (a static `table()`) and
// word lists (`word_list`). A type read by hand specializes `Codec` (static
// `read(const Node&, Reader&)`, `write(const T&) -> Node`,
// `schema(Schema&) -> Json`, optionally `skip(const T&)`). A single field
// can instead take a codec object (same members) or a bare read function
// `V(const Node&, Reader&)` as the third argument of `field`.
//
// Reading and writing
// -------------------
//   auto p = record::from_yaml<RestartPolicy>(text);          // YAML text
//   auto p = record::from_yaml_tree<RestartPolicy>(tree);     // YAML value tree
//   auto p = record::from_json<RestartPolicy>(text);          // JSON text (bytes or string)
//   auto p = record::from_json_value<RestartPolicy>(value);   // JSON value tree (nlohmann::json)
//   auto p = record::from_buffered<RestartPolicy>(content);   // buffered content (a Node)
//   record::to_json(p), to_json_pretty(p), to_json_value(p), to_yaml(p), to_tree(p)
//   record::schema_document<RestartPolicy>()                  // JSON Schema 2020-12
//
// Failures
// --------
// Readers throw error::Error carrying the reader's own message:
//   YAML text: Invalid, "{path}: {message} at line {l} column {c}";
//   YAML value tree: Invalid, the bare message;
//   JSON text: Json, the message with its line and column;
//   JSON value tree and buffered content: Json, without position.
// The first fault in document order is the one reported: the text readers
// read the well-formed part of a document before they report a syntax error
// that follows it (or, for YAML, a second document).
// Inside the readers a refusal is a `Failure`; only `untagged` (and custom
// readers that try several forms) catch it.
//
// Custom readers
// --------------
//   // An untagged choice: each form is tried on the value as buffered
//   // content; none fitting gives "data did not match any variant of
//   // untagged enum IntOrString".
//   std::string read_int_or_string(const Node& n, Reader& r) {
//     return record::untagged<std::string>(n, r, "IntOrString",
//         [](const Node& v, Reader& in) { return std::to_string(Codec<std::uint64_t>::read(v, in)); },
//         [](const Node& v, Reader& in) { return Codec<std::string>::read(v, in); });
//   }
//   // Own messages go through the reader, which adds path and position:
//   r.fail(n, fmt::format("expected a boolean, got {}", message::quoted(text)));
//   r.invalid_type(n, "a map");  // "invalid type: {what n is}, expected a map"
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/message.h"
#include "kyv_core/record/node.h"
#include "kyv_core/record/yaml.h"

namespace kyv_core::record {

using node::Kind;
using node::Mark;
using node::Node;
// Schemas keep their keys in the order written (properties in declared order).
using Json = nlohmann::ordered_json;

// The five input kinds. They differ only where the document conventions say:
// positional arrays (JSON kinds), text fields from any scalar (YAML text),
// null forms, word forms, the messages' positions and the name of null.
enum class Road { YamlText, YamlTree, JsonText, JsonTree, Buffered };

// A refusal inside a reader: the message and where it happened.
struct Failure {
  std::string message;
  std::string path;
  Mark mark;
  // Refused after reading a value that a syntax error cut short: a reader
  // going through the text would have met the syntax error first.
  bool cut = false;
};

// Which end of a value a JSON text message points at: the first character
// (a value of the wrong shape) or the last (a value read and then refused).
enum class At { Start, End };

class Reader {
 public:
  explicit Reader(Road road) : road_(road) {}

  Road road() const { return road_; }
  bool yaml_text() const { return road_ == Road::YamlText; }
  bool yaml_tree() const { return road_ == Road::YamlTree; }
  bool yaml() const { return yaml_text() || yaml_tree(); }
  // JSON text, JSON value tree and buffered content take records as arrays.
  bool positional() const { return !yaml(); }

  // The reader for the forms of an untagged choice: the value held whole as
  // buffered content.
  Reader buffered() const { return Reader(Road::Buffered); }

  [[noreturn]] void fail(const Node& at, std::string message, At where = At::End) const;
  // "invalid type: {found}, expected {expected}"
  [[noreturn]] void invalid_type(const Node& at, std::string_view expected) const;
  // "invalid value: {found}, expected {expected}"
  [[noreturn]] void invalid_value(const Node& at, std::string_view expected) const;
  // How a message names the value: integer `5`, string "x", null, ...
  std::string unexpected(const Node& n) const;

  // Null for an optional field: JSON null; YAML ~, null, Null, NULL, an
  // empty plain value, also tagged as null. YAML text refuses the null tag
  // with nothing after it.
  bool is_null(const Node& n) const;
  // Where a record, list or map stands: YAML text's empty plain value and a
  // value tree's null read as empty.
  bool reads_as_empty(const Node& n) const;
  // The text of a key: in YAML text any scalar's text, elsewhere a string;
  // `expected` names what a key must be ("field identifier", "a string").
  const std::string& key_text(const Node& key, std::string_view expected) const;

  // The dotted path of YAML text messages.
  class Scope {
   public:
    Scope(Reader& r, bool active) : r_(active ? &r : nullptr) {}
    ~Scope() {
      if (r_) r_->path_.pop_back();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Reader* r_;
  };
  [[nodiscard]] Scope key(std::string_view k);
  [[nodiscard]] Scope index(std::size_t i);

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  Road road_;
  std::vector<Segment> path_;
  std::string path_text() const;
};

// The error a road reports for a refusal.
error::Error to_error(const Failure& f, Road road);

// ---- schema ----

class Schema {
 public:
  // A reference to the named definition; `make` builds it the first time.
  // In the argument form a definition is written in place instead (a
  // definition met again inside itself is still referred to).
  Json ref(const std::string& name, const std::function<Json(Schema&)>& make);
  const Json& defs() const { return defs_; }
  // The nullable form of a schema: "null" added to a plain "type", anyOf
  // with {"type": "null"} around a $ref or a combined schema.
  static Json nullable(Json s);
  // Titles on the forms of untagged choices ("Map", "List").
  bool titles = false;
  // The argument form, as tools publish their inputs: an absent optional
  // field is simply left out (no "null" beside its type), integers carry no
  // storage format, and records and word lists are written in place.
  bool arguments = false;

 private:
  Json defs_ = Json::object();
  std::set<std::string> building_;
};

// ---- codecs ----

template <class T>
struct Codec;  // specialized below, or by a type read by hand

template <class T>
concept HasTable = requires { T::table(); };

template <class E>
concept HasWords = std::is_enum_v<E> && requires(E e) { word_list(e); };

template <>
struct Codec<std::string> {
  static std::string read(const Node& n, Reader& r);
  static Node write(const std::string& s) { return Node::string(s); }
  static Json schema(Schema&) { return Json{{"type", "string"}}; }
};

template <>
struct Codec<bool> {
  static bool read(const Node& n, Reader& r);
  static Node write(bool b) { return Node::boolean_value(b); }
  static Json schema(Schema&) { return Json{{"type", "boolean"}}; }
};

template <>
struct Codec<double> {
  static double read(const Node& n, Reader& r);
  static Node write(double d) { return Node::float_value(d); }
  static Json schema(Schema& s) {
    if (s.arguments) return Json{{"type", "number"}};
    return Json{{"type", "number"}, {"format", "double"}};
  }
};

namespace detail {
std::uint64_t read_unsigned(const Node& n, Reader& r, std::uint64_t max, std::string_view name);
std::int64_t read_signed(const Node& n, Reader& r, std::int64_t min, std::int64_t max, std::string_view name);

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
template <class I>
constexpr std::string_view int_format() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
  }
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static I read(const Node& n, Reader& r) {
    if constexpr (std::is_signed_v<I>) {
      return static_cast<I>(detail::read_signed(n, r, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                                detail::int_name<I>()));
    } else {
      return static_cast<I>(detail::read_unsigned(n, r, std::numeric_limits<I>::max(), detail::int_name<I>()));
    }
  }
  static Node write(I v) {
    if constexpr (std::is_signed_v<I>) return Node::signed_value(v);
    else return Node::unsigned_value(v);
  }
  static Json schema(Schema& sc) {
    Json s{{"type", "integer"}};
    if (!sc.arguments) s["format"] = detail::int_format<I>();
    if constexpr (!std::is_signed_v<I>) s["minimum"] = 0;
    return s;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(const Node& n, Reader& r) {
    if (r.is_null(n)) return std::nullopt;
    return Codec<T>::read(n, r);
  }
  static Node write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Node::null(); }
  static Json schema(Schema& s) {
    if (s.arguments) return Codec<T>::schema(s);
    return Schema::nullable(Codec<T>::schema(s));
  }
  static bool skip(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(const Node& n, Reader& r) {
    std::vector<T> out;
    if (r.reads_as_empty(n)) return out;
    if (!n.is_seq()) r.invalid_type(n, "a sequence");
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      auto scope = r.index(i);
      out.push_back(Codec<T>::read(n.items[i], r));
    }
    return out;
  }
  static Node write(const std::vector<T>& v) {
    Node n = Node::seq();
    n.items.reserve(v.size());
    for (const auto& e : v) n.push(Codec<T>::write(e));
    return n;
  }
  static Json schema(Schema& s) { return Json{{"type", "array"}, {"items", Codec<T>::schema(s)}}; }
  static bool skip(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Node& n, Reader& r) {
    std::map<std::string, T> out;
    if (r.reads_as_empty(n)) return out;
    if (!n.is_map()) r.invalid_type(n, "a map");
    for (const auto& e : n.entries) {
      const std::string& k = r.key_text(e.key, "a string");
      auto scope = r.key(k);
      out.insert_or_assign(k, Codec<T>::read(e.value, r));  // a repeated key keeps its last value
    }
    return out;
  }
  static Node write(const std::map<std::string, T>& m) {
    Node n = Node::map();
    n.entries.reserve(m.size());
    for (const auto& [k, v] : m) n.add(k, Codec<T>::write(v));
    return n;
  }
  static Json schema(Schema& s) { return Json{{"type", "object"}, {"additionalProperties", Codec<T>::schema(s)}}; }
  static bool skip(const std::map<std::string, T>& m) { return m.empty(); }
};

// Any JSON value, kept as it is; its schema allows every value.
template <>
struct Codec<nlohmann::json> {
  static nlohmann::json read(const Node& n, Reader&) { return json::to_value(n); }
  static Node write(const nlohmann::json& v) { return json::from_value(v); }
  static Json schema(Schema&) { return Json::object(); }
};

// ---- records ----

template <class R>
struct Field {
  std::string name;
  std::string description;
  std::optional<nlohmann::json> default_value;
  bool required = false;
  std::function<void(R&, const Node&, Reader&)> read;
  std::function<bool(const R&)> absent;  // an optional field without value: never written
  std::function<bool(const R&)> skip;    // true: left out when written
  std::function<Node(const R&)> write;
  std::function<Json(Schema&)> schema;
  Json extra = Json::object();

  // The property's schema as a record's definition or a tool's input
  // schema writes it: description and default first, then the type's
  // schema with the field's own keywords. What the field says of itself
  // wins over what its type says in general (a word list's description
  // inlined into a tool's arguments).
  Json property(Schema& s) const {
    Json p = schema(s);
    Json q = Json::object();
    if (!description.empty()) q["description"] = description;
    if (default_value) q["default"] = Json::parse(default_value->dump());
    for (auto it = p.begin(); it != p.end(); ++it) {
      if (!q.contains(it.key())) q[it.key()] = it.value();
    }
    for (auto it = extra.begin(); it != extra.end(); ++it) q[it.key()] = it.value();
    return q;
  }

  // The property's description in the schema.
  Field&& describe(std::string d) && {
    description = std::move(d);
    return std::move(*this);
  }
  // The property's "default" in the schema (documentation only: readers
  // fill in nothing).
  Field&& schema_default(nlohmann::json v) && {
    default_value = std::move(v);
    return std::move(*this);
  }
  // Keywords added to the property's schema (bounds, an enum, a minimum
  // length) that the type's schema cannot say; a keyword given here
  // replaces the type's own.
  Field&& constrain(Json keywords) && {
    for (auto it = keywords.begin(); it != keywords.end(); ++it) extra[it.key()] = it.value();
    return std::move(*this);
  }
  Field&& minimum(std::int64_t v) && { return std::move(*this).constrain(Json{{"minimum", v}}); }
  Field&& maximum(std::int64_t v) && { return std::move(*this).constrain(Json{{"maximum", v}}); }
  Field&& range(std::int64_t lo, std::int64_t hi) && {
    return std::move(*this).constrain(Json{{"minimum", lo}, {"maximum", hi}});
  }
  Field&& words(std::vector<std::string> w) && { return std::move(*this).constrain(Json{{"enum", std::move(w)}}); }
  // A text that may not be empty ("minLength": 1); tool arguments refuse
  // an empty one as "{name} is required".
  Field&& nonempty() && { return std::move(*this).constrain(Json{{"minLength", 1}}); }
  // The key must be given ("missing field `{}`"); listed under "required".
  Field&& require() && {
    required = true;
    return std::move(*this);
  }
  // Written whenever the predicate is false (replaces the type's rule: an
  // absent optional and an empty list or map are left out).
  Field&& omit_if(std::function<bool(const R&)> p) && {
    skip = std::move(p);
    return std::move(*this);
  }
  // Written always, even when empty (never for an absent optional).
  Field&& keep_empty() &&;
  // The property's schema in place of the type's.
  Field&& schema_with(Json s) && {
    schema = [s = std::move(s)](Schema&) { return s; };
    return std::move(*this);
  }
  Field&& schema_with(std::function<Json(Schema&)> f) && {
    schema = std::move(f);
    return std::move(*this);
  }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class V, class C>
bool skip_value(const C& c, const V& v) {
  if constexpr (requires { c.skip(v); }) {
    return c.skip(v);
  } else if constexpr (requires { Codec<V>::skip(v); }) {
    return Codec<V>::skip(v);
  } else {
    return false;
  }
}
}  // namespace detail

template <class R>
Field<R>&& Field<R>::keep_empty() && {
  skip = [](const R&) { return false; };
  return std::move(*this);
}

// A field read, written and described by the codec of its type, by a codec
// object (members `read`, `write`, `schema`, optionally `skip`), or by a read
// function `V(const Node&, Reader&)` with the type's writer and schema.
template <class R, class V, class C = Codec<V>>
Field<R> field(std::string name, V R::*member, C c = C{}) {
  Field<R> f;
  f.name = std::move(name);
  if constexpr (requires(const Node& n, Reader& r) { c.read(n, r); }) {
    f.read = [member, c](R& rec, const Node& n, Reader& r) { rec.*member = c.read(n, r); };
    f.write = [member, c](const R& rec) { return c.write(rec.*member); };
    f.schema = [c](Schema& s) { return c.schema(s); };
    f.skip = [member, c](const R& rec) { return detail::skip_value(c, rec.*member); };
  } else {
    static_assert(std::is_invocable_r_v<V, C, const Node&, Reader&>, "a codec or a read function");
    f.read = [member, c](R& rec, const Node& n, Reader& r) { rec.*member = c(n, r); };
    f.write = [member](const R& rec) { return Codec<V>::write(rec.*member); };
    f.schema = [](Schema& s) { return Codec<V>::schema(s); };
    f.skip = [member](const R& rec) { return detail::skip_value(Codec<V>{}, rec.*member); };
  }
  if constexpr (detail::is_optional<V>::value) {
    f.absent = [member](const R& rec) { return !(rec.*member).has_value(); };
  }
  return f;
}

// What a record does with a key it does not declare.
enum class Unknown { Refuse, Skip };

template <class R>
class Table {
 public:
  Table(std::string name, std::vector<Field<R>> fields, std::string description = {})
      : name_(std::move(name)), description_(std::move(description)), fields_(std::move(fields)) {
    for (const auto& f : fields_) keys_.push_back(f.name);
  }
  // A record that passes over undeclared keys, whatever their value.
  Table(std::string name, Unknown unknown, std::vector<Field<R>> fields)
      : Table(std::move(name), std::move(fields)) {
    unknown_ = unknown;
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::vector<Field<R>>& fields() const { return fields_; }
  const std::vector<std::string_view>& keys() const { return keys_; }

  R read(const Node& n, Reader& r) const {
    R out{};
    std::vector<bool> seen(fields_.size());
    if (n.is_map()) {
      for (const auto& e : n.entries) {
        const std::string& k = r.key_text(e.key, "field identifier");
        std::size_t i = index_of(k);
        if (i == fields_.size() && unknown_ == Unknown::Skip) continue;
        if (i == fields_.size()) r.fail(e.key, message::unknown_field(k, keys_));
        if (seen[i]) r.fail(e.key, message::duplicate_field(k));
        seen[i] = true;
        auto scope = r.key(k);
        fields_[i].read(out, e.value, r);
      }
    } else if (n.is_seq() && r.positional()) {
      const std::size_t m = std::min(n.items.size(), fields_.size());
      for (std::size_t i = 0; i < m; ++i) {
        seen[i] = true;
        fields_[i].read(out, n.items[i], r);
      }
      if (n.items.size() > fields_.size()) too_long(n, r);
      for (std::size_t i = m; i < fields_.size(); ++i) {
        if (fields_[i].required) {
          r.fail(n, message::invalid_length(n.items.size(),
                                            "struct " + name_ + " with " + std::to_string(fields_.size()) +
                                                (fields_.size() == 1 ? " element" : " elements")));
        }
      }
      return out;
    } else if (!r.reads_as_empty(n)) {
      r.invalid_type(n, "struct " + name_);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) r.fail(n, message::missing_field(fields_[i].name));
    }
    return out;
  }

  Node write(const R& v) const {
    Node n = Node::map();
    n.entries.reserve(fields_.size());
    for (const auto& f : fields_) {
      if ((f.absent && f.absent(v)) || f.skip(v)) continue;
      n.add(f.name, f.write(v));
    }
    return n;
  }

  Json definition(Schema& s) const {
    Json d = Json::object();
    d["type"] = "object";
    if (!description_.empty()) d["description"] = description_;
    Json props = Json::object();
    Json required = Json::array();
    for (const auto& f : fields_) {
      props[f.name] = f.property(s);
      if (f.required) required.push_back(f.name);
    }
    d["properties"] = std::move(props);
    d["additionalProperties"] = false;
    if (!required.empty()) d["required"] = std::move(required);
    return d;
  }

 private:
  std::string name_;
  std::string description_;
  std::vector<Field<R>> fields_;
  std::vector<std::string_view> keys_;
  Unknown unknown_ = Unknown::Refuse;

  std::size_t index_of(std::string_view k) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == k) return i;
    }
    return fields_.size();
  }

  void too_long(const Node& n, const Reader& r) const {
    switch (r.road()) {
      case Road::JsonText: r.fail(n.items[fields_.size()], "trailing characters", At::Start);
      case Road::JsonTree: r.fail(n, message::invalid_length(n.items.size(), "fewer elements in array"));
      default: r.fail(n, message::invalid_length(n.items.size(), message::elements_in_sequence(fields_.size())));
    }
  }
};

template <HasTable R>
struct Codec<R> {
  static R read(const Node& n, Reader& r) { return R::table().read(n, r); }
  static Node write(const R& v) { return R::table().write(v); }
  static Json schema(Schema& s) {
    return s.ref(R::table().name(), [](Schema& s2) { return R::table().definition(s2); });
  }
};

// ---- word lists ----

template <class E>
struct Word {
  E value;
  std::string text;
  std::string description = {};
  bool alias = false;  // read, listed in messages, never written
};

namespace detail {
// The word a value names, by the word forms of the road; `at` is set to the
// node to point messages at.
std::string word_text(const Node& n, Reader& r, const Node*& at);
Json word_definition(const std::vector<std::string_view>& words, const std::vector<const std::string*>& descriptions,
                     const std::string& description);
}  // namespace detail

template <class E>
class WordList {
 public:
  WordList(std::string name, std::vector<Word<E>> words, std::string description = {})
      : name_(std::move(name)), description_(std::move(description)), words_(std::move(words)) {
    for (const auto& w : words_) texts_.push_back(w.text);
  }
  WordList(const WordList&) = delete;
  WordList& operator=(const WordList&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<std::string_view>& texts() const { return texts_; }

  std::optional<E> lookup(std::string_view text) const {
    for (const auto& w : words_) {
      if (w.text == text) return w.value;
    }
    return std::nullopt;
  }
  // The written word of a value (never an alias).
  const std::string& word(E v) const {
    for (const auto& w : words_) {
      if (!w.alias && w.value == v) return w.text;
    }
    return words_.front().text;
  }

  E read(const Node& n, Reader& r) const {
    const Node* at = &n;
    std::string text = detail::word_text(n, r, at);
    if (auto v = lookup(text)) return *v;
    r.fail(*at, message::unknown_variant(text, texts_));
  }
  Node write(E v) const { return Node::string(word(v)); }
  Json definition(Schema&) const {
    std::vector<const std::string*> descriptions;
    for (const auto& w : words_) descriptions.push_back(&w.description);
    return detail::word_definition(texts_, descriptions, description_);
  }

 private:
  std::string name_;
  std::string description_;
  std::vector<Word<E>> words_;
  std::vector<std::string_view> texts_;
};

template <HasWords E>
struct Codec<E> {
  static E read(const Node& n, Reader& r) { return word_list(E{}).read(n, r); }
  static Node write(E v) { return word_list(E{}).write(v); }
  static Json schema(Schema& s) {
    return s.ref(word_list(E{}).name(), [](Schema& s2) { return word_list(E{}).definition(s2); });
  }
};

// ---- untagged choices ----

// Tries each form on the value held whole as buffered content, in order; the
// first that reads wins. When none does, the value is refused with "data did
// not match any variant of untagged enum {name}", which replaces the forms'
// own errors. A form is any callable `V(const Node&, Reader&)`.
template <class V, class... Forms>
V untagged(const Node& n, const Reader& r, std::string_view name, Forms&&... forms) {
  Reader inner = r.buffered();
  std::optional<V> out;
  auto attempt = [&](auto& form) -> bool {
    try {
      out.emplace(form(n, inner));
      return true;
    } catch (const Failure&) {
      return false;  // this form does not fit; try the next
    }
  };
  if ((attempt(forms) || ...)) return std::move(*out);
  r.fail(n, message::untagged(name));
}

// The value read as T, or nothing when T's reader refuses it.
template <class T>
std::optional<T> try_read(const Node& n, Reader& r) {
  try {
    return Codec<T>::read(n, r);
  } catch (const Failure&) {
    return std::nullopt;  // the caller tries another form
  }
}

// ---- file modes ----

// The text of a file mode written in the document. A text is taken as it
// is. A number is taken only when it was written as octal digits (400 gives
// the text "400"); any other number (0o400, 0x100, 9, 1.5) is refused with
// "{what} {} is not an octal mode like {example}" and a hint to quote it,
// since its decimal digits would otherwise be read as octal.
std::string octal_mode_text(const Node& n, Reader& r, std::string_view what, std::string_view example);

// ---- roads ----

template <class T>
T read_node(const Node& n, Road road) {
  Reader r(road);
  try {
    return Codec<T>::read(n, r);
  } catch (const Failure& f) {
    throw to_error(f, road);
  }
}

namespace detail {
// Whether the reader's refusal comes before the syntax error at `at` in the
// text (an unknown position stands after the whole document).
inline bool before(const Failure& f, const Mark& at) {
  if (f.cut) return false;
  if (!at.known()) return true;
  return f.mark.known() && (f.mark.line < at.line || (f.mark.line == at.line && f.mark.column < at.column));
}
}  // namespace detail

// The record reader runs over the well-formed part of the document first, so
// that a fault before a syntax error (or before a second document) is the
// one reported, as a reader going through the text in order would.
template <class T>
T from_yaml(std::string_view text) {
  yaml::Partial p = yaml::parse_partial(text);
  if (!p.error) return read_node<T>(p.root, Road::YamlText);
  Reader r(Road::YamlText);
  try {
    (void)Codec<T>::read(p.root, r);
  } catch (const Failure& f) {
    if (detail::before(f, p.at)) throw to_error(f, Road::YamlText);
  }
  throw *p.error;
}
template <class T>
T from_yaml_tree(const Node& tree) {
  return read_node<T>(tree, Road::YamlTree);
}
// A fault of the record reported before a syntax error that follows it in
// the text, as a reader going through the text in order would.
template <class T>
T from_json(std::string_view text) {
  json::Partial p = json::parse_partial(text);
  if (!p.error) return read_node<T>(p.root, Road::JsonText);
  Reader r(Road::JsonText);
  try {
    (void)Codec<T>::read(p.root, r);
  } catch (const Failure& f) {
    Mark at{static_cast<std::uint32_t>(p.error->line.value_or(0)), static_cast<std::uint32_t>(p.error->column.value_or(0))};
    if (detail::before(f, at)) throw to_error(f, Road::JsonText);
  }
  throw error::Error(*p.error);
}
template <class T>
T from_json_value(const nlohmann::json& v) {
  return read_node<T>(json::from_value(v), Road::JsonTree);
}
template <class T>
T from_buffered(const Node& content) {
  return read_node<T>(content, Road::Buffered);
}

// The value as a YAML value tree (mappings in declared order).
template <class T>
Node to_tree(const T& v) {
  return Codec<T>::write(v);
}
template <class T>
nlohmann::json to_json_value(const T& v) {
  return json::to_value(to_tree(v));
}
template <class T>
std::string to_json(const T& v) {
  return json::print(to_tree(v), false);
}
template <class T>
std::string to_json_pretty(const T& v) {
  return json::print(to_tree(v), true);
}
template <class T>
std::string to_yaml(const T& v) {
  return yaml::print(to_tree(v));
}

// A JSON Schema 2020-12 document for T: its definition at the top level
// (titled with its name) and every definition it refers to under "$defs".
template <class T>
Json schema_document() {
  Schema s;
  Json top = Codec<T>::schema(s);
  Json doc = Json::object();
  doc["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  if (top.contains("$ref") && top.size() == 1) {
    std::string ref = top["$ref"].get<std::string>();
    std::string name = ref.substr(ref.rfind('/') + 1);
    doc["title"] = name;
    for (auto it = s.defs()[name].begin(); it != s.defs()[name].end(); ++it) doc[it.key()] = it.value();
  } else {
    for (auto it = top.begin(); it != top.end(); ++it) doc[it.key()] = it.value();
  }
  doc["$defs"] = s.defs();
  return doc;
}

}  // namespace kyv_core::record
