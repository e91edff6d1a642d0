#include "kyv_daemon/audit.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/org.h"
#include "kyv_core/rpc.h"
#include "kyv_core/sqlite.h"
#include "kyv_daemon/kube.h"

namespace kyv_daemon::daemon::audit {

namespace {

using nlohmann::json;
namespace ka = kyv_server::audit;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Looked up in this order.
constexpr std::array<std::string_view, 44> kSafeKeys = {
    "org", "name", "app", "stack", "project", "environment",
    "service", "slot", "replica", "replicas", "version", "driver",
    "role", "id", "user_id", "email", "user", "platform_admin",
    "all_orgs", "deployment", "builder", "tag", "rotate", "volumes",
    "all", "wait", "dry_run", "duration_s", "kind", "provider",
    "event", "status", "scopes_count", "ssh_user", "fingerprint", "volume",
    "snapshot", "backup", "instance", "stamp", "port", "device",
    "allow_nesting", "server",
};

// The changes a "deploy" scope admits.
constexpr std::array<std::string_view, 13> kDeployTools = {
    "build_run", "app_scale", "app_deploy", "stack_scale",
    "app_restart", "stack_deploy", "app_rollback", "sandbox_stop",
    "sandbox_start", "stack_redeploy", "stack_rollback", "preview_redeploy",
    "instance_restart",
};

// Calls on the platform rather than one org; so is every "superadmin." name.
constexpr std::array<std::string_view, 39> kPlatformNames = {
    "events", "whoami", "guide", "org_list",
    "overview", "user_list", "org_create", "org_update",
    "org_delete", "server_add", "stack_list", "token_list",
    "registry_gc", "server_list", "server_show", "user_update",
    "host_policy", "org_nesting", "ssh_key_add", "audit_verify",
    "host_monitor", "token_revoke", "ssh_key_list", "session_list",
    "server_status", "server_remove", "server_upgrade", "ingress_status",
    "host_inventory", "ssh_key_remove", "session_revoke", "superadmin_list",
    "server_rotate_cert", "template_catalog_add", "server_provision_get", "notification_settings",
    "superadmin_token_list", "template_catalog_remove", "superadmin_token_revoke",
};

// The details keys that name what a call acted on, in order of preference.
constexpr std::array<std::string_view, 9> kTargetKeys = {
    "name", "app", "stack", "project", "service", "environment", "id", "user_id", "email",
};

// A string an audit row may keep: 1 to 128 bytes without a control
// character (what `clip` would remove, so clipping leaves it unchanged).
bool keepable(const std::string& s) { return !s.empty() && s.size() <= 128 && ka::clip(s, s.size()) == s; }

std::optional<std::string> string_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool narrowed(const Caller& caller) {
  const auto* p = caller.get<Caller::Principal>();
  return p && p->principal->pinned_org.has_value();
}

// A failed append as the log words it, "audit log: ...", without the
// protocol variant's own prefix.
std::string audit_text(const kyv_core::error::Error& e) {
  std::string text = e.message();
  if (const auto* p = e.get<kyv_core::error::Protocol>()) text = p->text;
  if (!text.starts_with("audit log: ")) text = "audit log: " + text;
  return text;
}

}  // namespace

ToolClass class_for(const kyv_server::server::mcp::Tool& tool, const json& args) {
  const bool named_secret = tool.name == "secret_get" || tool.name == "secret_resolve" || tool.name == "app_webhook";
  if (!tool.annotations || !tool.annotations->is_object()) return ToolClass{false, named_secret};
  const json& a = *tool.annotations;
  // Only a JSON true counts: "true" or 1 are no hints.
  auto flag = [&](const char* key) {
    auto it = a.find(key);
    return it != a.end() && *it == json(true);
  };
  bool secret = named_secret || flag("kyvSecretRead");
  bool read_only = flag("readOnlyHint") && !secret;
  auto arg = a.find("kyvSecretReadArg");
  if (arg != a.end() && arg->is_string() && args.is_object()) {
    auto v = args.find(arg->get<std::string>());
    if (v != args.end() && v->is_boolean()) {
      const bool b = v->get<bool>();
      read_only = read_only && !b;
      secret = secret || b;
    }
  }
  return ToolClass{read_only, secret};
}

bool scope_allows(const std::vector<std::string>& scopes, std::string_view tool, bool read_only) {
  if (scopes.empty()) return true;
  for (const auto& s : scopes) {
    if (s == "admin") return true;
    if (s.starts_with("tool:") && kyv_server::server::mcp::glob_match(std::string_view(s).substr(5), tool)) {
      return true;
    }
    if ((s == "read" || s == "deploy") && read_only) return true;
    if (s == "deploy" && in(kDeployTools, tool)) return true;
  }
  return false;
}

json safe_details(const json& args) {
  json out = json::object();
  if (!args.is_object()) return out;
  for (std::string_view key : kSafeKeys) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    if (it->is_boolean() || it->is_number() || (it->is_string() && keepable(it->get_ref<const std::string&>()))) {
      out[std::string(key)] = *it;
    }
  }
  return out;
}

