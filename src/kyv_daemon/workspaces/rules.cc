#include "kyv_daemon/workspaces/rules.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/org/info.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::auth::Role;
using kyv_server::server::mcp::Caller;

Sessions confirm(const Daemon& d, const OrgId& org, const workspace::Workspace& w, std::string_view action,
                 bool confirmed) {
  const auto status = instance_status(d, org, w);
  const bool running = status && kyv_core::text::iequals_ascii(*status, "running");
  Sessions s = d.workspaces->sessions(org, w, running);
  if (confirmed) return s;
  std::string live;
  if (s.terminals > 0) live = fmt::format("{} web terminal(s)", s.terminals);
  if (s.ssh && *s.ssh > 0) live += fmt::format("{}{} SSH connection(s)", live.empty() ? "" : " and ", *s.ssh);
  if (live.empty()) live = "no live sessions kyv can see";
  throw Error::invalid(fmt::format(
      "{} {} in org {} ends every session on it ({}). If that is intended, call again with confirm: true.", action,
      w.name, org.str(), live));
}

std::string resolve_name(const workspace::Store& store, const OrgId& org, const std::optional<std::string>& name) {
  if (name) {
    workspace::check_name(*name);
    return *name;
  }
  auto all = store.list(org);
  if (all.size() == 1) return all.front().name;
  // A not-found whose text says so itself.
  if (all.empty()) throw Error(kyv_core::error::Remote{"not_found", fmt::format("org {} has no workspace", org.str()), nullptr});
  std::vector<std::string> names;
  for (const auto& w : all) names.push_back(w.name);
  throw Error::invalid(
      fmt::format("org {} has several workspaces: give name ({})", org.str(), fmt::join(names, ", ")));
}

workspace::Workspace load(const workspace::Store& store, const OrgId& org, std::string_view name) {
  auto w = store.get(org, name);
  if (!w) throw Error::not_found_message(fmt::format("org {} has no workspace {}", org.str(), name));
  return std::move(*w);
}

void require(const Caller& caller, const OrgId& org, Role min, std::string_view what) {
  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) return;
  if (const auto* p = caller.get<Caller::Principal>(); p && p->principal) {
    if (p->principal->platform_admin) return;
    auto role = p->principal->role_in(org);
    if (!role) throw Error::forbidden(fmt::format("no access to org {}", org.str()));
    if (*role >= min) return;
    throw Error::forbidden(fmt::format("{} is for the org's {}s and above; you are a {} in {}", what,
                                       kyv_server::auth::role::name(min), kyv_server::auth::role::name(*role),
                                       org.str()));
  }
  throw Error::forbidden(fmt::format("{} needs a kyv account", what));
}

std::string creator(const Caller& caller) {
  if (caller.get<Caller::Local>()) return "local";
  if (caller.get<Caller::Superadmin>()) return caller.superadmin_source().value_or(caller.text());
  if (const auto* p = caller.get<Caller::Principal>(); p && p->principal) {
    if (p->principal->kind.get<kyv_server::auth::PrincipalKind::Workspace>()) return "workspace";
  }
  return caller.text();
}

std::optional<std::string> instance_status(const Daemon& d, const OrgId& org, const workspace::Workspace& w) {
  try {
    auto box = kyv_core::sandbox::Sandbox::get(kyv_core::org::client(d.workspaces->client(), org), w.name);
    return box.info().status;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void check_org(const Daemon& d, const std::optional<std::string>& org) {
  kyv_core::org::check_exists(d.client, daemon::arg_org(org));
}

}  // namespace kyv_daemon::daemon::workspaces
