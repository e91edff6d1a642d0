#include "kyv_daemon/kube/act.h"

#include <chrono>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/kube/look.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspace.h"

namespace kyv_daemon::daemon::kube::act {

namespace rec = kyv_core::record;
namespace ctl = kyv_core::stack::controller;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

kyv_core::clock::Duration duration_of(const std::optional<std::string>& text, std::chrono::seconds fallback) {
  if (!text) return fallback;
  auto parsed = kyv_core::flex::parse_duration(*text);
  if (!parsed) throw Error::invalid(parsed.error());
  return std::chrono::duration_cast<kyv_core::clock::Duration>(parsed->to_nanos());
}

const ctl::Controller& controller(const Daemon& d, const std::string& key) {
  if (!d.controller) throw Error::not_found(fmt::format("stack {}", key));
  return *d.controller;
}

}  // namespace

const rec::Table<RestartArgs>& RestartArgs::table() {
  static const rec::Table<RestartArgs> t(
      "RestartArgs", {rec::field("name", &RestartArgs::name).require().nonempty().describe(kAppName), rec::field("org", &RestartArgs::org),
                      rec::field("wait", &RestartArgs::wait).describe("Wait until the rollout settles (default false)."),
                      rec::field("timeout", &RestartArgs::timeout).describe("How long wait may take, e.g. 5m (default 10m).")});
  return t;
}

const rec::Table<InstanceRestartArgs>& InstanceRestartArgs::table() {
  static const rec::Table<InstanceRestartArgs> t(
      "InstanceRestartArgs",
      {rec::field("name", &InstanceRestartArgs::name).require().nonempty().describe(kInstanceName),
       rec::field("org", &InstanceRestartArgs::org),
       rec::field("wait", &InstanceRestartArgs::wait).describe("Wait until the replacement runs (default false)."),
       rec::field("timeout", &InstanceRestartArgs::timeout).describe("How long wait may take, e.g. 1m (default 2m).")});
  return t;
}

const rec::Table<ScaleArgs>& ScaleArgs::table() {
  static const rec::Table<ScaleArgs> t("ScaleArgs", {rec::field("name", &ScaleArgs::name).require().nonempty().describe(kAppName),
                                                     rec::field("org", &ScaleArgs::org),
                                                     rec::field("replicas", &ScaleArgs::replicas).require().range(0, 100).describe("How many replicas to run; 0 stops the app.")});
  return t;
}

json app_restart(const DaemonRef& d, const RestartArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  auto svc = app_service(*d, org, a.name);
  const auto& c = controller(*d, svc.stack);
  auto def = c.definition(svc.stack);
  std::uint32_t wanted = 1;
  try {
    const auto& spec = def.service(a.name);
    if (spec.deploy && spec.deploy->replicas) wanted = *spec.deploy->replicas;
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
    throw Error::not_found(fmt::format("service {} in stack {}", a.name, def.name));
  }
  if (wanted == 0) {
    throw Error::invalid(fmt::format("{} is scaled to 0: there is nothing to restart (app_scale starts it)", a.name));
  }
  const auto timeout = duration_of(a.timeout, std::chrono::seconds(600));
  c.redeploy(svc.stack, a.name);
  c.service_event("info", svc.stack, a.name,
                  fmt::format("restarted by {} (rolling replace of its replicas)", caller_name(caller)));
  json out = {{"app", a.name},
              {"restarting", wanted},
              {"rollout",
               "replicas are replaced one by one as the app's update_config says (stop-first by default; start-first "
               "keeps it serving); follow it with app_events or instance_list"}};
  if (!a.wait) return out;
  ControllerSource source(c);
  for (const auto& s : wait_settled(source, svc.stack, timeout)) {
    if (s.service == a.name) {
      out["status"] = s.to_json();
      break;
    }
  }
  return out;
}

json app_scale(const DaemonRef& d, const ScaleArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  if (a.replicas > 100) throw Error::invalid("replicas is at most 100");
  auto app = d->apps->get(org, a.name);
  const std::string key = kyv_core::stack::qualified(org, kyv_apps::app::stack_name(app.project, app.environment));
  const std::uint32_t was = app.replicas;
  d->apps->update(org, a.name, json{{"replicas", a.replicas}});
  bool running = false;
  if (d->controller) {
    try {
      for (const auto& s : d->controller->status(key).services) running = running || s.service == a.name;
    } catch (const Error&) {
      running = false;
    }
  }
  if (running) {
    try {
      d->controller->scale(key, a.name, a.replicas);
    } catch (const Error& e) {
      // The refused count must not stay in the record for the next deploy.
      try {
        d->apps->update(org, a.name, json{{"replicas", was}});
      } catch (const Error& restore) {
        d->controller->service_event("warn", key, a.name,
                                     fmt::format("could not put replicas back to {}: {}", was, restore.message()));
      }
      throw;
    }
    d->controller->service_event("info", key, a.name,
                                 fmt::format("scaled to {} by {}", a.replicas, caller_name(caller)));
  }
  json out = {{"app", a.name}, {"replicas", a.replicas}, {"was", was}, {"applied", running}};
  out["message"] = running ? fmt::format("{} now runs {} replica(s); the app's replicas setting is {} too, so deploys "
                                         "keep it",
                                         a.name, a.replicas, a.replicas)
                           : fmt::format("{} is not deployed: its replicas setting is {} and the next deploy runs that "
                                         "many",
                                         a.name, a.replicas);
  return out;
}

