#include "kyv_daemon/secret_tools.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/info.h"
#include "kyv_core/record.h"
#include "kyv_core/rpc.h"
#include "kyv_core/secrets.h"
#include "kyv_core/spec/secret.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/secret_hooks.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::secret_hooks {

namespace {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using kyv_core::error::Error;
using nlohmann::json;

struct OrgArgs {
  std::optional<std::string> org;
  static const rec::Table<OrgArgs>& table() {
    static const rec::Table<OrgArgs> t("OrgArgs", {rec::field("org", &OrgArgs::org)});
    return t;
  }
};

struct NameArgs {
  std::optional<std::string> org;
  std::string name;
  static const rec::Table<NameArgs>& table() {
    static const rec::Table<NameArgs> t("NameArgs", {rec::field("org", &NameArgs::org),
                                                     rec::field("name", &NameArgs::name).require()});
    return t;
  }
};

struct SetArgs {
  std::optional<std::string> org;
  std::string name;
  std::string value;
  static const rec::Table<SetArgs>& table() {
    static const rec::Table<SetArgs> t("SetArgs", {rec::field("org", &SetArgs::org),
                                                   rec::field("name", &SetArgs::name).require(),
                                                   rec::field("value", &SetArgs::value).require()});
    return t;
  }
};

struct CreateArgs {
  std::optional<std::string> org;
  std::string name;
  std::string value;
  std::optional<std::string> driver;
  std::map<std::string, std::string> labels;
  static const rec::Table<CreateArgs>& table() {
    static const rec::Table<CreateArgs> t("CreateArgs", {rec::field("org", &CreateArgs::org),
                                                         rec::field("name", &CreateArgs::name).require(),
                                                         rec::field("value", &CreateArgs::value).require(),
                                                         rec::field("driver", &CreateArgs::driver),
                                                         rec::field("labels", &CreateArgs::labels)});
    return t;
  }
};

struct ReencryptArgs {
  std::optional<std::string> org;
  std::optional<bool> all;
  static const rec::Table<ReencryptArgs>& table() {
    static const rec::Table<ReencryptArgs> t("ReencryptArgs", {rec::field("org", &ReencryptArgs::org),
                                                               rec::field("all", &ReencryptArgs::all)});
    return t;
  }
};

struct ResolveArgs {
  std::optional<std::string> org;
  std::map<std::string, kyv_core::spec::secret::SecretDef> secrets;
  static const rec::Table<ResolveArgs>& table() {
    static const rec::Table<ResolveArgs> t("ResolveArgs", {rec::field("org", &ResolveArgs::org),
                                                           rec::field("secrets", &ResolveArgs::secrets)});
    return t;
  }
};

kyv_core::secrets::Secrets& store(const Daemon& d) {
  if (!d.secrets) throw Error::invalid("this daemon has no secret store");
  return *d.secrets;
}

json meta_json(const kyv_core::secrets::SecretMeta& m) {
  return {{"name", m.name},           {"org", m.org},         {"driver", m.driver},
          {"version", m.version},     {"created_at", m.created_at}, {"updated_at", m.updated_at},
          {"labels", m.labels}};
}

// The value's bytes; the message never holds the text, which is the value.
std::string decode_value(const std::string& text) {
  try {
    return kyv_core::rpc::b64_decode(text);
  } catch (const Error&) {
    throw Error::invalid("value: not base64 (standard alphabet, = padding)");
  }
}

json recipients_json(const std::vector<kyv_core::secrets::keys::Recipient>& rs) {
  json out = json::array();
  for (const auto& r : rs) out.push_back(r.str());
  return out;
}

json secret_create(const Daemon& d, json a) {
  auto in = args<CreateArgs>(std::move(a));
  OrgId org = org_of(d, in.org);
  std::string value = decode_value(in.value);
  auto meta = store(d).create(org.str(), in.name, in.driver, value, in.labels);
  if (auto h = current(); h.apps_changed) h.apps_changed(org, in.name);
  return meta_json(meta);
}

// The workspaces that list the entry get its new value; each one's outcome
// joins the report's skipped list.
void add_workspaces(const Hooks& h, const OrgId& org, const std::string& name, json& out) {
  if (!h.workspaces_changed) return;
  for (const auto& [ws, outcome] : h.workspaces_changed(org, name)) {
    out["skipped"].push_back({{"kind", "workspace"}, {"name", ws}, {"reason", outcome}});
  }
}

json secret_set(const Daemon& d, json a) {
  auto in = args<SetArgs>(std::move(a));
  OrgId org = org_of(d, in.org);
  kyv_core::secrets::validate_name(in.name);
  std::string value = decode_value(in.value);
  Hooks h = current();
  std::vector<kyv_core::stack::secrets::Applied> applied;
  // A rotate command that fails leaves the old value in place everywhere.
  if (h.rotate_before_set) applied = h.rotate_before_set(org, in.name, value);
  auto meta = store(d).set(org.str(), in.name, value);
  std::vector<kyv_core::stack::secrets::Cycle> cycles;
  if (h.secret_changed) cycles = h.secret_changed(org, in.name);
  if (h.apps_changed) h.apps_changed(org, in.name);
  json out = change_report(meta.version, cycles);
  out["name"] = in.name;
  add_workspaces(h, org, in.name, out);
  json ap = json::array();
  for (const auto& x : applied) ap.push_back(json::parse(x.to_json().dump()));
  out["applied"] = std::move(ap);
  return out;
}

json secret_get(const Daemon& d, json a) {
  auto in = args<NameArgs>(std::move(a));
  OrgId org = org_of(d, in.org);
  auto s = store(d).get(org.str(), in.name);
  return {{"name", in.name}, {"version", s.meta.version}, {"value", kyv_core::rpc::b64_encode(s.value)}};
}

json secret_list(const Daemon& d, json a) {
  auto in = args<OrgArgs>(std::move(a));
  OrgId org = org_of(d, in.org);
  json out = json::array();
  for (const auto& m : store(d).list(org.str())) out.push_back(meta_json(m));
  return {{"secrets", std::move(out)}};
}

json secret_inspect(const Daemon& d, json a) {
  auto in = args<NameArgs>(std::move(a));
  OrgId org = org_of(d, in.org);
  return meta_json(store(d).inspect(org.str(), in.name));
}

json secret_delete(const Daemon& d, json a) {
  auto in = args<NameArgs>(std::move(a));
  OrgId org = org_of(d, in.org);
  auto& s = store(d);
  s.holder(org.str(), in.name);
  auto users = users_of(d, org, in.name);
  if (!users.empty()) {
    throw Error::invalid(fmt::format("secret {} is used by stack(s) {}; remove them first", in.name,
                                     fmt::join(users, ", ")));
  }
  s.remove(org.str(), in.name);
  if (auto h = current(); h.apps_changed) h.apps_changed(org, in.name);
  return {{"deleted", in.name}, {"org", org.str()}};
}

json secret_recipients(const Daemon& d, json a) {
  auto in = args<OrgArgs>(std::move(a));
  OrgId org = org_of(d, in.org);
  return {{"org", org.str()}, {"recipients", recipients_json(store(d).secret_recipients(org.str()))}};
}

json secret_reencrypt(const Daemon& d, json a) {
  auto in = args<ReencryptArgs>(std::move(a));
  // The store seals every value to one keyring, so both forms reseal all
  // of it; the org form still names an org the caller may act in.
  if (!in.all.value_or(false)) org_of(d, in.org);
  auto& s = store(d);
  std::uint64_t n = s.reencrypt();
  return {{"reencrypted", n}, {"recipients", recipients_json(s.keyring()->recipients)}};
}

json secret_refresh(const Daemon& d, json a) {
  auto in = args<NameArgs>(std::move(a));
  OrgId org = org_of(d, in.org);
  auto& s = store(d);
  auto held = s.holder(org.str(), in.name);
  std::string driver(held.driver->name());
  if (driver == kyv_core::secrets::Secrets::kLocalDriver) {
    json out = change_report(held.meta.version, {});
    out["name"] = in.name;
    return out;
  }
  std::vector<kyv_core::stack::secrets::Cycle> cycles;
  std::optional<std::uint64_t> version;
  if (auto h = current(); h.refresh_secret) {
    auto [refreshed, c] = h.refresh_secret(org, in.name);
    cycles = std::move(c);
    for (const auto& [drv, v] : refreshed) {
      if (drv == driver) version = v;
    }
  }
  if (!version) version = s.refresh_in(driver, org.str(), in.name);
  json out = change_report(*version, cycles);
  out["name"] = in.name;
  if (auto h = current(); h.workspaces_use && h.workspaces_use(org, in.name)) add_workspaces(h, org, in.name, out);
  return out;
}

json secret_resolve(const Daemon& d, json a) {
  auto in = args<ResolveArgs>(std::move(a));
  OrgId org = org_of(d, in.org);
  json values = json::object();
  for (const auto& [k, v] : kyv_core::stack::secrets::resolve(store(d), org, in.secrets)) {
    values[k] = kyv_core::rpc::b64_encode(v);
  }
  return {{"values", std::move(values)}};
}

json str(const char* description) { return {{"type", "string"}, {"description", description}}; }

}  // namespace

