#include "kyv_daemon/tool_args.h"

#include <fmt/format.h>

#include "kyv_core/org.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_daemon::daemon {

using kyv_core::error::Error;
using kyv_core::stack::controller::ServiceStatus;

nlohmann::json obj(nlohmann::json properties, const std::vector<std::string>& required) {
  properties["org"] = {{"type", "string"}, {"description", "The org to act in (default: default)."}};
  nlohmann::json req = nlohmann::json::array();
  for (const auto& r : required) req.push_back(r);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)},
          {"additionalProperties", false}};
}

namespace detail {

std::string expected_of(const kyv_core::record::Json& schema) {
  const auto type = schema.find("type");
  std::string t;
  if (type != schema.end() && type->is_string()) t = type->get<std::string>();
  // An optional field's schema lists null beside its type.
  if (type != schema.end() && type->is_array()) {
    for (const auto& e : *type)
      if (e.is_string() && e != "null") t = e.get<std::string>();
  }
  if (t == "string") return "a string";
  if (t == "integer") return "an integer";
  if (t == "number") return "a number";
  if (t == "boolean") return "a boolean";
  if (t == "object") return "an object";
  if (t == "array") return "an array";
  return "a value of its schema";
}

nlohmann::json tool_schema(std::string_view record, Published p) {
  nlohmann::json props = nlohmann::json::object();
  bool has_org = false;
  for (auto& [name, schema] : p.properties) {
    if (name == "org") {
      has_org = true;
      props["org"] = {{"type", "string"}, {"description", kOrgDescription}};
      continue;
    }
    props[name] = nlohmann::json::parse(schema.dump());
  }
  if (!has_org) throw Error::invalid(fmt::format("argument record {} has no `org`: every tool takes its org", record));
  nlohmann::json req = nlohmann::json::array();
  for (auto& r : p.required) req.push_back(std::move(r));
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)},
          {"additionalProperties", false}};
}

void unknown_argument(std::string_view key, const std::vector<std::string_view>& keys) {
  std::string expected;
  for (auto k : keys) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k);
  throw Error::invalid(fmt::format("bad arguments: unknown argument `{}`; expected one of {}", key, expected));
}

void missing_argument(std::string_view key) {
  throw Error::invalid(fmt::format("bad arguments: missing field `{}`", key));
}

void bad_argument(std::string_view key, std::string_view fault) {
  throw Error::invalid(fmt::format("bad arguments: {}: {}", key, fault));
}

void empty_argument(std::string_view key) { throw Error::invalid(fmt::format("{} is required", key)); }

}  // namespace detail

nlohmann::json Hints::json() const {
  nlohmann::json a = {{"openWorldHint", open_world}};
  if (effect == Effect::Read) a["readOnlyHint"] = true;
  else a["destructiveHint"] = effect == Effect::Destroy;
  if (idempotent) a["idempotentHint"] = true;
  if (secret_read) a["kyvSecretRead"] = true;
  if (!secret_read_arg.empty()) a["kyvSecretReadArg"] = secret_read_arg;
  return a;
}

const kyv_core::record::Table<OrgArgs>& OrgArgs::table() {
  static const kyv_core::record::Table<OrgArgs> t("OrgArgs", {kyv_core::record::field("org", &OrgArgs::org)});
  return t;
}

std::pair<std::string, bool> cap(std::string_view bytes) {
  bool cut = bytes.size() > kCapBytes;
  if (cut) bytes.remove_prefix(bytes.size() - kCapBytes);
  return {kyv_core::text::lossy_utf8(bytes), cut};
}

std::string qname(const std::optional<std::string>& org, std::string_view name) {
  // "acme/web" given as a name in another org would otherwise be that
  // org's stack key.
  if (name.find('/') != std::string_view::npos) {
    throw Error::invalid(
        fmt::format("stack name {}: no \"/\" in a name; name the org with `org`", kyv_core::text::quote(name)));
  }
  kyv_core::stack::validate_stack_name(name);
  if (!org || *org == "default") return std::string(name);
  auto id = kyv_core::org::OrgId::parse(*org);
  return fmt::format("{}/{}", id.str(), name);
}

std::string caller_name(const Caller& caller) { return caller.text(); }

std::string owner_label(const Caller& caller) {
  if (const auto* p = caller.get<Caller::Principal>();
      p && p->principal->kind.get<kyv_server::auth::PrincipalKind::Workspace>()) {
    return "workspace";
  }
  if (const auto* s = caller.get<Caller::Superadmin>()) return s->superadmin->source.label();
  return "mcp:" + caller.text();
}

bool settled(const kyv_core::stack::StackDef& def, const std::vector<ServiceStatus>& status) {
  for (const auto& s : status) {
    if (!def.file.services.contains(s.service)) return false;
    std::string rev;
    try {
      rev = def.revision(s.service);
    } catch (const Error&) {
      return false;
    }
    if (s.rev != rev || s.replicas != def.wanted_replicas(s.service)) return false;
    if (s.state != "converged" && s.state != "failing" && s.state != "paused") return false;
  }
  return true;
}

std::vector<ServiceStatus> wait_settled(StackSource& source, const std::string& key,
                                        kyv_core::clock::Duration deadline, kyv_core::clock::Clock& clock) {
  auto start = clock.now();
  auto def = source.definition(key);
  while (true) {
    const auto mark = source.mark();
    auto status = source.status(key);
    const auto spent = clock.now() - start;
    if (settled(def, status) || spent >= deadline) return status;
    // Woken by the status that settles it; the second is the fallback.
    source.wait_change(mark, std::min<kyv_core::clock::Duration>(std::chrono::seconds(1), deadline - spent), clock);
  }
}

}  // namespace kyv_daemon::daemon
