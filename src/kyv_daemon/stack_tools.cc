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

namespace {

// stack_status and stack_config pass over keys they do not know.
struct Name {
  std::string name;
  std::optional<std::string> org;
  static const rec::Table<Name>& table() {
    static const rec::Table<Name> t("Name", rec::Unknown::Skip,
                                    {rec::field("name", &Name::name).require(), rec::field("org", &Name::org)});
    return t;
  }
};

struct LogsArgs {
  std::string name;
  std::optional<std::string> org;
  std::string service;
  std::optional<std::uint32_t> slot;
  std::optional<std::uint64_t> tail;
  std::optional<std::uint64_t> lines;
  std::optional<std::string> since;
  bool failed = false;
  static const rec::Table<LogsArgs>& table() {
    static const rec::Table<LogsArgs> t(
        "LogsArgs", rec::Unknown::Skip,
        {rec::field("name", &LogsArgs::name).require(), rec::field("org", &LogsArgs::org),
         rec::field("service", &LogsArgs::service).require(), rec::field("slot", &LogsArgs::slot),
         rec::field("tail", &LogsArgs::tail), rec::field("lines", &LogsArgs::lines),
         rec::field("since", &LogsArgs::since), rec::field("failed", &LogsArgs::failed)});
    return t;
  }
};

struct RemoveArgs {
  std::string name;
  std::optional<std::string> org;
  bool volumes = false;
  static const rec::Table<RemoveArgs>& table() {
    static const rec::Table<RemoveArgs> t("RemoveArgs", rec::Unknown::Skip,
                                          {rec::field("name", &RemoveArgs::name).require(),
                                           rec::field("org", &RemoveArgs::org),
                                           rec::field("volumes", &RemoveArgs::volumes)});
    return t;
  }
};

struct ScaleArgs {
  std::string name;
  std::optional<std::string> org;
  std::string service;
  std::uint32_t replicas = 0;
  static const rec::Table<ScaleArgs>& table() {
    static const rec::Table<ScaleArgs> t("ScaleArgs", rec::Unknown::Skip,
                                         {rec::field("name", &ScaleArgs::name).require(),
                                          rec::field("org", &ScaleArgs::org),
                                          rec::field("service", &ScaleArgs::service).require(),
                                          rec::field("replicas", &ScaleArgs::replicas).require()});
    return t;
  }
};

struct RedeployArgs {
  std::string name;
  std::optional<std::string> org;
  std::string service;
  static const rec::Table<RedeployArgs>& table() {
    static const rec::Table<RedeployArgs> t("RedeployArgs", rec::Unknown::Skip,
                                            {rec::field("name", &RedeployArgs::name).require(),
                                             rec::field("org", &RedeployArgs::org),
                                             rec::field("service", &RedeployArgs::service).require()});
    return t;
  }
};

struct RollbackArgs {
  std::string name;
  std::optional<std::string> org;
  std::optional<std::uint64_t> to;
  static const rec::Table<RollbackArgs>& table() {
    static const rec::Table<RollbackArgs> t("RollbackArgs", rec::Unknown::Skip,
                                            {rec::field("name", &RollbackArgs::name).require(),
                                             rec::field("org", &RollbackArgs::org),
                                             rec::field("to", &RollbackArgs::to)});
    return t;
  }
};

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

json described(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

json string_map(const char* description) {
  return {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", description}};
}

}  // namespace

void stack_deploy_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann) {
  json props = {
      {"name", described("string", "Stack name: [a-z0-9-], starts with a letter, at most 30 characters.")},
      {"compose",
       described("string",
                 "The compose file, as YAML text. ${VAR} is filled from `vars`, then the stack's environment "
                 "(stack_env_set); an undefined one fails the deploy. Kept as written (stack_export) when it needs "
                 "no `vars`.")},
      {"vars", string_map("Variables for ${VAR} and for secrets with `environment:`, over the stack's environment.")},
      {"secrets",
       string_map("Values of `file:`/`environment:` secrets by top-level secret name. They are stored in the org's "
                  "store as <stack>_<name>; `external`, `age` and `driver` secrets need none.")},
      {"base_dir",
       described("string", "Host directory relative bind paths resolve against. Remote callers: must be under a "
                           "--bind-root.")},
      {"wait", described("boolean", "Wait until every service converges, pauses or fails (default false).")},
      {"dry_run", described("boolean", "Only report what would change.")},
      {"reuse_secrets",
       described("boolean",
                 "A `file:`/`environment:` secret given no value (in `secrets`, `vars` or the stack's environment) "
                 "deploys the value an earlier deploy stored, and the result names it in `reused_secrets` (default "
                 "true). false fails the deploy instead, so a rotated value that did not arrive is never replaced "
                 "by the old one.")},
      {"timeout", described("string", "How long wait may take, e.g. 5m (default 10m).")},
      {"project",
       described("string",
                 "The project a new stack belongs to (made if it does not exist). Default: the project named like "
                 "the stack, else a new one of that name. A stack's project never changes.")},
      {"environment",
       described("string", "The project's environment (with project). Default: production, else the project's "
                           "first.")},
  };
  r.register_tool(mcp::Tool::make("stack_deploy", kDeploy, obj(std::move(props), {"name", "compose"}),
                                  [d](json a, const Caller& caller) {
                                    auto in = args<stack_deploy::DeployArgs>(std::move(a));
                                    return stack_deploy::deploy(*d, std::move(in), caller);
                                  })
                      .with_title("Deploy a stack")
                      .with_annotations(ann.changing));
}

void stack_list_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann) {
  r.register_tool(
      mcp::Tool::make(
          "stack_list",
          "List deployed stacks with each service's replica, health and rollout state, and the project environment "
          "each compose stack belongs to (`project`, `environment`). Every org the caller sees, or only `org` when "
          "it is given; each row names its `org`.",
          obj(json::object(), {}),
          [d](json a, const Caller& caller) {
            OrgSet orgs = read_orgs(caller, a);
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
          })
          .with_title("List stacks")
          .with_annotations(ann.read_only));
}