bool platform_level(std::string_view name) { return name.starts_with("superadmin.") || in(kPlatformNames, name); }

std::optional<std::string> target(std::string_view name, const json& details) {
  if (!details.is_object()) return std::nullopt;
  if (name.starts_with("org_")) return string_arg(details, "org");
  for (std::string_view key : kTargetKeys) {
    auto it = details.find(key);
    if (it == details.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
  }
  return std::nullopt;
}

std::optional<std::string> row_org(std::string_view name, const json& args) {
  auto given = string_arg(args, "org");
  if (given) {
    if (kyv_core::org::OrgId::valid(*given)) return given;
    return std::nullopt;
  }
  if (platform_level(name)) return std::nullopt;
  // An absent, null or non-string org acts in the default org.
  return kyv_core::org::OrgId::default_org().str();
}

ka::Actor actor(const Caller& caller) {
  if (const auto* l = caller.get<Caller::Local>()) return ka::Actor::local(l->uid);
  if (const auto* e = caller.get<Caller::Access>()) {
    const auto& id = e->identity;
    ka::Actor a = ka::Actor::anonymous("access:" + id.email.value_or(id.common_name.value_or(id.subject)));
    a.user_email = id.email;
    return a;
  }
  if (const auto* p = caller.get<Caller::Principal>()) {
    const auto& principal = *p->principal;
    ka::Actor a = ka::Actor::from_principal(principal);
    // Signed in through the edge: named as the edge names it.
    if (principal.kind.get<kyv_server::auth::PrincipalKind::Access>()) a.name = "access:" + principal.user.email;
    return a;
  }
  if (const auto* s = caller.get<Caller::Superadmin>()) return ka::Actor::from_principal(s->superadmin->principal);
  return ka::Actor::anonymous("anonymous");
}

std::string outcome(const kyv_core::error::Error* error) {
  if (!error) return "ok";
  const json j = kyv_core::rpc::error_json(*error);
  auto code = j.find("code");
  return code != j.end() && code->is_string() ? code->get<std::string>() : std::string("error");
}

std::optional<ka::NewEntry> entry(const Audited& call, bool audit_all) {
  const bool read_only = call.tool && class_for(*call.tool, call.arguments).read_only;
  const bool session = call.action.starts_with("terminal.") || call.action.starts_with("ssh.");
  const bool refused = call.error && call.error->code() == "forbidden";
  const bool privileged = call.caller.get<Caller::Superadmin>() || narrowed(call.caller);
  if (read_only && !session && !audit_all && !refused && !privileged) return std::nullopt;

  ka::NewEntry e;
  e.details = kube::details(call);
  // A create names its instance inside the spec; the row names it too, so
  // the instance's history starts at its create.
  if (call.action == "sandbox_create" && !e.details.contains("name") && call.arguments.is_object()) {
    const auto spec = call.arguments.find("spec");
    if (spec != call.arguments.end()) {
      if (auto n = string_arg(*spec, "container_name"); n && keepable(*n)) e.details["name"] = *n;
    }
  }
  e.target = target(call.action, e.details);
  e.org = row_org(call.action, call.arguments);
  e.actor = actor(call.caller);
  e.origin = call.origin;
  e.action = std::string(call.action);
  e.outcome = outcome(call.error);
  if (call.started) e.details["started_row"] = *call.started;
  return e;
}

std::optional<ka::NewEntry> started_entry(const Audited& call, bool audit_all) {
  if (!call.tool || class_for(*call.tool, call.arguments).read_only) return std::nullopt;
  auto row = entry(Audited{call.caller, call.action, call.arguments, call.origin, call.tool, nullptr}, audit_all);
  if (row) row->outcome = "started";
  return row;
}

kyv_server::server::mcp::Hook<std::optional<std::int64_t>(const Audited&)> accepted_hook(
    std::shared_ptr<ka::AuditLog> log, bool audit_all) {
  return kyv_server::server::mcp::hook<std::optional<std::int64_t>(const Audited&)>(
      [log = std::move(log), audit_all](const Audited& call) -> std::optional<std::int64_t> {
        auto row = started_entry(call, audit_all);
        if (!row) return std::nullopt;
        try {
          return log->append(*row).id;
        } catch (const kyv_core::error::Error& e) {
          throw kyv_core::error::Error::io(
              kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other, audit_text(e)));
        }
      });
}

