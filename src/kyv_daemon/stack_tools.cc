#include "kyv_daemon/stack_tools.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/controller/workers_wait.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/kube.h"
#include "kyv_daemon/stack_deploy.h"
#include "kyv_daemon/stack_manifest.h"
#include "kyv_daemon/stack_settings.h"
#include "kyv_daemon/stack_views.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::tools {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using kyv_core::error::Error;
using nlohmann::json;

const rec::Table<StackLogsArgs>& StackLogsArgs::table() {
  static const rec::Table<StackLogsArgs> t(
      "StackLogsArgs",
      {rec::field("name", &StackLogsArgs::name).require().nonempty().describe(kStackName), rec::field("org", &StackLogsArgs::org),
       rec::field("service", &StackLogsArgs::service).require().describe("The service of the stack's file."),
       rec::field("slot", &StackLogsArgs::slot).minimum(1).describe("One replica only."),
       rec::field("tail", &StackLogsArgs::tail).range(1, 5000).describe("Lines per replica (default 200)."),
       rec::field("lines", &StackLogsArgs::lines).range(1, 5000).describe("Same as tail."),
       rec::field("since", &StackLogsArgs::since).describe("A duration back from now (10m, 2h) or an RFC 3339 time."),
       rec::field("failed", &StackLogsArgs::failed).describe("Only the last failed replica's output.")});
  return t;
}

const rec::Table<StackRemoveArgs>& StackRemoveArgs::table() {
  static const rec::Table<StackRemoveArgs> t("StackRemoveArgs", {rec::field("name", &StackRemoveArgs::name).require().nonempty().describe(kStackName),
                                                       rec::field("org", &StackRemoveArgs::org),
                                                       rec::field("volumes", &StackRemoveArgs::volumes).describe("Delete the stack's named volumes too (default false: they are kept).")});
  return t;
}

const rec::Table<StackScaleArgs>& StackScaleArgs::table() {
  // The maximum is the schema's alone: the controller takes any count.
  static const rec::Table<StackScaleArgs> t("StackScaleArgs", {rec::field("name", &StackScaleArgs::name).require().nonempty().describe(kStackName),
                                                     rec::field("org", &StackScaleArgs::org),
                                                     rec::field("service", &StackScaleArgs::service).require().describe("The service to scale."),
                                                     rec::field("replicas", &StackScaleArgs::replicas)
                                                         .require()
                                                         .range(0, 100)
                                                         .describe("How many replicas it runs; 0 stops it.")});
  return t;
}

const rec::Table<StackRedeployArgs>& StackRedeployArgs::table() {
  static const rec::Table<StackRedeployArgs> t("StackRedeployArgs", {rec::field("name", &StackRedeployArgs::name).require().nonempty().describe(kStackName),
                                                           rec::field("org", &StackRedeployArgs::org),
                                                           rec::field("service", &StackRedeployArgs::service).require().describe("The service whose replicas are replaced.")});
  return t;
}

const rec::Table<StackRollbackArgs>& StackRollbackArgs::table() {
  static const rec::Table<StackRollbackArgs> t(
      "StackRollbackArgs", {rec::field("name", &StackRollbackArgs::name).require().nonempty().describe(kStackName), rec::field("org", &StackRollbackArgs::org),
                       rec::field("to", &StackRollbackArgs::to).minimum(1).describe("A deployment id (stack_deployments).")});
  return t;
}

namespace {

constexpr std::uint64_t kLogLines = 200;
constexpr std::uint64_t kMaxLogLines = 5000;

const kyv_core::stack::controller::Controller& controller(const Daemon& d, const std::string& key) {
  if (!d.controller) throw Error::not_found(fmt::format("stack {}", key));
  return *d.controller;
}

const char* const kDeploy =
    "Deploy or update a stack from a docker-compose-style file (kyv's format: docs/reference/compose.md). Each "
    "service runs `deploy.replicas` incus instances, supervised inside their guests so they survive restarts of "
    "this server and of the host. Published ports are load-balanced over healthy replicas. A changed service is "
    "rolled out per `deploy.update_config` (stop-first by default; `order: start-first` for no downtime). Every "
    "stack belongs to one project environment (`project`, `environment`; a new stack's default is the project "
    "named like it, made if needed), and its services are also named `<service>.<project>-<env>` there; a service "
    "name the environment already gives an app or another stack's service is refused. The stack's managed domains "
    "(stack_domains_set) are merged into its services. A new or changed registry image (docker:nginx:1.27, "
    "docker:traefik/whoami, ghcr:OWNER/NAME:TAG) is looked up first: a deploy naming one its registry does not "
    "have is refused, and one that cannot be checked (offline, private) is listed in `warnings`. Returns the "
    "change per service, the `owner`, the `deployment` it recorded (stack_deployments), and `reused_secrets` "
    "(only when there are some): the `file:`/`environment:` secrets given no value that deployed the value an "
    "earlier deploy stored, also logged as a warn event; pass wait=true to block until the rollout settles.";

}  // namespace