void stack_status_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann) {
  r.register_tool(
      mcp::Tool::make("stack_status",
                      "One stack in detail: per service its revision, state (converged, updating, paused, waiting, "
                      "failing), message, every replica (status, health, IP, in rotation, restarts, last probe "
                      "output) and published ports with their live backends.",
                      obj({{"name", {{"type", "string"}}}}, {"name"}),
                      [d](json a, const Caller&) {
                        auto in = args<Name>(std::move(a));
                        std::string key = qname(in.org, in.name);
                        return controller(*d, key).status(key).to_json();
                      })
          .with_title("Stack status")
          .with_annotations(ann.read_only));
}

void stack_config_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann) {
  r.register_tool(
      mcp::Tool::make(
          "stack_config",
          "The compose file a stack runs, as it resolved at its last deploy: `${VAR}` filled from the deploy's vars "
          "and the stack's environment, a secret variable as a `{secret}` reference, and the stack's managed "
          "domains merged into its services (`domains`: those, per service). Also the compose text it was deployed "
          "from when the daemon kept it as written (`source`, as stack_export gives it; null for a resolved "
          "deploy), and its secrets as references (store name, driver, version; never values).",
          obj({{"name", {{"type", "string"}}}}, {"name"}),
          [d](json a, const Caller&) {
            auto in = args<Name>(std::move(a));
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
          })
          .with_title("Stack config")
          .with_annotations(ann.read_only));
}

