#include "kyv_daemon/org_nesting.h"

#include <mutex>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/org/info.h"
#include "kyv_core/org/nesting.h"
#include "kyv_core/record.h"
#include "kyv_core/text.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/servers.h"

namespace kyv_daemon::daemon::workspaces::nesting {

namespace {

namespace rec = kyv_core::record;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;

const char* const kKeys[] = {"security.nesting", "security.syscalls.intercept.mknod",
                             "security.syscalls.intercept.setxattr"};

std::mutex& fn_mu() {
  static std::mutex mu;
  return mu;
}
WorkspacesFn& fn_slot() {
  static WorkspacesFn fn;
  return fn;
}

std::vector<std::string> workspaces_of(const Daemon& d, const OrgId& org) {
  WorkspacesFn fn;
  {
    std::lock_guard l(fn_mu());
    fn = fn_slot();
  }
  if (fn) return fn(d, org);
  std::vector<std::string> names;
  try {
    for (const auto& w : d.workspaces->store().list(org)) names.push_back(w.name);
  } catch (const Error&) {
    // An unreadable listing has no workspaces to show.
  }
  return names;
}

std::optional<json> instance(const kyv_core::client::Client& client, const std::string& name) {
  try {
    return client.get("/1.0/instances/" + kyv_core::client::encode_query(name));
  } catch (const Error& e) {
    if (e.is_not_found()) return std::nullopt;
    throw;
  }
}

bool lower_equals(std::string a, std::string_view b) {
  for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == b;
}

}  // namespace

void set_workspaces(WorkspacesFn fn) {
  std::lock_guard l(fn_mu());
  fn_slot() = std::move(fn);
}

std::vector<std::string> running_with_nesting(const Daemon& d, const OrgId& org) {
  auto client = kyv_core::org::client(d.client, org);
  std::vector<std::string> out;
  for (const auto& name : workspaces_of(d, org)) {
    auto inst = instance(client, name);
    if (!inst || !inst->is_object()) continue;
    const json config = inst->value("config", json::object());
    bool nesting = config.is_object() && config.value("security.nesting", "") == "true";
    if (nesting && lower_equals(inst->value("status", ""), "running")) out.push_back(name);
  }
  return out;
}

const rec::Table<NestingArgs>& NestingArgs::table() {
  static const rec::Table<NestingArgs> t(
      "NestingArgs", {rec::field("org", &NestingArgs::org).require(),
                      rec::field("allow_nesting", &NestingArgs::allow_nesting)
                          .describe("true allows it, false blocks it; leave it out to read.")});
  return t;
}

json org_nesting(const Daemon& d, const NestingArgs& in, const Caller& caller) {
  OrgId org = OrgId::parse(in.org);
  if (!caller.get<Caller::Local>() && !caller.get<Caller::Superadmin>()) {
    throw Error::forbidden("org_nesting is for superadmins");
  }
  kyv_core::org::check_exists(d.client, org);
  if (d.servers && d.servers->placement(org)) {
    throw Error::invalid(fmt::format(
        "org {} runs on another server: set nesting on that server's host (kyv org nesting)", org.str()));
  }
  auto client = kyv_core::org::client(d.client, org);
  std::map<std::string, bool> changed;
  if (in.allow_nesting) {
    // The record lock: an instance PUT here and a workspace update's PATCH
    // never interleave and lose each other's keys.
    std::lock_guard l(d.workspaces->record_lock());
    const bool on = *in.allow_nesting;
    if (on) {
      kyv_core::org::nesting::set(d.client, org, true);
    } else if (auto running = running_with_nesting(d, org); !running.empty()) {
      throw Error::invalid(fmt::format(
          "workspace {} in org {} is running with nesting (its Docker containers live on it): stop it first "
          "(workspace_stop), then turn nesting off; it starts again without",
          fmt::join(running, ", "), org.str()));
    }
    for (const auto& name : workspaces_of(d, org)) {
      auto inst = instance(client, name);
      if (!inst || !inst->is_object() || !inst->contains("config") || !(*inst)["config"].is_object()) {
        changed[name] = false;
        continue;
      }
      json config = (*inst)["config"];
      bool any = false;
      for (const char* k : kKeys) {
        if (on && config.value(k, json()) != json("true")) {
          config[k] = "true";
          any = true;
        } else if (!on && config.contains(k)) {
          config.erase(k);
          any = true;
        }
      }
      changed[name] = any;
      if (!any) continue;
      json body = json::object();
      for (const char* k : {"architecture", "devices", "ephemeral", "profiles", "stateful", "description"}) {
        body[k] = inst->value(k, json());
      }
      body["config"] = std::move(config);
      client.mutate("PUT", "/1.0/instances/" + kyv_core::client::encode_query(name), &body,
                    fmt::format("turn {} nesting on {}", on ? "on" : "off", name), client.op_timeout);
    }
    if (!on) kyv_core::org::nesting::set(d.client, org, false);
    const std::string actor = caller.superadmin_source().value_or(caller.text());
    const char* word = on ? "allowed" : "blocked";
    d.workspaces->record(org, fmt::format("org.nesting.{}", word), org.str(), actor,
                         fmt::format("org {}: nesting {} for its workspace by {}", org.str(), word, actor),
                         {{"allow_nesting", on}});
  }
  bool allowed = false;
  try {
    allowed = kyv_core::org::get(d.client, org).allow_nesting;
  } catch (const Error&) {
  }
  json list = json::array();
  for (const auto& name : workspaces_of(d, org)) {
    auto inst = instance(client, name);
    json status = inst && inst->contains("status") ? (*inst)["status"] : json();
    bool nesting = inst && inst->is_object() && inst->value("config", json::object()).value("security.nesting", "") == "true";
    bool running = status.is_string() && lower_equals(status.get<std::string>(), "running");
    list.push_back({{"name", name},
                    {"status", status},
                    {"nesting", nesting},
                    {"restart_needed", changed[name] && running && allowed}});
  }
  return {{"org", org.str()},
          {"allow_nesting", allowed},
          {"warning", allowed ? json("Nesting allowed: this workspace can run Docker; more of the host kernel is exposed.")
                              : json()},
          {"workspaces", std::move(list)}};
}

void register_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  add_tool(r, kOrgNesting,
           {"Allow Docker in an org's workspace",
            "Superadmins only: whether the org's workspace (and nothing else in the org) may run with "
            "security.nesting, so Docker works inside it. allow_nesting true or false changes it; leaving it out "
            "reads it. Turning it on applies at the workspace's next start (restart_needed says so); turning it off "
            "is refused while the workspace runs with nesting: stop it first. Sandboxes, apps and builds never get "
            "nesting. It exposes more of the host kernel to the workspace "
            "(docs/concepts/security.md#the-docker-exception).",
            Hints::write()},
           [d](NestingArgs a, const Caller& c) { return org_nesting(*d, a, c); });
}

}  // namespace kyv_daemon::daemon::workspaces::nesting
