#include "kyv_daemon/audit.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "kyv_core/json_parse.h"
#include "kyv_core/org.h"
#include "kyv_core/rpc.h"
#include "kyv_daemon/kube.h"
#include "kyv_server/auth/http.h"

namespace kyv_daemon::daemon::audit {

namespace {

using nlohmann::json;
namespace ka = kyv_server::audit;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Looked up in this order.
constexpr std::array<std::string_view, 43> kSafeKeys = {
    "org", "name", "app", "stack", "project", "environment",
    "service", "slot", "replica", "replicas", "version", "driver",
    "role", "id", "user_id", "email", "user", "platform_admin",
    "all_orgs", "deployment", "builder", "tag", "rotate", "volumes",
    "all", "wait", "dry_run", "duration_s", "kind", "provider",
    "event", "status", "scopes_count", "ssh_user", "fingerprint", "volume",
    "snapshot", "backup", "instance", "stamp", "port", "device",
    "allow_nesting",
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
  return e;
}

kyv_server::server::mcp::Hook<void(const Audited&)> hook(std::shared_ptr<ka::AuditLog> log, bool audit_all) {
  return kyv_server::server::mcp::hook<void(const Audited&)>([log = std::move(log), audit_all](const Audited& call) {
    auto row = entry(call, audit_all);
    if (!row) return;
    try {
      log->append(*row);
    } catch (const kyv_core::error::Error& e) {
      // The row is lost; the call's answer stands.
      std::fputs(fmt::format("kyv serve: {}\n", e.message()).c_str(), stderr);
    }
  });
}

namespace {

constexpr std::string_view kWebhookPrefix = "/api/v1/webhooks/";

std::optional<std::string> first_header(const kyv_server::server::http::Request& req,
                                        std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (auto v = req.header(n)) return std::string(*v);
  }
  return std::nullopt;
}

std::string webhook_provider(const kyv_server::server::http::Request& req) {
  if (req.header("x-hub-signature-256")) return "github";
  if (req.header("x-gitea-signature") || req.header("x-forgejo-signature")) return "gitea";
  if (req.header("x-gitlab-token")) return "gitlab";
  return "token";
}

std::string webhook_outcome(std::uint16_t status, const json& body) {
  switch (status) {
    case 200: return body.is_object() && body.contains("ignored") ? "ignored" : "ok";
    case 202: return "ok";
    case 400: return "invalid";
    case 401: return "unauthorized";
    case 404: return "not_found";
    default: return "error";
  }
}

// Refused deliveries (401, 404) can come from anyone at line rate: at most
// one row per (org segment, app, client address, outcome) a second, the
// ones passed over counted into the next row of that key.
class RefusalLimit {
 public:
  explicit RefusalLimit(kyv_core::clock::Clock& clk) : clk_(&clk) {}

  // None: pass this delivery over. Else the number passed over since the
  // key's last row.
  std::optional<std::uint64_t> admit(const std::string& org, const std::string& app, const std::string& ip,
                                     const std::string& outcome) {
    const auto now = clk_->now();
    std::lock_guard lock(mu_);
    if (seen_.size() >= kMaxKeys) prune(now);
    auto key = std::make_tuple(org, app, ip, outcome);
    auto it = seen_.find(key);
    if (it != seen_.end() && now - it->second.last < std::chrono::seconds(1)) {
      ++it->second.suppressed;
      return std::nullopt;
    }
    std::uint64_t passed = it == seen_.end() ? 0 : it->second.suppressed;
    seen_[key] = Seen{now, 0};
    return passed;
  }

 private:
  static constexpr std::size_t kMaxKeys = 4096;
  struct Seen {
    kyv_core::clock::TimePoint last;
    std::uint64_t suppressed = 0;
  };
  // Keys whose second has passed go first when nothing was passed over;
  // past the bound every key whose second has passed goes.
  void prune(kyv_core::clock::TimePoint now) {
    std::erase_if(seen_, [&](const auto& kv) {
      return now - kv.second.last >= std::chrono::seconds(1) && kv.second.suppressed == 0;
    });
    if (seen_.size() >= kMaxKeys) {
      std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.last >= std::chrono::seconds(1); });
    }
  }

  kyv_core::clock::Clock* clk_;
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, Seen> seen_;
};

}  // namespace

kyv_server::server::Route audited_webhooks(kyv_server::server::Route inner, std::shared_ptr<ka::AuditLog> log,
                                           std::function<void(const std::string&)> log_line,
                                           kyv_core::clock::Clock& clk) {
  namespace http = kyv_server::server::http;
  auto limit = std::make_shared<RefusalLimit>(clk);
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [inner = std::move(inner), log = std::move(log), log_line = std::move(log_line),
       limit = std::move(limit)](const http::Request& req) -> std::optional<http::Response> {
        std::optional<http::Response> answer = (*inner)(req);
        if (!answer || req.method != "POST" || !req.path.starts_with(kWebhookPrefix)) return answer;
        std::string_view rest = std::string_view(req.path).substr(kWebhookPrefix.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return answer;
        const std::string org(rest.substr(0, slash));
        const std::string app(rest.substr(slash + 1));
        const bool org_valid = kyv_core::org::OrgId::valid(org);
        if (answer->status == 404 && !org_valid) return answer;

        const json body = kyv_core::json_parse::parse_or_discarded(answer->body);
        const json value = body.is_discarded() ? json(nullptr) : body;
        json details = {{"org", org}, {"app", app}, {"status", answer->status}};
        if (auto ev = first_header(req, {"x-github-event", "x-gitea-event", "x-forgejo-event", "x-gitlab-event"})) {
          details["event"] = *ev;
        }
        if (value.is_object() && value.contains("deployment")) details["deployment"] = value["deployment"];

        ka::NewEntry row;
        row.actor = ka::Actor::webhook(webhook_provider(req));
        row.origin.surface = "webhook";
        row.origin.ip = kyv_server::auth::http::client_ip(req);
        if (auto ua = req.header("user-agent")) row.origin.user_agent = std::string(*ua);
        row.origin.request_id = first_header(req, {"x-github-delivery", "x-gitea-delivery", "x-gitlab-event-uuid"});
        if (org_valid) row.org = org;
        row.action = "webhook.deploy";
        row.target = app;
        row.details = safe_details(details);
        row.outcome = webhook_outcome(answer->status, value);
        if (answer->status == 401 || answer->status == 404) {
          auto passed = limit->admit(org, app, row.origin.ip.value_or(""), row.outcome);
          if (!passed) return answer;
          if (*passed > 0) row.details["suppressed"] = *passed;
        }
        try {
          if (!log) throw kyv_core::error::Error::invalid("no audit log");
          log->append(row);
        } catch (const kyv_core::error::Error& e) {
          const std::string line = fmt::format("kyv serve: {}", e.message());
          if (log_line) {
            log_line(line);
          } else {
            std::fprintf(stderr, "%s\n", line.c_str());
          }
        }
        return answer;
      });
}

}  // namespace kyv_daemon::daemon::audit