json stack_logs(const Daemon& d, json a) {
  auto in = args<LogsArgs>(std::move(a));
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

json stack_remove(const std::shared_ptr<const Daemon>& daemon, json a, std::chrono::milliseconds wait) {
  const Daemon& d = *daemon;
  auto in = args<RemoveArgs>(std::move(a));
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

json stack_scale(const Daemon& d, json a, const Caller& caller) {
  auto in = args<ScaleArgs>(std::move(a));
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

json stack_redeploy(const Daemon& d, json a, const Caller& caller) {
  auto in = args<RedeployArgs>(std::move(a));
  std::string key = qname(in.org, in.name);
  const auto& c = controller(d, key);
  c.redeploy(key, in.service, kyv_core::stack::controller::WhileRolling::Refuse);
  c.note("info", key, fmt::format("{} redeployed by {}", in.service, caller_name(caller)));
  return json{{"ok", true}};
}

json stack_rollback(const Daemon& d, json a, const Caller& caller) {
  auto in = args<RollbackArgs>(std::move(a));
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

void stack_scale_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann) {
  r.register_tool(
      mcp::Tool::make("stack_scale", "Set a service's replica count (0 stops it without removing it).",
                      obj({{"name", {{"type", "string"}}},
                           {"service", {{"type", "string"}}},
                           {"replicas", {{"type", "integer"}, {"minimum", 0}, {"maximum", 100}}}},
                          {"name", "service", "replicas"}),
                      [d](json a, const Caller& caller) { return stack_scale(*d, std::move(a), caller); })
          .with_title("Scale a service")
          .with_annotations(ann.changing));
}

void stack_logs_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann) {
  json props = {
      {"name", {{"type", "string"}}},
      {"service", {{"type", "string"}}},
      {"slot", {{"type", "integer"}, {"minimum", 1}, {"description", "One replica only."}}},
      {"tail",
       {{"type", "integer"}, {"minimum", 1}, {"maximum", 5000}, {"description", "Lines per replica (default 200)."}}},
      {"lines", {{"type", "integer"}, {"minimum", 1}, {"maximum", 5000}, {"description", "Same as tail."}}},
      {"since", described("string", "A duration back from now (10m, 2h) or an RFC 3339 time.")},
      {"failed", described("boolean", "Only the last failed replica's output.")},
  };
  r.register_tool(
      mcp::Tool::make(
          "stack_logs",
          "Recent output of a service's replicas: the journal of its supervised command, or an OCI image's "
          "console. `tail` (or `lines`) per replica, default 200; `since` keeps lines newer than a duration like "
          "10m or an RFC 3339 time (system images; an OCI console has no timestamps). A replica that failed to come "
          "up is deleted, so its last output (up to 200 lines, captured before the delete) is "
          "`last_failed_attempt`: while the service is not converged, when no live replica printed anything, or "
          "always with `failed: true` (then without the live logs). It outlives a daemon restart in the deployment "
          "that was rolling out (stack_deployment_get `failed_attempts`).",
          obj(std::move(props), {"name", "service"}),
          [d](json a, const Caller&) { return stack_logs(*d, std::move(a)); })
          .with_title("Stack logs")
          .with_annotations(ann.read_only));
}

void stack_edit_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann) {
  r.register_tool(
      mcp::Tool::make(
          "stack_redeploy",
          "Replace every replica of a service with a fresh instance, rolling, even though its spec did not change: "
          "picks up a moved image tag (docker:nginx:latest) or changed bind-mounted files.",
          obj({{"name", {{"type", "string"}}}, {"service", {{"type", "string"}}}}, {"name", "service"}),
          [d](json a, const Caller& caller) { return stack_redeploy(*d, std::move(a), caller); })
          .with_title("Redeploy a service")
          .with_annotations(ann.changing));
  r.register_tool(
      mcp::Tool::make(
          "stack_rollback",
          "Go back to the stack's previous deployment (a second rollback undoes the first), or with `to`, deploy a "
          "kept deployment's compose file and managed domains again (stack_deployments lists them), resolved with "
          "the stack's environment as it is now. Answers the changes and the `deployment` it started, and with "
          "`to`, `reused_secrets` (only when there are some): the `file:`/`environment:` secrets that deployed the "
          "value an earlier deploy stored.",
          obj({{"name", {{"type", "string"}}},
               {"to", {{"type", "integer"}, {"minimum", 1}, {"description", "A deployment id (stack_deployments)."}}}},
              {"name"}),
          [d](json a, const Caller& caller) { return stack_rollback(*d, std::move(a), caller); })
          .with_title("Roll back a stack")
          .with_annotations(ann.changing));
  r.register_tool(
      mcp::Tool::make(
          "stack_remove",
          "Delete a stack's instances and published ports. Named volumes are kept unless volumes=true.",
          obj({{"name", {{"type", "string"}}}, {"volumes", {{"type", "boolean"}}}}, {"name"}),
          [d](json a, const Caller&) { return stack_remove(d, std::move(a), d->stack_remove_wait); })
          .with_title("Remove a stack")
          .with_annotations(ann.destructive));
  stack_manifest::stack_export_tool(r, d, ann);
  stack_manifest::stack_validate_tool(r, d, ann);
  stack_settings::register_tools(r, d, ann);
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
