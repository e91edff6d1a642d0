#include "kyv_daemon/workspaces/power.h"

#include <chrono>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/workspaces/rules.h"
#include "kyv_daemon/workspaces/view.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;

nlohmann::json power(const Daemon& d, const NameArgs& a, const kyv_server::server::mcp::Caller& caller,
                     std::string_view verb) {
  constexpr std::chrono::seconds kStopLimit{30};
  const OrgId org = daemon::arg_org(a.org);
  const bool stop = verb == "stop";
  const bool start = verb == "start";
  require(caller, org, kyv_server::auth::Role::Member,
          stop ? "stop a workspace" : start ? "start a workspace" : "restart a workspace");
  auto& ws = *d.workspaces;
  const std::string name = resolve_name(ws.store(), org, a.name);
  const auto w = load(ws.store(), org, name);
  const auto box = kyv_core::sandbox::Sandbox::get(kyv_core::org::client(ws.client(), org), name);
  std::optional<Sessions> ended;
  if (stop) {
    ended = confirm(d, org, w, "Stopping", a.confirm);
    try {
      box.stop(false, kStopLimit);
    } catch (const Error&) {
      box.stop(true, kStopLimit);
    }
  } else if (start) {
    box.start();
  } else {
    ended = confirm(d, org, w, "Restarting", a.confirm);
    box.restart();
  }
  if (!stop) {
    try {
      box.wait_ready();
    } catch (const Error&) {
      // Delivery says whether the machine can be reached.
    }
    std::vector<std::string> notes;
    ws.deliver(org, w, notes);
  }
  const std::string v = stop ? "stop" : start ? "start" : "restart";
  const std::string who = creator(caller);
  ws.record(org, "workspace." + v, name, who, fmt::format("workspace {}: {} by {}", name, v, who),
            {{"sessions_ended", ended ? ended->to_json() : json(nullptr)}});
  json out = view(d, org, w, false);
  if (ended) out["sessions_ended"] = ended->to_json();
  return out;
}

json workspace_start(const Daemon& d, const WorkspaceArgs& a, const kyv_server::server::mcp::Caller& caller) {
  return power(d, NameArgs{a.org, a.name, false}, caller, "start");
}

}  // namespace kyv_daemon::daemon::workspaces
