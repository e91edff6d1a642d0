#include "kyv_core/stack/secrets.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/org.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/inline_value.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/spec/secret.h"
#include "kyv_core/text.h"

namespace kyv_core::stack::secrets {

using error::Error;

std::set<std::string> used_keys(const spec::ComposeFile& file) {
  std::set<std::string> out;
  for (const auto& [_, service] : file.services) {
    for (std::string_view k : service.secret_keys()) out.emplace(k);
  }
  return out;
}

std::map<std::string, std::string> resolve(const kyv_core::secrets::Secrets& store, const org::OrgId& org,
                                           const std::map<std::string, spec::secret::SecretDef>& declarations) {
  std::map<std::string, std::string> out;
  for (const auto& [key, def] : declarations) {
    if (auto ok = def.validate(); !ok) throw Error::invalid(fmt::format("secret {}: {}", text::quote(key), ok.error()));
    try {
      if (def.external) {
        out.emplace(key, store.get(org.str(), def.name.value_or(key)).value);
      } else if (def.age) {
        out.emplace(key, kyv_core::secrets::inline_value::decrypt_inline(store, org.str(), *def.age));
      } else if (def.driver) {
        out.emplace(key, store.driver(*def.driver).get(org.str(), def.name.value_or("")));
      }
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("secret {}: {}", text::quote(key), e.message()));
    }
  }
  return out;
}

}  // namespace kyv_core::stack::secrets

// ---- bindings ----

namespace kyv_core::stack::secrets {

namespace {

using kyv_core::secrets::Description;

// What one key will be bound to; `value` set when the deploy brings it.
struct Pending {
  SecretBinding binding;
  std::optional<std::string> value;
};

}  // namespace

std::string owned_name(std::string_view stack, std::string_view key) {
  std::string name = fmt::format("{}_{}", stack, key);
  try {
    kyv_core::secrets::validate_name(name);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("secret {} of stack {}: {}", text::quote(key), stack, e.message()));
  }
  return name;
}

std::string SecretBinding::read(const kyv_core::secrets::Secrets& store, const org::OrgId& org) const {
  try {
    return store.driver(driver).get(org.str(), name);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("secret {}: {}", name, e.message()));
  }
}

Bound bind_reporting(kyv_core::secrets::Secrets& store, const org::OrgId& org, std::string_view stack,
                     const spec::ComposeFile& file, const std::map<std::string, std::string>& given, bool plan_only,
                     bool reuse) {
  Bound out;
  std::map<std::string, Pending> pending;
  for (const auto& key : used_keys(file)) {
    auto decl = file.secrets.find(key);
    if (decl == file.secrets.end()) {
      throw Error::invalid(fmt::format("secret {} is not declared under top-level secrets", text::quote(key)));
    }
    const auto& def = decl->second;
    Pending p;
    if (def.external) {
      std::string name = def.name.value_or(key);
      auto held = store.find(org.str(), name);
      if (!held) {
        throw Error::invalid(fmt::format(
            "secret {}: external secret {} does not exist in org {}; create it with `kyv secret create {} --org {}`",
            text::quote(key), name, org.str(), name, org.str()));
      }
      p.binding = {name, held->driver, held->version, false};
    } else if (def.driver) {
      std::string name = def.name.value_or("");
      try {
        p.binding = {name, *def.driver, store.driver(*def.driver).version(org.str(), name), false};
      } catch (const Error& e) {
        throw Error::invalid(fmt::format("secret {} ({} {}): {}", text::quote(key), *def.driver, name, e.message()));
      }
    } else {
      std::optional<std::string> value;
      if (def.age) {
        try {
          value = kyv_core::secrets::inline_value::decrypt_inline(store, org.str(), *def.age);
        } catch (const Error& e) {
          throw Error::invalid(fmt::format("secret {}: {}", text::quote(key), e.message()));
        }
      } else if (auto g = given.find(key); g != given.end()) {
        value = g->second;
      }
      std::string name = owned_name(stack, key);
      if (!value) {
        std::optional<Description> held;
        if (reuse) held = store.find(org.str(), name);
        if (!held) throw Error::invalid(fmt::format("no value for secret {}: pass it in `secrets`", text::quote(key)));
        p.binding = {name, held->driver, held->version, true};
        out.reused.push_back({key, held->version, held->updated_at});
      } else {
        // The binding a put would give: the same bytes keep their version.
        std::optional<Description> held = store.find(org.str(), name);
        if (!held) {
          p.binding = {name, std::string(kyv_core::secrets::Secrets::kLocalDriver), 1, true};
        } else {
          bool same = store.driver(held->driver).get(org.str(), name) == *value;
          p.binding = {name, held->driver, same ? held->version : held->version + 1, true};
        }
        p.value = std::move(value);
      }
    }
    pending.emplace(key, std::move(p));
  }
  for (auto& [key, p] : pending) {
    if (p.value && !plan_only) {
      Description d = store.put(org.str(), p.binding.name, *p.value);
      p.binding.driver = d.driver;
      p.binding.version = d.version;
    }
    out.bindings.emplace(key, std::move(p.binding));
  }
  return out;
}