json instance_restart(const DaemonRef& d, const InstanceRestartArgs& a, const Caller& caller,
                      kyv_core::clock::Clock& clock) {
  const OrgId org = arg_org(a.org);
  const auto client = d->oc(org.str());
  auto [sandbox, info] = d->reach(caller, client, a.name);
  const auto labels = labels_of(info);
  const auto timeout = duration_of(a.timeout, std::chrono::seconds(120));
  const std::string kind = kyv_daemon::workspace::kind_of(labels);
  if (kind == "build") throw Error::invalid(fmt::format("{} is a build's machine; it goes when the build ends", a.name));
  if (kind == "workspace") {
    throw Error::invalid(fmt::format("{} is the org's workspace; workspace_restart restarts it", a.name));
  }
  if (kind == "sandbox") {
    d->workspaces->mark_active(project_of(org), a.name);
    kyv_core::sandbox::Sandbox::get(client, a.name).restart();
    return json{{"restarted", a.name}};
  }
  auto stack = stack_label(labels);
  auto service = labels.find("kyv.service");
  if (!stack || service == labels.end()) throw Error::invalid(fmt::format("{} has no stack labels", a.name));
  std::optional<std::uint32_t> slot;
  if (auto s = labels.find("kyv.slot"); s != labels.end()) {
    if (auto v = look::unsigned_decimal(s->second); v && *v <= UINT32_MAX) slot = static_cast<std::uint32_t>(*v);
  }
  const std::string key = kyv_core::stack::qualified(org, *stack);
  kyv_core::sandbox::Sandbox::remove(client, a.name, true);
  if (d->controller) {
    d->controller->service_event("info", key, service->second,
                                 fmt::format("replica {} ({}) deleted by {}; the controller replaces it",
                                             slot.value_or(0), a.name, caller_name(caller)));
  }
  json out = {{"deleted", a.name},
              {"stack", *stack},
              {"service", service->second},
              {"slot", slot ? json(*slot) : json(nullptr)},
              {"message", "the controller creates a replacement for the slot; instance_list shows it come up"}};
  if (!a.wait) return out;
  const auto start = clock.now();
  for (;;) {
    if (slot && d->controller) {
      try {
        for (const auto& s : d->controller->status(key).services) {
          if (s.service != service->second) continue;
          for (const auto& i : s.instances) {
            if (i.slot != *slot) continue;
            if (i.status == "Running" && (i.health == "none" || i.health == "healthy")) {
              try {
                auto fresh = kyv_core::sandbox::Sandbox::get(client, i.name).info();
                if (fresh.created_at != info.created_at) {
                  out["replacement"] = json{
                      {"name", i.name}, {"status", i.status}, {"health", i.health}, {"in_rotation", i.in_rotation}};
                  return out;
                }
              } catch (const Error&) {
                // not there yet
              }
            }
            break;
          }
          break;
        }
      } catch (const Error&) {
        // the status is not readable yet
      }
    }
    if (clock.now() - start >= timeout) {
      out["replacement"] = nullptr;
      out["timed_out"] = true;
      return out;
    }
    clock.sleep_for(std::chrono::seconds(1));
  }
}

void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann&) {
  add(r, d, kAppRestart, "Restart an app",
      "Replace an app's replicas one by one with fresh instances of the same settings (kubectl rollout restart): in "
      "the order its update_config says (stop-first by default, start-first for no downtime). Picks up a moved "
      "image tag. wait=true blocks until the rollout settles (at most `timeout`, default 10m). Members and up.",
      &app_restart);
  add(r, d, kAppScale, "Scale an app",
      "Set an app's replica count (kubectl scale; 0 stops it without removing it). The app's own replicas setting "
      "changes too, so a later deploy keeps the count.",
      &app_scale);
  add_tool(r, kInstanceRestart,
           {"Restart an instance",
            "Replace one instance (kubectl delete pod): a stack or app replica is deleted and the controller creates "
            "its replacement for the slot (wait=true blocks until that one runs, at most `timeout`, default 2m); a "
            "sandbox is restarted in place. The workspace has workspace_restart. Members and up.",
            hints(kInstanceRestart.name)},
           [d](InstanceRestartArgs a, const Caller& caller) { return instance_restart(d, a, caller); });
}

}  // namespace kyv_daemon::daemon::kube::act
