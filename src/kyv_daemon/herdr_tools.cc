// The workspace terminal tools over herdr's sessions.
#include <fmt/format.h>

#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/herdr.h"
#include "kyv_daemon/workspaces/rules.h"

namespace kyv_daemon::daemon::herdr {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using Json = nlohmann::json;

namespace {

struct Opened {
  workspace::Workspace w;
  kyv_core::client::Client client;
  bool running = false;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Opened open(const Daemon& d, const std::optional<std::string>& org_arg, const std::optional<std::string>& workspace,
            const kyv_server::server::mcp::Caller& caller) {
  const OrgId org = arg_org(org_arg);
  workspaces::require(caller, org, kyv_server::auth::Role::Member, "the workspace's terminals");
  const auto& store = d.workspaces->store();
  std::string name = workspaces::resolve_name(store, org, workspace);
  auto w = store.get(org, name);
  if (!w) throw Error::not_found_message(fmt::format("org {} has no workspace {}", org.str(), name));
  bool running = false;
  try {
    auto status = workspaces::instance_status(d, org, *w);
    running = status && iequals(*status, "running");
  } catch (const Error&) {
    running = false;
  }
  return {std::move(*w), kyv_core::org::client(d.client, org), running};
}

}  // namespace

Json workspace_terminals(const Daemon& d, const workspaces::WorkspaceArgs& a,
                         const kyv_server::server::mcp::Caller& caller) {
  auto o = open(d, a.org, a.name, caller);
  Json out = {{"name", o.w.name}, {"running", o.running}, {"mode", nullptr}, {"sessions", Json::array()}};
  if (!o.running) return out;
  Herdr h(o.client, o.w);
  auto version = h.version();
  if (!version) {
    out["mode"] = "shell";
    return out;
  }
  out["mode"] = "herdr";
  out["herdr"] = *version;
  out["herdr_workspace"] = std::string(kWebWorkspace);
  if (h.running()) {
    for (const auto& t : h.list()) out["sessions"].push_back(t.to_json());
  }
  return out;
}

Json workspace_terminal_update(const Daemon& d, const workspaces::TermArgs& a,
                               const kyv_server::server::mcp::Caller& caller) {
  auto o = open(d, a.org, a.name, caller);
  if (!o.running) throw Error::invalid(fmt::format("workspace {} is not running", o.w.name));
  Herdr h(o.client, o.w);
  if (!h.version()) {
    throw Error::invalid(
        "herdr is not installed in the workspace: its terminals are plain shells, which end when their tab closes");
  }
  if (a.end) return {{"name", o.w.name}, {"session", a.session}, {"ended", h.end(a.session)}};
  if (a.rename) {
    h.rename(a.session, *a.rename);
    return {{"name", o.w.name}, {"session", *a.rename}, {"renamed_from", a.session}};
  }
  throw Error::invalid("give rename or end: true");
}

}  // namespace kyv_daemon::daemon::herdr
