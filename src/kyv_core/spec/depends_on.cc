/*
 * The accepted spellings of `depends_on` are folded into one map from service name to condition.
 * DependsOnField::read tries the list of names, then the map, whose values go through dependency
 * and condition; those two return nothing on a mismatch instead of failing, so that read reports
 * one error for the whole node. The schema describes the list and map forms.
 */
#include "kyv_core/spec/depends_on.h"

#include <algorithm>

namespace kyv_core::spec {

using record::Json;
using record::Node;
using record::Reader;
using record::Schema;

// The argument's value is ignored; its type picks the overload.
const record::WordList<DependCondition>& word_list(DependCondition) {
  static const record::WordList<DependCondition> w(
      "DependCondition",
      {{DependCondition::ServiceStarted, "service_started"}, {DependCondition::ServiceHealthy, "service_healthy"}},
      "What a dependency must reach before its dependents start.");
  return w;
}

std::string_view condition_name(DependCondition c) {
  return c == DependCondition::ServiceHealthy ? "ServiceHealthy" : "ServiceStarted";
}

const record::Table<Dependency>& Dependency::table() {
  static const record::Table<Dependency> t(
      "Dependency", {record::field("condition", &Dependency::condition).schema_default("service_started")});
  return t;
}

namespace {

// A condition word, or {word: null}.
std::optional<DependCondition> condition(const Node& n) {
  const Node* word = &n;
  // `{service_healthy: null}` counts as the word `service_healthy`: the pointer moves to the key,
  // and the checks below then treat both spellings alike.
  if (n.is_map()) {
    if (n.entries.size() != 1 || !n.entries[0].value.is_null()) return std::nullopt;
    word = &n.entries[0].key;
  }
  if (!word->is_string()) return std::nullopt;
  return word_list(DependCondition{}).lookup(word->text);
}

// {condition: ...} with the key at most once, or [condition] / [].
std::optional<Dependency> dependency(const Node& n) {
  Dependency d;
  if (n.is_map()) {
    // Entries are counted before the key is looked at, so `condition` given twice is refused. An
    // empty map keeps the default, ServiceStarted.
    if (n.entries.size() > 1) return std::nullopt;
    if (n.entries.empty()) return d;
    const auto& e = n.entries[0];
    if (!e.key.is_string() || e.key.text != "condition") return std::nullopt;
    auto c = condition(e.value);
    if (!c) return std::nullopt;
    d.condition = *c;
    return d;
  }
  // The sequence holds the condition by position: `[service_healthy]` equals `{condition:
  // service_healthy}`.
  if (n.is_seq()) {
    if (n.items.size() > 1) return std::nullopt;
    if (n.items.empty()) return d;
    auto c = condition(n.items[0]);
    if (!c) return std::nullopt;
    d.condition = *c;
    return d;
  }
  return std::nullopt;
}

}  // namespace

DependsOn DependsOnField::read(const Node& n, Reader& r) const {
  DependsOn out;
  // all_of holds for an empty list, which therefore gives no dependencies. A name listed twice
  // yields one entry with the default condition.
  if (n.is_seq() && std::all_of(n.items.begin(), n.items.end(), [](const Node& i) { return i.is_string(); })) {
    for (const auto& i : n.items) out.try_emplace(i.text);
    return out;
  }
  if (n.is_map()) {
    bool fits = true;
    for (const auto& e : n.entries) {
      // One bad entry rejects the whole map; what was gathered in out so far is dropped.
      auto d = e.key.is_string() ? dependency(e.value) : std::nullopt;
      if (!d) {
        fits = false;
        break;
      }
      out.insert_or_assign(e.key.text, *d);  // a name given again replaces the earlier entry
    }
    if (fits) return out;
  }
  r.fail(n, record::message::untagged("DependsOnRepr"));
}

Json DependsOnField::schema(Schema& s) const {
  return s.ref("DependsOnRepr", [](Schema& s2) {
    Json list{{"type", "array"}, {"items", Json{{"type", "string"}}}};
    Json map{{"type", "object"}, {"additionalProperties", record::Codec<Dependency>::schema(s2)}};
    if (s2.titles) {
      list = Json{{"title", "List"}, {"type", "array"}, {"items", Json{{"type", "string"}}}};
      // The map form is rebuilt with its title put in first and the other keys copied after it.
      Json m{{"title", "Map"}};
      for (auto it = map.begin(); it != map.end(); ++it) m[it.key()] = it.value();
      map = std::move(m);
    }
    return Json{{"anyOf", Json::array({std::move(list), std::move(map)})}};
  });
}

}  // namespace kyv_core::spec
