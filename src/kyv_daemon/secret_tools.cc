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

constexpr char kSecretValue[] = "The value, base64 (standard alphabet, = padding); any bytes, at most 1 MiB.";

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

json secret_create(const Daemon& d, const SecretCreateArgs& in) {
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

json secret_set(const Daemon& d, const SecretSetArgs& in) {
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

json secret_get(const Daemon& d, const SecretNamed& in) {
  OrgId org = org_of(d, in.org);
  auto s = store(d).get(org.str(), in.name);
  return {{"name", in.name}, {"version", s.meta.version}, {"value", kyv_core::rpc::b64_encode(s.value)}};
}

json secret_list(const Daemon& d, const OrgArgs& in) {
  OrgId org = org_of(d, in.org);
  json out = json::array();
  for (const auto& m : store(d).list(org.str())) out.push_back(meta_json(m));
  return {{"secrets", std::move(out)}};
}

json secret_inspect(const Daemon& d, const SecretNamed& in) {
  OrgId org = org_of(d, in.org);
  return meta_json(store(d).inspect(org.str(), in.name));
}

json secret_delete(const Daemon& d, const SecretNamed& in) {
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

json secret_recipients(const Daemon& d, const OrgArgs& in) {
  OrgId org = org_of(d, in.org);
  return {{"org", org.str()}, {"recipients", recipients_json(store(d).secret_recipients(org.str()))}};
}

json secret_reencrypt(const Daemon& d, const SecretReencryptArgs& in) {
  // The store seals every value to one keyring, so both forms reseal all
  // of it; the org form still names an org the caller may act in.
  if (!in.all.value_or(false)) org_of(d, in.org);
  auto& s = store(d);
  std::uint64_t n = s.reencrypt();
  return {{"reencrypted", n}, {"recipients", recipients_json(s.keyring()->recipients)}};
}

json secret_refresh(const Daemon& d, const SecretNamed& in) {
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

json secret_resolve(const Daemon& d, const SecretResolveArgs& in) {
  OrgId org = org_of(d, in.org);
  json values = json::object();
  for (const auto& [k, v] : kyv_core::stack::secrets::resolve(store(d), org, in.secrets)) {
    values[k] = kyv_core::rpc::b64_encode(v);
  }
  return {{"values", std::move(values)}};
}

}  // namespace

const rec::Table<SecretSetArgs>& SecretSetArgs::table() {
  static const rec::Table<SecretSetArgs> t(
      "SecretSetArgs", {rec::field("name", &SecretSetArgs::name).require().nonempty().describe(kSecretName),
                        rec::field("org", &SecretSetArgs::org),
                        rec::field("value", &SecretSetArgs::value).require().describe(kSecretValue)});
  return t;
}

const rec::Table<SecretCreateArgs>& SecretCreateArgs::table() {
  static const rec::Table<SecretCreateArgs> t(
      "SecretCreateArgs",
      {rec::field("name", &SecretCreateArgs::name).require().nonempty().describe(kSecretName),
       rec::field("org", &SecretCreateArgs::org),
       rec::field("value", &SecretCreateArgs::value).require().describe(kSecretValue),
       rec::field("driver", &SecretCreateArgs::driver).describe("Where it is stored (default: local)."),
       rec::field("labels", &SecretCreateArgs::labels).describe("Labels kept with it, {KEY: value}, shown by secret_list.")});
  return t;
}

const rec::Table<SecretReencryptArgs>& SecretReencryptArgs::table() {
  static const rec::Table<SecretReencryptArgs> t(
      "SecretReencryptArgs",
      {rec::field("all", &SecretReencryptArgs::all).describe("Every org (platform admins only)."),
       rec::field("org", &SecretReencryptArgs::org)});
  return t;
}

const rec::Table<SecretResolveArgs>& SecretResolveArgs::table() {
  static const rec::Table<SecretResolveArgs> t(
      "SecretResolveArgs",
      {rec::field("secrets", &SecretResolveArgs::secrets)
           .require()
           .schema_with(rec::Json{{"type", "object"}})
           .describe("Key to the compose secret declaration (external, name, age, driver)."),
       rec::field("org", &SecretResolveArgs::org)});
  return t;
}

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
  add_tool(r, kSecretCreate,
           {"Create a secret",
            "Create an org secret (version 1); fails when one of that name exists. labels: string map; driver: where it "
            "is stored (default local).",
            Hints::write()},
           [d](SecretCreateArgs a, const Caller&) { return secret_create(*d, a); });
  add_tool(r, kSecretSet,
           {"Set a secret",
            "Give an org secret a new value (a new version; created when missing). Stacks that bind it run their "
            "rotate command first (a failure changes nothing), then take up the new version by their on_change "
            "policy: the answer lists the services cycled (services), the stacks touched (rolled) and users left "
            "alone (skipped).",
            Hints::write()},
           [d](SecretSetArgs a, const Caller&) { return secret_set(*d, a); });
  add_tool(r, kSecretGet,
           {"Read a secret's value",
            "An org secret's current value, base64. Reads a secret: viewers and read-only tokens are refused.",
            Hints::read().reads_secrets()},
           [d](SecretNamed a, const Caller&) { return secret_get(*d, a); });
  add_tool(r, kSecretList,
           {"List secrets",
            "The org's secrets: name, driver, version, created_at, updated_at (seconds since the epoch), labels. Never "
            "a value.",
            Hints::read()},
           [d](OrgArgs a, const Caller&) { return secret_list(*d, a); });
  add_tool(r, kSecretInspect,
           {"Describe a secret",
            "One org secret's metadata: org, name, driver, version, created_at, updated_at, labels. Never its value.",
            Hints::read()},
           [d](SecretNamed a, const Caller&) { return secret_inspect(*d, a); });
  add_tool(r, kSecretDelete,
           {"Delete a secret", "Delete an org secret with every version; refused while a deployed stack binds it.",
            Hints::destructive()},
           [d](SecretNamed a, const Caller&) { return secret_delete(*d, a); });
  add_tool(r, kSecretRecipients,
           {"Inline value recipients",
            "The public keys an inline compose value (a secret's age: field) of this org is encrypted to: the org's "
            "own, then the break-glass ones.",
            Hints::read()},
           [d](OrgArgs a, const Caller&) { return secret_recipients(*d, a); });
  add_tool(r, kSecretReencrypt,
           {"Re-encrypt stored values",
            "Seal the stored values anew to the current recipients (after the key configuration changed). all: true "
            "for every org (platform admins).",
            Hints::write()},
           [d](SecretReencryptArgs a, const Caller&) { return secret_reencrypt(*d, a); });
  add_tool(r, kSecretRefresh,
           {"Refresh a secret",
            "Re-read an externally held secret from its source now and let the stacks that bind it take up a new "
            "version; a no-op for local secrets. Answers like secret_set.",
            Hints::write()},
           [d](SecretNamed a, const Caller&) { return secret_refresh(*d, a); });
  add_tool(r, kSecretResolve,
           {"Resolve compose secrets",
            "The values of a compose project's secret declarations that the org store provides (external, age, "
            "driver), base64 by key. Reads secrets.",
            Hints::read().reads_secrets()},
           [d](SecretResolveArgs a, const Caller&) { return secret_resolve(*d, a); });
}

}  // namespace kyv_daemon::daemon::secret_hooks
