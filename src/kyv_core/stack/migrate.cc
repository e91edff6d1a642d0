/*
 * Moves secret values written inline in stack files into the secret store and leaves bindings in
 * their place. run() hands each listed file to migrate_file(), which works on the parsed JSON: it
 * notes the old revisions, stores the values, swaps in the bindings, relabels instances and saves.
 * The old revisions must be computed before the values are replaced, because they are how the
 * instances to relabel are found. The file is saved last, so an earlier failure leaves it
 * unconverted for the next run.
 */
#include "kyv_core/stack/migrate.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/rpc.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/stack/store.h"
#include "kyv_core/text.h"

namespace kyv_core::stack::migrate {

namespace fs = std::filesystem;
using error::Error;
using nlohmann::json;

// Lists the keys only; the secret values never enter the message.
std::string Migrated::display() const {
  std::string keys;
  for (const auto& k : moved) keys += (keys.empty() ? "" : ", ") + k;
  return fmt::format(
      "migrated stack {}: {} secret value(s) moved into the org's store ({}); {} instance(s) relabelled "
      "in place",
      stack, moved.size(), keys, relabelled);
}

// A string member is an inline value, while any other kind is left to kept_bindings(). A
// definition without a `secrets` object gives an empty map.
std::map<std::string, std::string> legacy_values(const json& def) {
  std::map<std::string, std::string> out;
  if (!def.is_object()) return out;
  auto s = def.find("secrets");
  if (s == def.end() || !s->is_object()) return out;
  for (auto it = s->begin(); it != s->end(); ++it) {
    if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

json bindings_json(const std::map<std::string, secrets::SecretBinding>& bindings) {
  // Starting from an object makes an empty map come out as {} and not as null.
  json out = json::object();
  for (const auto& [key, b] : bindings) out[key] = record::to_json_value(b);
  return out;
}

namespace {

// Follows the chain of `previous` definitions, so a file whose current secrets are all bindings
// still needs migration if an older definition in it holds inline text.
bool needs_migration(const json& def) {
  for (const json* d = &def; d && d->is_object();) {
    if (!legacy_values(*d).empty()) return true;
    auto p = d->find("previous");
    d = p == d->end() ? nullptr : &*p;
  }
  return false;
}

// Returns nothing on bad base64 so that each caller decides: for a current value it is an error,
// for a previous one it only means no match.
std::optional<std::string> decode(const std::string& text) {
  try {
    return rpc::b64_decode(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The members of `secrets` that are bindings already, kept as they are.
json kept_bindings(const json& def) {
  json out = json::object();
  auto s = def.find("secrets");
  if (s == def.end() || !s->is_object()) return out;
  for (auto it = s->begin(); it != s->end(); ++it) {
    if (!it->is_string()) out[it.key()] = *it;
  }
  return out;
}

}  // namespace

std::optional<Migrated> migrate_file(const Store& store, kyv_core::secrets::Secrets& secrets,
                                     const std::optional<kyv_core::client::Client>& client, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error::last_os_error();
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) throw Error::last_os_error();
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    throw Error::invalid(fmt::format("{}: {}", file.string(), error::JsonError::from_parse_error(e).message()));
  }
  if (!needs_migration(j)) return std::nullopt;
  if (!j.contains("name") || !j["name"].is_string()) throw Error::invalid("no stack name");
  const std::string name = j["name"].get<std::string>();
  // A file that names no org belongs to the default one.
  org::OrgId org = org::OrgId::default_org();
  if (j.contains("org") && j["org"].is_string()) org = org::OrgId::parse(j["org"].get<std::string>());

  // The revisions the running replicas carry: inline values counted as
  // their stored text.
  const auto legacy = legacy_values(j);
  std::map<std::string, std::string> old_revs;
  {
    // The copy is parsed without secrets or a previous definition; the inline texts reach the
    // revision through the lookup passed below.
    json copy = j;
    copy["secrets"] = json::object();
    copy["previous"] = nullptr;
    StackDef old = StackDef::from_json_value(copy);
    for (const auto& [service, _] : old.file.services) {
      old_revs[service] = old.revision_with(service, [&](std::string_view key) {
        auto it = legacy.find(std::string(key));
        return it == legacy.end() ? std::string() : it->second;
      });
    }
  }

  // The decoded bytes stay beside each binding so that the previous definition's values can be
  // compared with them.
  std::map<std::string, std::pair<std::string, secrets::SecretBinding>> moved;
  Migrated out;
  for (const auto& [key, value] : legacy) {
    auto bytes = decode(value);
    // One undecodable value stops the whole file, though values already put stay in the store.
    if (!bytes) throw Error::invalid(fmt::format("secret {}: not base64", text::quote(key)));
    std::string owned = secrets::owned_name(name, key);
    auto d = secrets.put(org.str(), owned, *bytes);
    moved.emplace(key, std::make_pair(*bytes, secrets::SecretBinding{owned, d.driver, d.version, true}));
    out.moved.push_back(key);
  }
  // The definition's own bindings stay beside the moved values.
  json current = kept_bindings(j);
  for (const auto& [key, m] : moved) current[key] = record::to_json_value(m.second);
  j["secrets"] = std::move(current);

  if (j.contains("previous") && j["previous"].is_object()) {
    json& prev = j["previous"];
    json bound = kept_bindings(prev);
    for (const auto& [key, value] : legacy_values(prev)) {
      auto m = moved.find(key);
      auto bytes = decode(value);
      secrets::SecretBinding b{secrets::owned_name(name, key), "local", 0, true};
      // If a previous value has the same bytes as the current one, both definitions share a
      // binding and its stored version. If key a held x before and holds y now, the previous
      // definition keeps the version 0 binding set above.
      if (m != moved.end() && bytes && *bytes == m->second.first) b = m->second.second;
      bound[key] = record::to_json_value(b);
    }
    prev["secrets"] = std::move(bound);
    // Only one step back is kept. This also removes any inline values deeper in the chain, which
    // would otherwise make the file need migration again.
    prev["previous"] = nullptr;
  }

  StackDef def = StackDef::from_json_value(j);
  // Without a client the instances keep their old label, and the file is still rewritten.
  if (client) {
    auto c = org::client(*client, def.org);
    for (const auto& [service, old] : old_revs) {
      std::string now = def.revision(service);
      // An unchanged revision needs no new label.
      if (now == old) continue;
      for (const auto& inst : controller::instances::list_instances(c, def.name, service)) {
        // Only instances that carried exactly the old revision are equivalent to the new form. One
        // from another revision keeps its label, so it still shows as different.
        if (inst.rev != old) continue;
        json body = {{"config", {{"user.kyv.rev", now}}}};
        c.mutate("PATCH", "/1.0/instances/" + kyv_core::client::encode_query(inst.name), &body,
                 fmt::format("relabel {} to rev {}", inst.name, now), c.op_timeout);
        ++out.relabelled;
      }
    }
  }
  // Reached only when every relabelling succeeded, since an error above leaves the function first.
  store.save(def);
  out.stack = def.qualified();
  return out;
}

std::vector<Outcome> run(const Store& store, kyv_core::secrets::Secrets& secrets,
                         const std::optional<kyv_core::client::Client>& client) {
  std::vector<Outcome> out;
  std::vector<fs::path> files;
  try {
    files = store.files();
  } catch (const Error& e) {
    out.emplace_back(fmt::format("cannot list stacks: {}", e.message()));
    return out;
  }
  for (const auto& f : files) {
    // Each file has its own try, so a file that fails becomes a text outcome and the rest are
    // still migrated.
    try {
      if (auto m = migrate_file(store, secrets, client, f)) {
        out.emplace_back(std::move(*m));
      } else {
        out.emplace_back(std::monostate{});
      }
    } catch (const Error& e) {
      out.emplace_back(fmt::format("cannot migrate {}: {}", f.string(), e.message()));
    }
  }
  return out;
}

}  // namespace kyv_core::stack::migrate
