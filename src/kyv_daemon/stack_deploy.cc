#include "kyv_daemon/stack_deploy.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/source.h"
#include "kyv_core/text.h"
#include "kyv_daemon/remote_policy.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/stack_deploy/stack_images.h"
#include "kyv_daemon/stack_settings.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::stack_deploy {

namespace rec = kyv_core::record;
namespace text = kyv_core::text;
using kyv_core::error::Error;
using kyv_core::stack::StackDef;
using nlohmann::json;
namespace settings = tools::stack_settings;

const rec::Table<DeployArgs>& DeployArgs::table() {
  static const rec::Table<DeployArgs> t(
      "DeployArgs",
      {rec::field("name", &DeployArgs::name).require().nonempty()
           .describe("Stack name: [a-z0-9-], starts with a letter, at most 30 characters."),
       rec::field("org", &DeployArgs::org),
       rec::field("compose", &DeployArgs::compose)
           .describe("The compose file, as YAML text. ${VAR} is filled from `vars`, then the stack's environment "
                     "(stack_env_set); an undefined one fails the deploy. Kept as written (stack_export) when it needs "
                     "no `vars`."),
       // The command line and the dashboard load the file themselves (its
       // includes, overrides and local variables) and send what they loaded.
       rec::field("file", &DeployArgs::file)
           .schema_with(nlohmann::json{{"type", "object"}})
           .describe("The compose file as the command line loaded it, a JSON object, in place of `compose`: "
                     "local callers only. Exactly one of the two is given."),
       rec::field("vars", &DeployArgs::vars)
           .describe("Variables for ${VAR} and for secrets with `environment:`, over the stack's environment."),
       rec::field("secrets", &DeployArgs::secrets)
           .describe("Values of `file:`/`environment:` secrets by top-level secret name. They are stored in the "
                     "org's store as <stack>_<name>; `external`, `age` and `driver` secrets need none."),
       rec::field("base_dir", &DeployArgs::base_dir)
           .describe("Host directory relative bind paths resolve against. Remote callers: must be under a "
                     "--bind-root."),
       rec::field("wait", &DeployArgs::wait)
           .describe("Wait until every service converges, pauses or fails (default false)."),
       rec::field("dry_run", &DeployArgs::dry_run).describe("Only report what would change."),
       rec::field("reuse_secrets", &DeployArgs::reuse_secrets)
           .describe("A `file:`/`environment:` secret given no value (in `secrets`, `vars` or the stack's "
                     "environment) deploys the value an earlier deploy stored, and the result names it in "
                     "`reused_secrets` (default true). false fails the deploy instead, so a rotated value that did "
                     "not arrive is never replaced by the old one."),
       rec::field("timeout", &DeployArgs::timeout).describe("How long wait may take, e.g. 5m (default 10m)."),
       rec::field("project", &DeployArgs::project)
           .describe("The project a new stack belongs to (made if it does not exist). Default: the project named "
                     "like the stack, else a new one of that name. A stack's project never changes."),
       rec::field("environment", &DeployArgs::environment)
           .describe("The project's environment (with project). Default: production, else the project's first.")});
  return t;
}

std::string reused_note(const kyv_core::stack::secrets::Reused& reused) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return fmt::format("secret {}: no value given; reusing the value stored on {} (version {})", reused.key,
                     kyv_core::cron::rfc3339(static_cast<std::int64_t>(std::min(reused.updated_at, most))),
                     reused.version);
}

