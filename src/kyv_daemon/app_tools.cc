#include "kyv_daemon/app_tools.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/database.h"
#include "kyv_apps/app/env.h"
#include "kyv_apps/apps/image.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/app_manifest_tools.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/remote_policy.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::apps {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using kyv_apps::apps::Deployment;
using kyv_apps::apps::Trigger;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

const char* const kNoIngress =
    "This server has no ingress, so domains aren't served. A platform admin starts kyv serve with --ingress-https "
    "(or a Cloudflare Tunnel for the org).";

// The stack of the app's environment, empty when its name is refused.
std::string stack_of(const kyv_apps::app::AppSpec& spec) {
  try {
    return kyv_apps::app::stack_name(spec.project, spec.environment);
  } catch (const Error&) {
    return {};
  }
}

// How a managed database is reached, without any secret's value.
json connection(const OrgId& org, const kyv_apps::app::AppSpec& spec, const kyv_apps::app::database::DatabaseSource& db) {
  namespace database = kyv_apps::app::database;
  database::DatabaseSource src = db;
  src.normalize(spec.name);
  json out = json::object();
  out["engine"] = std::string(src.engine.name());
  out["host"] = fmt::format("{}.{}.{}.kyv", spec.name, stack_of(spec), org.str());
  out["port"] = src.engine.port();
  out["database"] = src.database ? json(*src.database) : json(nullptr);
  out["user"] = src.user ? json(*src.user) : json(nullptr);
  out["password_secret"] = database::password_secret(spec.name);
  out["url_secret"] = database::url_secret(spec.name);
  return out;
}

Deployment queue(const Apps& apps, const OrgId& org, const std::string& name, const Caller& caller) {
  return apps.enqueue(org, name, trigger_of(caller), caller_name(caller), std::nullopt, std::nullopt);
}

}  // namespace

Trigger trigger_of(const Caller& caller) { return caller.get<Caller::Local>() ? Trigger::Manual : Trigger::Api; }

Apps::CallerCheck caller_check(const RemotePolicy& policy, const Caller& caller) {
  if (!is_remote(caller)) return nullptr;
  return [policy](const kyv_core::spec::SandboxSpec& spec) {
    kyv_core::spec::SandboxSpec copy = spec;
    policy::check_spec(policy, copy, "/");
  };
}

json app_json(const OrgId& org, const kyv_apps::app::App& app) {
  json view = app.spec.to_value();
  const std::string stack = stack_of(app.spec);
  std::map<std::string, json> vars;
  for (const auto& v : app.spec.env.vars()) {
    vars[std::string(v.name)] = v.secret ? json{{"secret", std::string(v.value)}} : json(std::string(v.value));
  }
  view["env_vars"] = json(vars);
  view["stack"] = stack;
  view["service_name"] = fmt::format("{}.{}", app.spec.name, stack);
  view["current_deployment"] = app.current ? json(*app.current) : json(nullptr);
  view["created_at"] = app.created_at;
  view["updated_at"] = app.updated_at;
  view["webhook"] = fmt::format("/api/v1/webhooks/{}/{}", org.str(), app.spec.name);
  view["domains_served"] = kyv_apps::app::compose_takes_domains();
  if (const auto* db = app.spec.source.database()) view["connection"] = connection(org, app.spec, *db);
  return view;
}

std::optional<std::string> note_ingress(json& view, bool ingress_enabled) {
  if (!view.is_object()) return std::nullopt;
  auto it = view.find("domains");
  const bool domains = it != view.end() && it->is_array() && !it->empty();
  view["ingress_enabled"] = ingress_enabled;
  if (domains && !ingress_enabled) return std::string(kNoIngress);
  return std::nullopt;
}

std::optional<json> service_status(const Apps& apps, const OrgId& org, const kyv_apps::app::App& app) {
  const std::string stack = stack_of(app.spec);
  if (stack.empty()) return std::nullopt;
  kyv_core::stack::controller::StackStatus status;
  try {
    status = apps.inner()->controller.status(kyv_core::stack::qualified(org, stack));
  } catch (const Error&) {
    return std::nullopt;
  }
  for (const auto& s : status.services) {
    if (s.service != app.spec.name) continue;
    json out = {{"state", s.state}, {"replicas", s.replicas}, {"healthy", s.healthy}};
    if (s.message) out["message"] = *s.message;
    return out;
  }
  return std::nullopt;
}

void warn(json& result, const std::optional<std::string>& first, const std::optional<std::string>& second) {
  std::string text;
  for (const auto* w : {&first, &second}) {
    if (!*w) continue;
    if (!text.empty()) text += "\n";
    text += **w;
  }
  if (!text.empty()) result["warning"] = text;
}