std::map<std::string, std::string> values(const kyv_core::secrets::Secrets& store, const org::OrgId& org,
                                          const std::map<std::string, SecretBinding>& bindings,
                                          const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  for (const auto& key : keys) {
    auto b = bindings.find(key);
    if (b == bindings.end()) {
      throw Error::invalid(
          fmt::format("secret {} is not bound in this deployment; deploy the stack again", text::quote(key)));
    }
    out.insert_or_assign(key, b->second.read(store, org));
  }
  return out;
}

std::string versions_label(const std::map<std::string, std::uint64_t>& versions) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : versions) j[k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::map<std::string, std::uint64_t>> parse_versions_label(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  std::string_view t = *label;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  nlohmann::json j;
  try {
    j = json_parse::parse(t);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::uint64_t> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_number_unsigned()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    }
    out[it.key()] = it->get<std::uint64_t>();
  }
  return out;
}

std::optional<std::string> env_exposure_warning(const spec::ComposeFile& file) {
  std::vector<std::string> items;
  for (const auto& [service, s] : file.services) {
    bool oci = false;
    try {
      oci = plan::ImageSource::parse(s.image).protocol == "oci";
    } catch (const Error&) {
      continue;
    }
    if (!oci) continue;
    for (const auto& [var, _] : s.environment.env_secrets) items.push_back(fmt::format("{}.{}", service, var));
  }
  if (items.empty()) return std::nullopt;
  std::string joined;
  for (const auto& i : items) joined += (joined.empty() ? "" : ", ") + i;
  bool one = items.size() == 1;
  return fmt::format(
      "{} secret variable{} ({}) {} plain text in instance config, readable by anyone with access to the incus project; "
      "`{{secret: NAME, as: file}}` delivers a file under /run/secrets and sets KEY_FILE instead",
      items.size(), one ? "" : "s", joined, one ? "is" : "are");
}

std::vector<StaleSecret> stale(const std::map<std::string, std::uint64_t>& running,
                               const std::map<std::string, std::uint64_t>& current) {
  std::vector<StaleSecret> out;
  for (const auto& [key, version] : current) {
    auto r = running.find(key);
    if (r != running.end() && r->second != version) out.push_back({key, r->second, version});
  }
  return out;
}

std::vector<std::string> cycled_stacks(const std::vector<Cycle>& cycles) {
  std::set<std::string> out;
  for (const auto& c : cycles) {
    if (!c.error && c.action != spec::secret::OnChange::None) out.insert(c.stack);
  }
  return {out.begin(), out.end()};
}

nlohmann::ordered_json StaleSecret::to_json() const {
  nlohmann::ordered_json j;
  j["key"] = key;
  j["running"] = running;
  j["current"] = current;
  return j;
}

nlohmann::ordered_json Cycle::to_json() const {
  nlohmann::ordered_json j;
  j["stack"] = stack;
  j["service"] = service;
  j["key"] = key;
  j["secret"] = secret;
  j["from"] = from;
  j["to"] = to;
  j["action"] = record::to_json_value(action);
  if (error) j["error"] = *error;
  return j;
}

nlohmann::ordered_json Applied::to_json() const {
  nlohmann::ordered_json j;
  j["stack"] = stack;
  j["service"] = service;
  j["instance"] = instance;
  return j;
}

}  // namespace kyv_core::stack::secrets