namespace {

const kyv_core::stack::controller::Controller& controller(const Daemon& d) {
  if (!d.controller) throw Error::invalid("this daemon runs no stack controller");
  return *d.controller;
}

bool has_definition(const Daemon& d, const std::string& key) {
  if (!d.controller) return false;
  try {
    d.controller->definition(key);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

json changes_json(const std::vector<kyv_core::stack::controller::DeployChange>& changes) {
  json out = json::array();
  for (const auto& c : changes) out.push_back(json::parse(c.to_json().dump()));
  return out;
}

}  // namespace

StackOwner stack_owner(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack,
                       const std::optional<std::string>& project, const std::optional<std::string>& environment) {
  const AppsPort& apps = *d.apps;
  if (auto owner = apps.compose_owner(org, stack)) {
    if ((project && *project != owner->first) || (environment && *environment != owner->second)) {
      throw Error::invalid(fmt::format(
          "stack {} belongs to {}/{}; a stack stays where it is (remove it and deploy it again to move it)", stack,
          owner->first, owner->second));
    }
    return StackOwner{owner->first, owner->second, false};
  }
  if (!project) {
    if (environment) throw Error::invalid("environment needs project: pass both, or neither");
    return apps.default_owner(org, stack);
  }
  std::optional<ProjectInfo> found;
  try {
    found = apps.project_get(org, *project);
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
  if (found) {
    const auto& envs = found->environments;
    if (!environment) {
      if (std::find(envs.begin(), envs.end(), "production") != envs.end()) {
        return StackOwner{*project, "production", false};
      }
      if (envs.empty()) throw Error::invalid(fmt::format("project {} has no environment; pass one", text::quote(*project)));
      return StackOwner{*project, envs.front(), false};
    }
    if (std::find(envs.begin(), envs.end(), *environment) == envs.end()) {
      throw Error::not_found(fmt::format("environment {} in project {} (it has {})", text::quote(*environment),
                                         text::quote(*project), joined(envs, ", ")));
    }
    return StackOwner{*project, *environment, false};
  }
  std::string env = environment.value_or("production");
  kyv_apps::app::validate_part("project", *project);
  kyv_apps::app::validate_part("environment", env);
  std::string derived = kyv_apps::app::stack_name(*project, env);
  if (derived != stack && has_definition(d, kyv_core::stack::qualified(org, derived))) {
    throw Error::invalid(
        fmt::format("project {}: its environment {} would run as stack {}, which exists; pick another project name",
                    text::quote(*project), text::quote(env), derived));
  }
  return StackOwner{*project, env, true};
}

json deploy(const Daemon& d, DeployArgs a, const Caller& caller) {
  // A time limit that does not read is refused before anything changes.
  kyv_core::clock::Duration limit = std::chrono::seconds(600);
  if (a.timeout) {
    auto parsed = kyv_core::flex::parse_duration(*a.timeout);
    if (!parsed) throw Error::invalid(parsed.error());
    limit = parsed->to_nanos();
  }
  // 1-3. The name, the tunnel stack, the org.
  kyv_core::stack::validate_stack_name(a.name);
  if (a.name == "kyv-tunnel") {
    throw Error::invalid(fmt::format("stack name {} is kyv's (an org's cloudflared)", text::quote(a.name)));
  }
  const kyv_core::org::OrgId org = kyv_core::org::OrgId::parse(a.org.value_or("default"));
  const std::string key = kyv_core::stack::qualified(org, a.name);
  const bool remote = is_remote(caller);
  const bool reuse = a.reuse_secrets.value_or(true);

  // 4-5. The current definition, if any.
  std::optional<StackDef> current;
  if (d.controller) {
    try {
      current = d.controller->definition(key);
    } catch (const Error&) {
    }
  }
  if (!current && a.name == "new") {
    throw Error::invalid("stack name new is kept for the web UI's new-stack page; pick another");
  }

  // 6. The base directory.
  std::filesystem::path base;
  if (!a.base_dir) {
    base = d.files_dir(a.name);
  } else {
    if (a.base_dir->empty() || a.base_dir->front() != '/') throw Error::invalid("base_dir must be absolute");
    base = *a.base_dir;
    if (remote && !a.base_dir_trusted) base = policy::check_base_dir(d.policy, base);
  }

  // 7. The stack's environment; a real deploy holds the settings lock from
  // here until its record is started, so a concurrent environment change
  // lands wholly before or after it.
  const auto& meta = settings::meta(d);
  std::unique_lock<std::recursive_mutex> settings_guard;
  if (!a.dry_run) settings_guard = std::unique_lock<std::recursive_mutex>(*d.settings_lock(org, a.name));
  const settings::EnvFile env = settings::EnvFile::parse(meta.env(org, a.name));

  // 8. The document.
  kyv_core::spec::ComposeFile file;
  std::optional<std::string> source;
  if (!a.file) {
    if (!a.compose) throw Error::invalid("pass exactly one of compose or file");
    auto loaded = settings::load_compose(*a.compose, base, a.name, a.vars, env);
    file = std::move(loaded.file);
    if (!loaded.uses_vars) source = *a.compose;
  } else {
    if (remote) throw Error::invalid("remote callers send `compose` as YAML text");
    if (a.compose) throw Error::invalid("pass exactly one of compose or file");
    file = std::move(*a.file);
  }

  // 9-10. Managed domains, the remote-caller policy.
  auto domains = meta.domains(org, a.name);
  kyv_core::stack::source::merge_domains(file, domains);
  if (remote) policy::check_file(d.policy, file, base);

  // 11-13. The owner.
  StackOwner owner = stack_owner(d, org, a.name, a.project, a.environment);
  std::vector<std::string> names;
  for (const auto& [service, _] : file.services) names.push_back(service);
  d.apps->compose_check(org, owner.project, owner.environment, a.name, names);
  json owner_obj = {{"environment", owner.environment}, {"project", owner.project}};

  // 14. Secret values.
  std::map<std::string, std::string> values;
  for (const auto& k : kyv_core::stack::secrets::used_keys(file)) {
    auto decl = file.secrets.find(k);
    if (decl == file.secrets.end() || (!decl->second.file && !decl->second.environment)) continue;
    std::optional<std::string> value;
    if (auto g = a.secrets.find(k); g != a.secrets.end()) {
      value = g->second;
    } else if (decl->second.environment) {
      const std::string& var = *decl->second.environment;
      if (auto v = a.vars.find(var); v != a.vars.end()) {
        value = v->second;
      } else {
        value = settings::env_value(d, org, env, var);
      }
    }
    if (value) values.emplace(k, std::move(*value));
  }

  // 15-19. The definition, checked.
  StackDef def;
  def.name = a.name;
  def.org = org;
  def.file = std::move(file);
  def.base_dir = base;
  def.source = std::move(source);
  def.deployed_at = kyv_core::stack::now_secs();
  def.deployed_by = caller_name(caller);
  def.domains = domains;
  const auto& c = controller(d);
  c.validate(def);
  if (d.ingress) d.ingress->check(def);
  std::vector<std::string> warnings =
      stack_deploy::stack_images::check(def, current ? &*current : nullptr, d.image_probe);
  if (auto w = kyv_core::stack::secrets::env_exposure_warning(def.file)) warnings.push_back(*w);

  // 20. Secrets bound.
  kyv_core::stack::secrets::Bound bound;
  if (!kyv_core::stack::secrets::used_keys(def.file).empty()) {
    if (!d.secrets) throw Error::invalid("this daemon has no secret store");
    bound = kyv_core::stack::secrets::bind_reporting(*d.secrets, org, a.name, def.file, values, a.dry_run, reuse);
    for (auto& [k, binding] : bound.bindings) {
      // A text exported from the stack names its own secrets as external
      // ones; what the stack owned stays owned, so removing the stack still
      // takes the value with it.
      if (!binding.owned && current) {
        auto was = current->secrets.find(k);
        if (was != current->secrets.end() && was->second.owned && was->second.name == binding.name &&
            binding.name == kyv_core::stack::secrets::owned_name(a.name, k)) {
          binding.owned = true;
        }
      }
      // A reader's check must not tell whether a value equals the stored
      // one: a given value always counts as a new version.
      if (a.blind_secrets && a.dry_run && binding.owned && values.contains(k)) {
        const auto& decl = def.file.secrets.at(k);
        if (!decl.external && !decl.driver && !decl.age) {
          auto held = d.secrets->find(org.str(), binding.name);
          binding.version = held ? held->version + 1 : 1;
        }
      }
    }
    def.secrets = bound.bindings;
  }
  std::vector<std::string> reused;
  for (const auto& r : bound.reused) reused.push_back(r.key);

  // 21. A dry run answers what would change.
  if (a.dry_run) {
    json out = {{"changes", changes_json(c.plan(def))},
                {"dry_run", true},
                {"owner", owner_obj},
                {"warnings", warnings}};
    if (!reused.empty()) out["reused_secrets"] = reused;
    return out;
  }

  // 22. The record is made before anything is attached, so a text that
  // cannot be recorded leaves no attachment behind.
  settings::Pending pending(d, def, env, a.how, caller);
  pending.reused_secrets(reused);
  d.apps->compose_attach(org, owner.project, owner.environment, a.name, owner.created);
  std::vector<kyv_core::stack::controller::DeployChange> changes;
  try {
    changes = c.deploy(def);
  } catch (const Error&) {
    if (!current) {
      try {
        d.apps->compose_detach(org, a.name);
        if (owner.created) d.apps->project_delete(org, owner.project);
      } catch (const Error&) {
      }
    }
    throw;
  }
  std::vector<std::string> changed;
  for (const auto& ch : changes) {
    if (ch.change != "unchanged") changed.push_back(fmt::format("{} {}", ch.service, ch.change));
  }
  c.note("info", key, fmt::format("deployed by {}: {}", def.deployed_by, changed.empty() ? "no changes" : joined(changed, ", ")));
  for (const auto& r : bound.reused) c.note("warn", key, reused_note(r));
  json summary = std::move(pending).start(d, org, a.name, changes);
  if (settings_guard.owns_lock()) settings_guard.unlock();

  json out = {{"changes", changes_json(changes)}, {"deployment", summary}, {"owner", owner_obj}, {"warnings", warnings}};
  if (!reused.empty()) out["reused_secrets"] = reused;
  if (a.wait) {
    ControllerSource src(c);
    wait_settled(src, key, limit);
    out["status"] = c.status(key).to_json();
    // The rollout is over: its record says so before the answer is out, so
    // a change made at once never finds it still deploying.
    if (summary.is_object() && summary.contains("id") && summary["id"].is_number_unsigned()) {
      const auto id = summary["id"].get<std::uint64_t>();
      kyv_core::stack::controller::RolloutView view(c);
      if (meta.settle(view, org, a.name, id)) {
        try {
          out["deployment"] = json::parse(
              meta.deployment(org, a.name, id).summary().dump(-1, ' ', false, json::error_handler_t::replace));
        } catch (const Error&) {
          // the answer keeps the summary as started
        }
      }
    }
  }
  return out;
}

}  // namespace kyv_daemon::daemon::stack_deploy