kyv_server::server::mcp::Hook<void(const Audited&)> hook(std::shared_ptr<ka::AuditLog> log, bool audit_all) {
  return kyv_server::server::mcp::hook<void(const Audited&)>([log = std::move(log), audit_all](const Audited& call) {
    auto row = entry(call, audit_all);
    if (!row) return;
    try {
      log->append(*row);
    } catch (const kyv_core::error::Error& e) {
      // The row is lost; the call has run, so its answer stands.
      std::fputs(fmt::format("kyv serve: {}\n", audit_text(e)).c_str(), stderr);
    }
  });
}

std::size_t close_interrupted(ka::AuditLog& log) {
  std::vector<ka::Entry> left;
  {
    kyv_core::sqlite::OpenOptions o;
    o.create = false;
    o.read_only = true;
    o.wal = false;
    o.busy_timeout = std::chrono::milliseconds(5000);
    const auto db = kyv_core::sqlite::Db::open(log.path(), "audit log", o);
    // The outcome rows' references, gathered once (the IN list is built a
    // single time), so this is one pass however long the log is.
    kyv_core::sqlite::Stmt st(
        db, fmt::format("SELECT {} FROM audit WHERE outcome = 'started' AND id NOT IN (SELECT "
                        "json_extract(details, '$.started_row') FROM audit WHERE json_extract(details, "
                        "'$.started_row') IS NOT NULL) ORDER BY id",
                        ka::kColumns));
    ka::guarded(db, "read the started rows", [&] {
      while (st.step()) left.push_back(ka::row(st));
    });
  }
  for (const auto& s : left) {
    ka::NewEntry e;
    e.actor.name = s.actor;
    for (const auto kind : {ka::ActorKind::Person, ka::ActorKind::Agent, ka::ActorKind::Local, ka::ActorKind::Webhook,
                            ka::ActorKind::Anonymous, ka::ActorKind::Superadmin})
      if (ka::actor_kind_text(kind) == s.actor_kind) e.actor.kind = kind;
    e.actor.user_id = s.user_id;
    e.actor.user_email = s.user_email;
    e.actor.token_id = s.token_id;
    e.actor.token_name = s.token_name;
    e.origin = ka::Origin{s.surface, s.ip, s.user_agent, s.request_id};
    e.org = s.org;
    e.action = s.action;
    e.target = s.target;
    e.details = s.details.is_object() ? s.details : json::object();
    e.details["started_row"] = s.id;
    e.outcome = std::string(kInterrupted);
    log.append(e);
  }
  return left.size();
}

}  // namespace kyv_daemon::daemon::audit