void stack_deploy_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(r, stack_deploy::kStackDeploy, {"Deploy a stack", kDeploy, Hints::write()},
                                     [d](stack_deploy::DeployArgs in, const Caller& caller) {
                                       return stack_deploy::deploy(*d, std::move(in), caller);
                                     });
}

void stack_list_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(
      r, kStackList,
      {"List stacks",
       "List deployed stacks with each service's replica, health and rollout state, and the project environment "
       "each compose stack belongs to (`project`, `environment`). Every org the caller sees, or only `org` when it "
       "is given; each row names its `org`.",
       Hints::read()},
      [d](OrgArgs a, const Caller& caller) {
            OrgSet orgs = read_orgs(caller, a.org);
            json rows = json::array();
            if (!d->controller) return json{{"stacks", rows}};
            for (const auto& s : d->controller->list()) {
              bool kept = orgs.every;
              for (const auto& o : orgs.orgs) kept = kept || o.str() == s.org;
              if (!kept) continue;
              json row = s.to_json();
              row["project"] = nullptr;
              row["environment"] = nullptr;
              try {
                auto org = kyv_core::org::OrgId::parse(s.org);
                if (auto owner = d->apps->compose_owner(org, s.name)) {
                  row["project"] = owner->first;
                  row["environment"] = owner->second;
                }
              } catch (const Error&) {
              }
              rows.push_back(std::move(row));
            }
            return json{{"stacks", rows}};
      });
}

void stack_status_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(r, kStackStatus,
                  {"Stack status",
                   "One stack in detail: per service its revision, state (converged, updating, paused, waiting, "
                   "failing), message, every replica (status, health, IP, in rotation, restarts, last probe output) "
                   "and published ports with their live backends.",
                   Hints::read()},
                  [d](StackNamed in, const Caller&) {
                    std::string key = qname(in.org, in.name);
                    return controller(*d, key).status(key).to_json();
                  });
}

void stack_config_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(
      r, kStackConfig,
      {"Stack config",
          "The compose file a stack runs, as it resolved at its last deploy: `${VAR}` filled from the deploy's vars "
          "and the stack's environment, a secret variable as a `{secret}` reference, and the stack's managed "
          "domains merged into its services (`domains`: those, per service). Also the compose text it was deployed "
          "from when the daemon kept it as written (`source`, as stack_export gives it; null for a resolved "
          "deploy), and its secrets as references (store name, driver, version; never values).",
       Hints::read()},
      [d](StackNamed in, const Caller&) {
            std::string key = qname(in.org, in.name);
            auto def = controller(*d, key).definition(key);
            json domains = json::object();
            for (const auto& [service, list] : def.domains) domains[service] = rec::to_json_value(list);
            json secrets = json::object();
            for (const auto& [k, b] : def.secrets) {
              secrets[k] = {{"driver", b.driver}, {"name", b.name}, {"owned", b.owned}, {"version", b.version}};
            }
            return json{{"base_dir", def.base_dir.string()},
                        {"deployed_at", def.deployed_at},
                        {"deployed_by", def.deployed_by},
                        {"domains", domains},
                        {"file", rec::to_json_value(def.file)},
                        {"name", def.name},
                        {"secrets", secrets},
                        {"source", def.source ? json(*def.source) : json(nullptr)}};
      });
}