json finish(const Apps& apps, const OrgId& org, const std::string& app, bool wait,
            const std::optional<std::string>& timeout, std::uint64_t id) {
  Deployment d;
  if (wait) {
    std::chrono::nanoseconds limit = std::chrono::seconds(900);
    if (timeout) {
      auto parsed = kyv_core::flex::parse_duration(*timeout);
      if (!parsed) throw Error::invalid(parsed.error());
      // Saturates: a limit past what the clock holds waits to its end.
      limit = parsed->to_nanos();
    }
    d = apps.wait(org, app, id, limit);
  } else {
    d = apps.deployment(org, app, id);
  }
  return {{"deployment", d.summary()}};
}

std::optional<std::string> check_patched_image(const Apps& apps, const OrgId& org, const std::string& name,
                                               const json& patch) {
  auto stored = apps.get(org, name);
  json value = stored.spec.to_value();
  kyv_apps::app::merge_patch(value, patch);
  kyv_apps::app::AppSpec next;
  try {
    next = kyv_apps::app::AppSpec::from_value(value);
  } catch (const Error&) {
    return std::nullopt;
  }
  return apps.check_image(stored.spec, next);
}

namespace {


void lifecycle_tools(mcp::Registry& r, const Ctx& ctx) {
  const Apps apps = ctx.apps;
  const bool ingress = ctx.ingress_enabled;
  const RemotePolicy policy = ctx.policy;

  add_tool(r, kAppCreate,
           {"Create an app",
            "Create an application in a project's environment: an image or a git source (built by a builder), plus "
            "its env, domains, volumes, ports, replicas, port, health check, resources and command. Returns the app "
            "and its webhook secret (POST <webhook> with it to deploy). Nothing runs until app_deploy (or "
            "deploy=true).",
            Hints::write()},
           [apps, ingress, policy](AppCreateArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             // A refused image stops the call before anything is saved.
             auto image_warning = apps.check_image(std::nullopt, in.spec);
             auto [app, secret] = apps.create(org, std::move(in.spec), caller_check(policy, caller));
             json view = app_json(org, app);
             auto ingress_warning = note_ingress(view, ingress);
             json out = {{"app", view}, {"webhook_secret", secret}};
             warn(out, image_warning, ingress_warning);
             if (in.deploy) out["deployment"] = queue(apps, org, app.spec.name, caller).summary();
             return out;
           });

  add_tool(r, kAppGet,
           {"Get an app",
            "An app's settings, stack, service name, current deployment and webhook path, and what its service is "
            "doing now: status {state (converged, updating, failing, ...), replicas, healthy, message (why it is "
            "failing, e.g. image ... not found)}. Secrets in its env show as {secret: NAME}, never values.",
            Hints::read()},
           [apps, ingress](AppNamed in, const Caller&) {
             const OrgId org = arg_org(in.org);
             auto app = apps.get(org, in.name);
             json view = app_json(org, app);
             (void)note_ingress(view, ingress);
             if (auto s = service_status(apps, org, app)) view["status"] = *s;
             return view;
           });

  add_tool(r, kAppList, {"List apps", "An org's apps, optionally only one project's (and environment's).", Hints::read()},
           [apps, ingress](AppListArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             json list = json::array();
             for (const auto& app : apps.list(org)) {
               if (in.project && app.spec.project != *in.project) continue;
               if (in.environment && app.spec.environment != *in.environment) continue;
               json view = app_json(org, app);
               (void)note_ingress(view, ingress);
               list.push_back(std::move(view));
             }
             return json{{"apps", list}};
           });

  add_tool(r, kAppUpdate,
           {"Update an app",
            "Change an app's settings: the fields given replace the current ones (a JSON merge patch: null clears a "
            "setting; objects merge). Name, project and environment are fixed. Takes effect at the next deploy "
            "(deploy=true queues one).",
            Hints::write()},
           [apps, ingress, policy](AppUpdateArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             std::optional<std::string> image_warning;
             if (in.patch.contains("source")) image_warning = check_patched_image(apps, org, in.name, in.patch);
             auto app = apps.update(org, in.name, in.patch, caller_check(policy, caller));
             json view = app_json(org, app);
             auto ingress_warning = note_ingress(view, ingress);
             json out = {{"app", view}};
             warn(out, image_warning, ingress_warning);
             if (in.deploy) out["deployment"] = queue(apps, org, in.name, caller).summary();
             return out;
           });

  add_tool(r, kAppDelete,
           {"Delete an app",
            "Delete an app: its service leaves the stack (the stack is removed with its last app), its deployments, "
            "checkout, webhook secret and deploy key go. Named volumes are kept.",
            Hints::destructive()},
           [apps](AppNamed in, const Caller&) {
             apps.delete_app(arg_org(in.org), in.name);
             return json{{"ok", true}};
           });

  add_tool(r, kAppDeploy,
           {"Deploy an app",
            "Deploy an app's current settings: pull (an image source, pinned to its digest) or fetch and build (a git "
            "source), then roll its service in its environment's stack; other apps there are untouched. One deploy "
            "runs at a time per app; a new one waits behind it and replaces any other waiting one. Returns the "
            "deployment record; follow it with app_deployment_log or the events feed.",
            Hints::write()},
           [apps](DeployArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             auto d = queue(apps, org, in.name, caller);
             return finish(apps, org, in.name, in.wait, in.timeout, d.id);
           });

  add_tool(r, kAppRollback,
           {"Roll back an app",
            "Redeploy a previous successful deployment's image (by digest when known) and settings, without "
            "building. The app's saved settings are not changed, so the next deploy applies them again.",
            Hints::write()},
           [apps](RollbackArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             auto d = apps.rollback(org, in.name, in.deployment, trigger_of(caller), caller_name(caller));
             return finish(apps, org, in.name, in.wait, in.timeout, d.id);
           });
}

void deployment_tools(mcp::Registry& r, const Ctx& ctx) {
  const Apps apps = ctx.apps;
  add_tool(r, kAppDeployments,
           {"List an app's deployments",
            "An app's deployments, newest first: trigger, status (queued, building, deploying, done, failed, "
            "superseded), commit, image and digest, timestamps.",
            Hints::read()},
           [apps](DeploymentsArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             auto app = apps.get(org, in.name);
             const std::uint64_t limit = in.limit.value_or(20);
             json list = json::array();
             for (const auto& d : apps.deployments(org, in.name)) {
               if (list.size() >= limit) break;
               list.push_back(d.summary());
             }
             return json{{"current", app.current ? json(*app.current) : json(nullptr)}, {"deployments", list}};
           });

  add_tool(r, kAppDeploymentLog,
           {"A deployment's log",
            "A deployment's log (git, build and rollout lines) from byte `offset`. Returns the text, the offset to "
            "ask from next, whether the deployment has finished, and its record (status, image, commit, timings; "
            "read before the text, so a finished record means the text is complete): poll until done. The same "
            "lines stream on the events feed as level `log`.",
            Hints::read()},
           [apps](DeploymentLogArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             // The app before its deployment: a missing app is named as such.
             (void)apps.get(org, in.name);
             auto read = apps.log_and_record(org, in.name, in.deployment, in.offset);
             // Finished only once the record is final and the text
             // reaches the log's end: a long log comes in windows.
             const bool finished = kyv_apps::apps::is_final(read.record.status) && read.end >= read.length;
             return json{{"log", read.text},
                         {"offset", read.end},
                         {"finished", finished},
                         {"status", kyv_apps::apps::word_list(kyv_apps::apps::Status{}).word(read.record.status)},
                         {"deployment", read.record.summary()}};
           });
}

void env_tools(mcp::Registry& r, const Ctx& ctx) {
  const Apps apps = ctx.apps;
  const RemotePolicy policy = ctx.policy;
  add_tool(r, kAppEnvGet,
           {"Get an app's environment",
            "An app's environment as .env text (KEY=value lines, comments kept). Secret references read "
            "KEY=${{secret.NAME}}; their values are never shown.",
            Hints::read()},
           [apps](AppNamed in, const Caller&) {
             return json{{"env", apps.get(arg_org(in.org), in.name).spec.env.render()}};
           });

  add_tool(r, kAppEnvSet,
           {"Set an app's environment",
            "Replace an app's environment with .env text: KEY=value lines (quotes and # comments as in docker "
            "compose; comments are kept), KEY=${{secret.NAME}} for an org secret. Takes effect at the next deploy "
            "(deploy=true queues one).",
            Hints::write()},
           [apps, policy](EnvSetArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             auto app = apps.env_set(org, in.name, in.env, caller_check(policy, caller));
             json out = {{"env", app.spec.env.render()}};
             // The environment stays saved when the queueing fails.
             if (in.deploy) out["deployment"] = queue(apps, org, in.name, caller).summary();
             return out;
           });

  add_tool(r, kAppWebhook,
           {"An app's webhook",
            "The app's webhook path and secret, to configure in GitHub (application/json, the secret), "
            "Gitea/Forgejo (the secret), GitLab (secret token) or any caller (?token=<secret>). rotate=true makes a "
            "new secret first.",
            Hints::write()},
           [apps](WebhookArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             auto secret = apps.webhook_secret(org, in.name, in.rotate);
             return json{{"path", fmt::format("/api/v1/webhooks/{}/{}", org.str(), in.name)}, {"secret", secret}};
           });

  add_tool(r, kAppDeployKey,
           {"Make a deploy key",
            "Generate an ed25519 deploy key for a git app with an SSH URL: the private key is stored as the org "
            "secret app.<name>.deploy-key and becomes the app's credential; the public key is returned to add to the "
            "repository's deploy keys (read-only).",
            Hints::write()},
           [apps](AppNamed in, const Caller&) {
             return json{{"public_key", apps.deploy_key(arg_org(in.org), in.name)}};
           });
}

}  // namespace

void register_tools(mcp::Registry& r, const Ctx& ctx) {
  project_tools(r, ctx);
  lifecycle_tools(r, ctx);
  deployment_tools(r, ctx);
  env_tools(r, ctx);
  manifest::register_tools(r, ctx);
}

}  // namespace kyv_daemon::daemon::apps
