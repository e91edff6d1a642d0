#include "kyv_daemon/workspaces/settings.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/workspaces/build.h"
#include "kyv_daemon/workspaces/rules.h"

namespace kyv_daemon::daemon::workspaces::settings {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;
using nlohmann::json;
namespace rec = kyv_core::record;

namespace {

// The given text against the stored one: "" stands for unset.
bool differs(const std::optional<std::string>& given, const std::optional<std::string>& stored) {
  if (!given) return false;
  if (given->empty()) return stored.has_value();
  return given != stored;
}

json answer(const OrgId& org, const workspace::Settings& s) {
  return {{"org", org.str()}, {"settings", rec::to_json_value(s)}};
}

}  // namespace

bool host_wide(const Caller& caller) {
  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) return true;
  if (const auto* p = caller.get<Caller::Principal>(); p && p->principal) {
    return p->principal->platform_admin && !p->principal->kind.get<kyv_server::auth::PrincipalKind::Workspace>();
  }
  return false;
}

json workspace_settings(const Daemon& d, const SettingsArgs& a, const Caller& caller) {
  const OrgId org = daemon::arg_org(a.org);
  auto& ws = *d.workspaces;
  if (!a.max_workspaces && !a.sandbox_expiry && !a.sandbox_idle && !a.secret_refresh && !a.home_pool &&
      !a.home_kind) {
    return answer(org, ws.store().settings(org));
  }
  // One change at a time: a concurrent change of another key is kept.
  std::lock_guard lock(ws.record_lock());
  auto s = ws.store().settings(org);
  const bool reserved = (a.max_workspaces && *a.max_workspaces != s.max_workspaces) ||
                        differs(a.home_pool, s.home_pool) || differs(a.home_kind, s.home_kind);
  if (reserved && !host_wide(caller)) {
    throw Error::forbidden("max_workspaces, home_pool and home_kind are for platform admins");
  }
  require(caller, org, kyv_server::auth::Role::Admin, "changing workspace settings");
  if (a.max_workspaces) s.max_workspaces = *a.max_workspaces;
  if (a.sandbox_expiry) s.sandbox_expiry = std::string(kyv_core::text::trim(*a.sandbox_expiry));
  if (a.sandbox_idle) s.sandbox_idle = std::string(kyv_core::text::trim(*a.sandbox_idle));
  if (a.secret_refresh) s.secret_refresh = std::string(kyv_core::text::trim(*a.secret_refresh));
  if (a.home_kind) {
    const std::string kind(kyv_core::text::trim(*a.home_kind));
    if (kind.empty()) {
      s.home_kind.reset();
    } else if (kind == "volume" || kind == "host") {
      s.home_kind = kind;
    } else {
      throw Error::invalid(
          fmt::format("home_kind {}: volume, host, or \"\" for the daemon's default", kyv_core::text::quote(kind)));
    }
  }
  if (a.home_pool) {
    const std::string pool(kyv_core::text::trim(*a.home_pool));
    if (pool.empty()) {
      s.home_pool.reset();
    } else {
      try {
        pool_driver(ws.client(), pool);
      } catch (const Error& e) {
        throw Error::invalid(fmt::format("home_pool {}: {}", pool, e.message()));
      }
      s.home_pool = pool;
    }
  }
  ws.store().put_settings(org, s);
  return answer(org, s);
}

}  // namespace kyv_daemon::daemon::workspaces::settings