json stack_logs(const Daemon& d, const StackLogsArgs& in) {
  std::string key = qname(in.org, in.name);
  std::optional<std::int64_t> cutoff;
  if (in.since) cutoff = kube::look::since_cutoff(*in.since);
  std::uint64_t count = in.tail ? *in.tail : in.lines.value_or(kLogLines);
  count = std::clamp<std::uint64_t>(count, 1, kMaxLogLines);
  const auto& c = controller(d, key);
  json out = json::object();
  bool even_if_converged = true;
  if (!in.failed) {
    auto logs = c.logs(key, in.service, in.slot, cutoff ? kMaxLogLines : count);
    if (!kube::look::window_logs(logs, cutoff, count)) {
      out["note"] =
          "since could not be applied to every replica: an OCI image's console log has no timestamps, so all of "
          "its tail is shown";
    }
    bool blank = true;
    for (const auto& [_, text] : logs) {
      blank = blank && text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    }
    even_if_converged = blank;
    out["logs"] = logs;
  } else {
    auto def = c.definition(key);
    if (!def.file.services.contains(in.service)) {
      throw Error::not_found(fmt::format("service {} in stack {}", in.service, in.name));
    }
  }
  auto found = c.last_failure(key, in.service, even_if_converged);
  if (!found && even_if_converged && d.stack_meta) {
    try {
      auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
      for (const auto& rec : d.stack_meta->deployments(org, in.name)) {
        auto it = rec.failed_attempts.find(in.service);
        if (it != rec.failed_attempts.end()) {
          found = it->second;
          break;
        }
      }
    } catch (const Error&) {
    }
  }
  if (found) {
    out["last_failed_attempt"] = json::parse(found->to_json().dump());
  } else if (in.failed) {
    throw Error::not_found_message(fmt::format("a failed replica of {}/{}: none was kept (a failure is kept until the "
                                               "daemon restarts, and in the deployment that rolled it out)",
                                               in.name, in.service));
  }
  return out;
}

namespace {

// The owned secrets of a removed definition and the one before it, once
// each, in the order they go.
std::vector<std::string> owned_secrets(const kyv_core::stack::StackDef& removed) {
  std::vector<std::string> out;
  auto walk = [&](const kyv_core::stack::StackDef& def) {
    for (const auto& [_, binding] : def.secrets) {
      if (!binding.owned) continue;
      if (std::find(out.begin(), out.end(), binding.name) == out.end()) out.push_back(binding.name);
    }
  };
  walk(removed);
  if (removed.previous) walk(*removed.previous);
  return out;
}

// What goes with a stack the controller has let go, under its settings
// lock: its settings and project attachment (unless a stack deployed
// since took the name) and the owned secrets no stack of the org uses.
std::vector<std::string> clean_up(const Daemon& d, const stack_removals::Pending& p) {
  const auto org = kyv_core::org::OrgId::parse(p.org);
  const std::string key = kyv_core::stack::qualified(org, p.stack);
  auto lock = d.settings_lock(org, p.stack);
  std::lock_guard held(*lock);
  const auto& c = controller(d, key);
  std::set<std::string> in_use;
  bool replaced = false;
  for (const auto& def : c.definitions()) {
    if (def->org != org) continue;
    replaced = replaced || def->name == p.stack;
    auto names = def->store_secrets();
    in_use.insert(names.begin(), names.end());
  }
  if (!replaced) {
    if (d.stack_meta) {
      try {
        d.stack_meta->remove(org, p.stack);
      } catch (const Error& e) {
        c.note("warn", key, fmt::format("stack settings not removed: {}", e.message()));
      }
    }
    try {
      d.apps->compose_detach(org, p.stack);
    } catch (const Error& e) {
      c.note("warn", key, fmt::format("project record not updated: {}", e.message()));
    }
  }
  std::vector<std::string> deleted;
  if (!d.secrets) return deleted;
  for (const auto& name : p.secrets) {
    if (in_use.contains(name)) continue;
    try {
      d.secrets->remove(org.str(), name);
      deleted.push_back(name);
    } catch (const Error& e) {
      if (e.is_not_found()) continue;
      c.note("warn", key, fmt::format("secret {}: not removed: {}", name, e.message()));
    }
  }
  return deleted;
}

}  // namespace

