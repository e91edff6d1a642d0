/*
 * Sorts a service's environment node into the tables of Environment and turns those tables back
 * into a node. Reading goes through the flex map-or-list shape, then files each entry by its
 * value: a scalar becomes a plain variable, a secret reference goes to the env or the file table
 * with its change mode kept beside it. Writing merges the tables into one map, so what was read as
 * a list comes back as a map.
 */
#include "kyv_core/spec/env.h"

#include <fmt/format.h>

#include "kyv_core/flex.h"

namespace kyv_core::record {

using spec::env::Environment;

Environment Codec<Environment>::read(const Node& n, Reader& r) {
  Environment out;
  auto shape = Codec<flex::EnvMapOrList>::read(n, r);
  if (auto* items = std::get_if<std::vector<std::string>>(&shape.value)) {
    auto vars = flex::list_to_map(*items, flex::env_item);
    // fail does not return, so vars holds a value on the next line.
    if (!vars) r.fail(n, std::move(vars.error()));
    out.vars = std::move(*vars);
    return out;
  }
  for (auto& [name, value] : std::get<std::map<std::string, flex::EnvValue>>(shape.value)) {
    if (auto* scalar = std::get_if<flex::Scalar>(&value.value)) {
      // The source map is walked in ascending order, so each new name belongs at the end and the
      // hint is right.
      out.vars.emplace_hint(out.vars.end(), name, std::move(*scalar).into_string());
      continue;
    }
    auto& s = std::get<flex::EnvSecret>(value.value);
    if (s.secret.empty()) {
      // Point at the last entry of that name: a repeated key keeps its last value.
      const Node* at = &n;
      for (const auto& e : n.entries) {
        if (e.key.text == name) at = &e.value;
      }
      auto scope = r.key(name);
      r.fail(*at, fmt::format("environment {}: secret needs a top-level secret's name", name));
    }
    if (s.on_change) out.change_modes.emplace(name, *s.on_change);
    auto& table = s.as == spec::secret::SecretAs::File ? out.file_secrets : out.env_secrets;
    table.emplace(name, std::move(s.secret));
  }
  return out;
}

Node Codec<Environment>::write(const Environment& e) {
  // Every name once, in byte order; a name standing in several tables is
  // written from the first of vars, env_secrets, file_secrets.
  std::map<std::string_view, Node> entries;
  // A file secret db of variable PW becomes {as: file, secret: db}; delivery as a variable is the
  // default and leaves `as` out.
  auto secret_entry = [&](const std::string& var, const std::string& secret, bool file) {
    Node m = Node::map();
    if (file) m.add("as", Node::string("file"));
    if (auto it = e.change_modes.find(var); it != e.change_modes.end()) {
      m.add("on_change", Codec<spec::secret::OnChange>::write(it->second));
    }
    m.add("secret", Node::string(secret));
    return m;
  };
  for (const auto& [var, value] : e.vars) entries.emplace(var, Node::string(value));
  for (const auto& [var, secret] : e.env_secrets) {
    // emplace would keep the earlier entry anyway; the test spares building a node that is then
    // dropped.
    if (!entries.contains(var)) entries.emplace(var, secret_entry(var, secret, false));
  }
  for (const auto& [var, secret] : e.file_secrets) {
    if (!entries.contains(var)) entries.emplace(var, secret_entry(var, secret, true));
  }
  Node out = Node::map();
  out.entries.reserve(entries.size());
  for (auto& [var, value] : entries) out.add(std::string(var), std::move(value));
  return out;
}

Json Codec<Environment>::schema(Schema& s) { return Codec<flex::EnvMapOrList>::schema(s); }

}  // namespace kyv_core::record