OrgId org_of(const Daemon& d, const std::optional<std::string>& org) {
  OrgId id = OrgId::parse(org.value_or("default"));
  kyv_core::org::check_exists(d.client, id);
  return id;
}

json change_report(std::uint64_t version, const std::vector<kyv_core::stack::secrets::Cycle>& cycles) {
  json services = json::array();
  for (const auto& c : cycles) services.push_back(json::parse(c.to_json().dump()));
  return {{"version", version},
          {"rolled", kyv_core::stack::secrets::cycled_stacks(cycles)},
          {"services", std::move(services)},
          {"skipped", json::array()}};
}

void register_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  const tools::Ann ann = tools::Ann::standard();
  json reading = ann.read_only;
  reading["kyvSecretRead"] = true;
  const json name = str("The secret's name: 1 to 128 of A-Z a-z 0-9 _ . -, not starting with a dot.");
  const json value = str("The value, base64 (standard alphabet, = padding); any bytes, at most 1 MiB.");
  struct Def {
    const char* name;
    const char* title;
    const char* description;
    json properties;
    std::vector<std::string> required;
    json annotations;
    json (*fn)(const Daemon&, json);
  };
  const Def defs[] = {
      {"secret_create", "Create a secret",
       "Create an org secret (version 1); fails when one of that name exists. labels: string map; driver: where "
       "it is stored (default local).",
       {{"name", name},
        {"value", value},
        {"driver", str("Where it is stored (default: local).")},
        {"labels", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}}},
       {"name", "value"},
       ann.changing,
       secret_create},
      {"secret_set", "Set a secret",
       "Give an org secret a new value (a new version; created when missing). Stacks that bind it run their "
       "rotate command first (a failure changes nothing), then take up the new version by their on_change "
       "policy: the answer lists the services cycled (services), the stacks touched (rolled) and users left "
       "alone (skipped).",
       {{"name", name}, {"value", value}},
       {"name", "value"},
       ann.changing,
       secret_set},
      {"secret_get", "Read a secret's value",
       "An org secret's current value, base64. Reads a secret: viewers and read-only tokens are refused.",
       {{"name", name}},
       {"name"},
       reading,
       secret_get},
      {"secret_list", "List secrets",
       "The org's secrets: name, driver, version, created_at, updated_at (seconds since the epoch), labels. "
       "Never a value.",
       json::object(),
       {},
       ann.read_only,
       secret_list},
      {"secret_inspect", "Describe a secret",
       "One org secret's metadata: org, name, driver, version, created_at, updated_at, labels. Never its value.",
       {{"name", name}},
       {"name"},
       ann.read_only,
       secret_inspect},
      {"secret_delete", "Delete a secret",
       "Delete an org secret with every version; refused while a deployed stack binds it.",
       {{"name", name}},
       {"name"},
       ann.destructive,
       secret_delete},
      {"secret_recipients", "Inline value recipients",
       "The public keys an inline compose value (a secret's age: field) of this org is encrypted to: the org's "
       "own, then the break-glass ones.",
       json::object(),
       {},
       ann.read_only,
       secret_recipients},
      {"secret_reencrypt", "Re-encrypt stored values",
       "Seal the stored values anew to the current recipients (after the key configuration changed). all: "
       "true for every org (platform admins).",
       {{"all", {{"type", "boolean"}, {"description", "Every org (platform admins only)."}}}},
       {},
       ann.changing,
       secret_reencrypt},
      {"secret_refresh", "Refresh a secret",
       "Re-read an externally held secret from its source now and let the stacks that bind it take up a new "
       "version; a no-op for local secrets. Answers like secret_set.",
       {{"name", name}},
       {"name"},
       ann.changing,
       secret_refresh},
      {"secret_resolve", "Resolve compose secrets",
       "The values of a compose project's secret declarations that the org store provides (external, age, "
       "driver), base64 by key. Reads secrets.",
       {{"secrets",
         {{"type", "object"}, {"description", "Key to the compose secret declaration (external, name, age, driver)."}}}},
       {"secrets"},
       reading,
       secret_resolve},
  };
  for (const auto& def : defs) {
    auto fn = def.fn;
    r.register_tool(mcp::Tool::make(def.name, def.description, obj(def.properties, def.required),
                                    [d, fn](json a, const Caller&) { return fn(*d, std::move(a)); })
                        .with_title(def.title)
                        .with_annotations(def.annotations));
  }
}

}  // namespace kyv_daemon::daemon::secret_hooks