json stack_remove(const std::shared_ptr<const Daemon>& daemon, const StackRemoveArgs& in, std::chrono::milliseconds wait) {
  const Daemon& d = *daemon;
  std::string key = qname(in.org, in.name);
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  const auto& c = controller(d, key);
  // Held through the cleanup, so a deploy of the same name that follows
  // never has its new records, settings or secrets deleted.
  auto lock = d.settings_lock(org, in.name);
  std::lock_guard held(*lock);
  c.definition(key);
  stack_settings::fault("remove.definition");
  std::shared_ptr<const kyv_core::stack::StackDef> removed;
  try {
    c.remove(key, in.volumes, wait, kyv_core::clock::system(), &removed);
  } catch (const Error& e) {
    if (!removed) throw;
    // Its instances are still going away, and may still read their
    // secrets: what belongs to the stack goes once the controller has let
    // it go.
    std::weak_ptr<const Daemon> weak = daemon;
    d.removals->start(
        stack_removals::Pending{org.str(), in.name, owned_secrets(*removed)},
        [weak, key](const stack_removals::Pending&, std::chrono::milliseconds limit) {
          auto dd = weak.lock();
          if (!dd || !dd->controller) return true;
          return kyv_core::stack::controller::wait_workers_ended(*dd->controller, key, limit);
        },
        [weak](const stack_removals::Pending& p) {
          if (auto dd = weak.lock()) {
            try {
              clean_up(*dd, p);
            } catch (const Error& e) {
              std::fputs(fmt::format("kyv serve: {}: {}\n", p.stack, e.message()).c_str(), stderr);
            }
          }
        });
    throw;
  }
  return json{{"ok", true}, {"secrets_removed", clean_up(d, {org.str(), in.name, owned_secrets(*removed)})}};
}

json stack_scale(const Daemon& d, const StackScaleArgs& in, const Caller& caller) {
  std::string key = qname(in.org, in.name);
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  // A project environment's replica counts are the apps' settings: the
  // next app deploy would put them back, and a database must never run
  // two replicas on one data volume.
  if (d.apps->managed_by(org, in.name) == std::optional<std::string>("apps")) {
    throw Error::invalid(
        fmt::format("stack {} is run by a project's apps; change it through them (app_scale)", in.name));
  }
  const auto& c = controller(d, key);
  // On top of a change still rolling out, the two would interleave on the
  // service's slots: refused until it has settled.
  c.scale(key, in.service, in.replicas, kyv_core::stack::controller::WhileRolling::Refuse);
  c.note("info", key, fmt::format("{} scaled to {} by {}", in.service, in.replicas, caller_name(caller)));
  return json{{"ok", true}};
}

json stack_redeploy(const Daemon& d, const StackRedeployArgs& in, const Caller& caller) {
  std::string key = qname(in.org, in.name);
  const auto& c = controller(d, key);
  c.redeploy(key, in.service, kyv_core::stack::controller::WhileRolling::Refuse);
  c.note("info", key, fmt::format("{} redeployed by {}", in.service, caller_name(caller)));
  return json{{"ok", true}};
}

json stack_rollback(const Daemon& d, const StackRollbackArgs& in, const Caller& caller) {
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  std::string key = qname(in.org, in.name);
  const auto& c = controller(d, key);
  (void)c.definition(key);
  stack_settings::guard(d, org, in.name);
  // Held through the swap or redeploy and the domains it writes, so a
  // concurrent domain change or deploy lands wholly before or after.
  auto lock = d.settings_lock(org, in.name);
  std::lock_guard held(*lock);
  const auto& m = stack_settings::meta(d);
  json out = json::object();
  if (!in.to) {
    auto env = stack_settings::env_of(d, org, in.name);
    std::uint64_t seq = c.events(std::numeric_limits<std::uint64_t>::max(), 0).first;
    auto changes = c.rollback(key);
    // The swap is in force from here: later failures are only noted.
    auto def = c.definition(key);
    try {
      m.set_domains(org, in.name, def.domains);
    } catch (const Error& e) {
      c.note("warn", key, fmt::format("managed domains not restored: {}", e.message()));
    }
    json summary = nullptr;
    try {
      stack_settings::Pending pending(d, def, env, stack_deploy::How{"rollback", std::nullopt, {}}, caller);
      pending.record().events_seq = seq;
      summary = std::move(pending).start(d, org, in.name, changes);
    } catch (const Error& e) {
      // Telling the caller the rollback failed would be wrong: it is in
      // force, only its record is missing.
      c.note("warn", key, fmt::format("deployment not recorded: {}", e.message()));
    }
    json list = json::array();
    for (const auto& ch : changes) list.push_back(json::parse(ch.to_json().dump()));
    out["changes"] = std::move(list);
    out["deployment"] = std::move(summary);
    c.note("info", key, fmt::format("rolled back by {}", caller_name(caller)));
    return out;
  }
  auto kept = m.deployment(org, in.name, *in.to);
  auto before = stack_settings::kept_domains(d, org, in.name);
  m.set_domains(org, in.name, kept.domains);
  json answer;
  try {
    answer = stack_settings::redeploy(d, caller, org, in.name, kept.source, kept.base_dir, *in.to, {}, "rollback");
  } catch (const Error&) {
    stack_settings::restore_domains(d, org, in.name, before, key);
    throw;
  }
  stack_settings::redeployed(out, answer);
  c.note("info", key, fmt::format("rolled back to deployment {} by {}", *in.to, caller_name(caller)));
  return out;
}

