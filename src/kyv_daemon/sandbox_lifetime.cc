// sandbox_extend and sandbox_remove: a sandbox's life pushed out, or ended.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspace.h"

namespace kyv_daemon::daemon {

namespace record = kyv_core::record;
using kyv_core::error::Error;
using kyv_core::flex::Duration;
using kyv_server::auth::Role;

namespace {

// The local user, superadmins, platform admins and the org's admins and
// owners extend any sandbox; anyone else only one they made.
bool may_extend(const Caller& caller, const OrgId& org, bool creator) {
  if (creator || caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) return true;
  if (const auto* p = caller.get<Caller::Principal>()) {
    if (p->principal->platform_admin) return true;
    auto role = p->principal->role_in(org);
    return role && *role >= Role::Admin;
  }
  return false;
}

std::optional<std::uint64_t> label_secs(const std::map<std::string, std::string>& labels, const std::string& key) {
  auto it = labels.find(key);
  if (it == labels.end()) return std::nullopt;
  return workspace::read_secs(it->second);
}

Duration duration_of(const std::string& text) {
  auto d = kyv_core::flex::parse_duration(text);
  if (!d) throw Error::invalid(d.error());
  return *d;
}

}  // namespace

const record::Table<SandboxExtendArgs>& SandboxExtendArgs::table() {
  static const record::Table<SandboxExtendArgs> t(
      "SandboxExtendArgs",
      {
          record::field("name", &SandboxExtendArgs::name).require().nonempty().describe(kSandboxName),
          record::field("by", &SandboxExtendArgs::by).describe("e.g. 24h (default 24h)."),
          record::field("idle_timeout", &SandboxExtendArgs::idle_timeout)
              .describe("A new idle timeout, e.g. 4h, or none."),
          record::field("org", &SandboxExtendArgs::org),
      });
  return t;
}

Json sandbox_extend(const DaemonRef& d, const SandboxExtendArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  const auto client = d->oc(a.org);
  // Held across the read, the checks and the write, so that a converge of
  // the same sandbox cannot put the old deadlines back in between.
  auto held = kyv_core::sandbox::take_lock(client, a.name);
  auto [sandbox, info] = d->reach(caller, client, a.name);
  const auto labels = tools::sandbox_ops::labels(info);
  if (auto kind = workspace::kind_of(labels); kind != "sandbox") {
    throw Error::invalid(fmt::format("{} is a {}, not a sandbox: it does not expire", a.name, kind));
  }
  auto owner = labels.find("kyv.owner");
  const bool creator = owner != labels.end() && owner->second == owner_label(caller);
  if (!may_extend(caller, org, creator)) {
    throw Error::forbidden(fmt::format("{} was created by {}; its creator or the org's admins extend it", a.name,
                                       owner != labels.end() ? owner->second : "someone else"));
  }

  const std::uint64_t now = kyv_core::stack::now_secs();
  std::optional<std::uint64_t> expires = label_secs(labels, "kyv.expires_at");
  // Seconds; 0 is no idle timeout, as the label writes it.
  std::uint64_t idle = label_secs(labels, "kyv.idle_timeout").value_or(0);

  Json changes = Json::object();
  std::optional<Duration> by;
  if (a.by) by = duration_of(*a.by);
  else if (!a.idle_timeout) by = Duration{86'400, 0};
  if (by && *by != Duration{}) {
    expires = workspace::extended(expires, *by, now);
    changes["user.kyv.expires_at"] = std::to_string(*expires);
  }
  if (a.idle_timeout) {
    auto quiet = workspace::idle(*a.idle_timeout);
    idle = quiet ? quiet->secs : 0;
    changes["user.kyv.idle_timeout"] = std::to_string(idle);
  }

  const Json body = {{"config", changes}};
  client.mutate("PATCH", fmt::format("/1.0/instances/{}", kyv_core::client::encode_query(a.name)), &body,
                fmt::format("extend sandbox {}", a.name), client.op_timeout);
  d->workspaces->mark_active(project_of(org), a.name);

  const std::uint64_t left = expires && *expires > now ? *expires - now : 0;
  return Json{{"name", a.name},
              {"expires_at", expires ? Json(*expires) : Json(nullptr)},
              {"idle_timeout", idle != 0 ? Json(idle) : Json(nullptr)},
              {"message", fmt::format("{} now expires {} from now.", a.name, workspace::human(left))}};
}

Json sandbox_remove(const DaemonRef& d, const SandboxNamed& a, const Caller& caller) {
  const auto client = d->oc(a.org);
  auto [sandbox, info] = d->reach(caller, client, a.name);
  if (auto stack = info.config.find("user.kyv.stack"); stack != info.config.end()) {
    throw Error::invalid(
        fmt::format("{} belongs to stack {}; scale or remove the stack instead", a.name, stack->second));
  }
  if (info.config.contains("user.kyv.workspace")) {
    throw Error::invalid(fmt::format("{} is the org's workspace; workspace_delete removes it", a.name));
  }
  kyv_core::sandbox::Sandbox::remove(client, a.name, true);
  return Json{{"ok", true}};
}

}  // namespace kyv_daemon::daemon