void stack_scale_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(r,
                      kStackScale, {"Scale a service",
                       "Set a service's replica count (0 stops it without removing it).", Hints::write()},
                      [d](StackScaleArgs in, const Caller& caller) { return stack_scale(*d, in, caller); });
}

void stack_logs_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(
      r,
      kStackLogs, {"Stack logs",
       "Recent output of a service's replicas: the journal of its supervised command, or an OCI image's console. "
       "`tail` (or `lines`) per replica, default 200; `since` keeps lines newer than a duration like 10m or an RFC "
       "3339 time (system images; an OCI console has no timestamps). A replica that failed to come up is deleted, "
       "so its last output (up to 200 lines, captured before the delete) is `last_failed_attempt`: while the "
       "service is not converged, when no live replica printed anything, or always with `failed: true` (then "
       "without the live logs). It outlives a daemon restart in the deployment that was rolling out "
       "(stack_deployment_get `failed_attempts`).",
       Hints::read()},
      [d](StackLogsArgs in, const Caller&) { return stack_logs(*d, in); });
}

void stack_edit_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(
      r,
      kStackRedeploy, {"Redeploy a service",
       "Replace every replica of a service with a fresh instance, rolling, even though its spec did not change: "
       "picks up a moved image tag (docker:nginx:latest) or changed bind-mounted files.",
       Hints::write()},
      [d](StackRedeployArgs in, const Caller& caller) { return stack_redeploy(*d, in, caller); });
  add_tool(
      r,
      kStackRollback, {"Roll back a stack",
       "Go back to the stack's previous deployment (a second rollback undoes the first), or with `to`, deploy a "
       "kept deployment's compose file and managed domains again (stack_deployments lists them), resolved with "
       "the stack's environment as it is now. Answers the changes and the `deployment` it started, and with `to`, "
       "`reused_secrets` (only when there are some): the `file:`/`environment:` secrets that deployed the value an "
       "earlier deploy stored.",
       Hints::write()},
      [d](StackRollbackArgs in, const Caller& caller) { return stack_rollback(*d, in, caller); });
  add_tool(
      r,
      kStackRemove, {"Remove a stack",
       "Delete a stack's instances and published ports. Named volumes are kept unless volumes=true.",
       Hints::destructive()},
      [d](StackRemoveArgs in, const Caller&) { return stack_remove(d, in, d->stack_remove_wait); });
  stack_manifest::stack_export_tool(r, d);
  stack_manifest::stack_validate_tool(r, d);
  stack_settings::register_tools(r, d);
}

void stack_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann) {
  stack_deploy_tool(r, d, ann);
  overview_tool(r, d, ann);
  events_tool(r, d, ann);
  ingress_status_tool(r, d, ann);
  stack_list_tool(r, d, ann);
  stack_status_tool(r, d, ann);
  stack_config_tool(r, d, ann);
  stack_logs_tool(r, d, ann);
  stack_scale_tool(r, d, ann);
  stack_edit_tools(r, d, ann);
}

void finish_left_removals(const Daemon& d) {
  for (const auto& p : d.removals->left()) {
    try {
      auto deleted = clean_up(d, p);
      std::fputs(fmt::format("kyv serve: {}: the removal an earlier run left is finished ({} secret(s) removed)\n",
                             kyv_core::stack::qualified(kyv_core::org::OrgId::parse(p.org), p.stack), deleted.size())
                     .c_str(),
                 stderr);
      d.removals->drop(p);
    } catch (const Error& e) {
      std::fputs(fmt::format("kyv serve: WARNING: finishing the removal of {}: {}\n", p.stack, e.message()).c_str(),
                 stderr);
    }
  }
}

}  // namespace kyv_daemon::daemon::tools
