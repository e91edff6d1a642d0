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

Ann Ann::make() {
  return Ann{{{"openWorldHint", false}, {"readOnlyHint", true}},
             {{"destructiveHint", true}, {"openWorldHint", false}},
             {{"destructiveHint", false}, {"openWorldHint", false}}};
}

const rec::Table<Named>& Named::table() {
  static const rec::Table<Named> t("Named", {rec::field("name", &Named::name).require(), rec::field("org", &Named::org)});
  return t;
}

const rec::Table<DeployArgs>& DeployArgs::table() {
  static const rec::Table<DeployArgs> t(
      "DeployArgs", {rec::field("name", &DeployArgs::name).require(), rec::field("deployment", &DeployArgs::deployment),
                     rec::field("wait", &DeployArgs::wait), rec::field("timeout", &DeployArgs::timeout),
                     rec::field("org", &DeployArgs::org)});
  return t;
}

const rec::Table<EnvArgs>& EnvArgs::table() {
  static const rec::Table<EnvArgs> t("EnvArgs", {rec::field("project", &EnvArgs::project).require(),
                                                 rec::field("name", &EnvArgs::name), rec::field("org", &EnvArgs::org)});
  return t;
}

namespace {

struct ListArgs {
  std::optional<std::string> project;
  std::optional<std::string> environment;
  std::optional<std::string> org;
  static const rec::Table<ListArgs>& table() {
    static const rec::Table<ListArgs> t("ListArgs", {rec::field("project", &ListArgs::project),
                                                     rec::field("environment", &ListArgs::environment),
                                                     rec::field("org", &ListArgs::org)});
    return t;
  }
};

struct DeploymentsArgs {
  std::string name;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> org;
  static const rec::Table<DeploymentsArgs>& table() {
    static const rec::Table<DeploymentsArgs> t(
        "DeploymentsArgs", {rec::field("name", &DeploymentsArgs::name).require(),
                            rec::field("limit", &DeploymentsArgs::limit), rec::field("org", &DeploymentsArgs::org)});
    return t;
  }
};

struct LogArgs {
  std::string name;
  std::uint64_t deployment = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> org;
  static const rec::Table<LogArgs>& table() {
    static const rec::Table<LogArgs> t("LogArgs", {rec::field("name", &LogArgs::name).require(),
                                                   rec::field("deployment", &LogArgs::deployment).require(),
                                                   rec::field("offset", &LogArgs::offset),
                                                   rec::field("org", &LogArgs::org)});
    return t;
  }
};

struct EnvSetArgs {
  std::string name;
  std::string env;
  bool deploy = false;
  std::optional<std::string> org;
  static const rec::Table<EnvSetArgs>& table() {
    static const rec::Table<EnvSetArgs> t("EnvSetArgs", {rec::field("name", &EnvSetArgs::name).require(),
                                                         rec::field("env", &EnvSetArgs::env).require().keep_empty(),
                                                         rec::field("deploy", &EnvSetArgs::deploy),
                                                         rec::field("org", &EnvSetArgs::org)});
    return t;
  }
};

struct WebhookArgs {
  std::string name;
  bool rotate = false;
  std::optional<std::string> org;
  static const rec::Table<WebhookArgs>& table() {
    static const rec::Table<WebhookArgs> t("WebhookArgs", {rec::field("name", &WebhookArgs::name).require(),
                                                           rec::field("rotate", &WebhookArgs::rotate),
                                                           rec::field("org", &WebhookArgs::org)});
    return t;
  }
};

// The properties of an app definition, as callers read them.
const char* const kAppProps = R"json({
  "source": {"type": "object", "description": "Exactly one of {\"image\": IMAGE} or {\"git\": {\"url\", \"ref\" (branch, tag or SHA; default main), \"subdir\", \"auth\": {\"token_secret\": NAME, \"username\"} | {\"ssh_key_secret\": NAME}, \"submodules\": false}}. IMAGE always carries its registry's prefix: Docker Hub is docker:NAME[:TAG] or docker:OWNER/NAME[:TAG] (docker:nginx:1.27, docker:traefik/whoami; never docker:traefik:whoami, which is the tag whoami of the image traefik), then ghcr:OWNER/NAME[:TAG], quay:OWNER/NAME[:TAG], oci:HOST/PATH[:TAG], registry:APP[:TAG] for the org's own builds; a name with no prefix is an image already on the host. A registry image is looked up when saved: one the registry does not have is refused, one that cannot be checked (offline, private) is saved with a warning."},
  "build": {"type": "object", "description": "Git sources only: {\"builder\": {\"type\": \"railpack\" | \"nixpacks\" | \"dockerfile\" (path, target) | \"buildpacks\" (builder)}, \"args\": {K: V}, \"untrusted\": true (build in a VM)}."},
  "env": {"description": ".env text, or a map {KEY: \"value\" | {\"secret\": NAME}}. A secret is an org secret, delivered as the variable."},
  "domains": {"type": "array", "items": {"type": "object"}, "description": "[{host, path?, port?, https?, redirect?}] for the ingress; port defaults to the app's port."},
  "volumes": {"type": "array", "items": {"type": "string"}, "description": "Named volumes, NAME:/path[:ro]. No host paths."},
  "ports": {"type": "array", "items": {"type": "string"}, "description": "Published host ports, compose syntax (127.0.0.1:8080:80), load-balanced over healthy replicas."},
  "replicas": {"type": "integer", "minimum": 0, "maximum": 100},
  "port": {"type": "integer", "minimum": 1, "maximum": 65535, "description": "The port the app listens on."},
  "healthcheck": {"type": "object", "description": "A compose healthcheck: {test, interval, timeout, retries, start_period}."},
  "command": {"description": "argv (a list) or a command line."},
  "previews": {"type": "object", "description": "Preview deployments per pull request (git sources): {enabled, branches (base branches; default the app's ref), max (default 3), env (.env text or {KEY: value | {secret: NAME}}), inherit_env (default false), domain (auto | *.suffix), port, replicas (default 1), resources, ttl (e.g. 7d), forks (default false; fork PRs build in a VM and get only fork_secrets), fork_secrets [NAME], status {token_secret, kind: github | gitea, api_url}}. See preview_list."},
  "files": {"type": "array", "items": {"type": "object"}, "description": "[{path, secret, mode?}]: an org secret's value as a file at an absolute path (config files, certificates)."},
  "user": {"type": "string", "description": "The user the app runs as; numeric (uid[:gid]) on an OCI image."},
  "working_dir": {"type": "string"},
  "secret_on_change": {"type": "string", "enum": ["roll", "restart", "none"], "description": "What a new version of a secret the app uses (env or files) does to its replicas: roll (default; a rolling update), restart (each replica's app restarted in place with the new value, one at a time, waiting until healthy) or none (files updated, replicas reported stale until they next start)."}
})json";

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

// The app specification of app_create's arguments, read as the record
// reader reads every record.
kyv_apps::app::AppSpec read_spec(const json& value) {
  try {
    return kyv_apps::app::AppSpec::from_value(value);
  } catch (const Error& e) {
    if (const auto* j = e.get<kyv_core::error::Json>()) throw Error::invalid("bad arguments: " + j->error.description);
    throw Error::invalid("bad arguments: " + e.message());
  }
}

bool flag(const json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

json without(const json& args, std::initializer_list<const char*> keys) {
  json out = args.is_object() ? args : json::object();
  for (const char* k : keys) out.erase(k);
  return out;
}

Deployment queue(const Apps& apps, const OrgId& org, const std::string& name, const Caller& caller) {
  return apps.enqueue(org, name, trigger_of(caller), caller_name(caller), std::nullopt, std::nullopt);
}

void add(mcp::Registry& r, mcp::Tool t) { r.register_tool(std::move(t)); }

json str() { return {{"type", "string"}}; }

}  // namespace

Trigger trigger_of(const Caller& caller) { return caller.get<Caller::Local>() ? Trigger::Manual : Trigger::Api; }

Apps::CallerCheck caller_check(const RemotePolicy& policy, const Caller& caller) {
  if (!is_remote(caller)) return nullptr;
  return [policy](const kyv_core::spec::SandboxSpec& spec) {
    kyv_core::spec::SandboxSpec copy = spec;
    policy::check_spec(policy, copy, "/");
  };
}

json app_props() {
  static const json base = [] {
    auto v = json::parse(kAppProps, nullptr, false);
    if (v.is_discarded()) {
      fmt::print(stderr, "APP_PROPS is JSON\n");
      std::abort();
    }
    return v;
  }();
  json out = base;
  out["resources"] = kyv_apps::app::resources_schema();
  return out;
}

json wait_props() {
  return {{"name", str()},
          {"wait", {{"type", "boolean"}, {"description", "Wait until the deployment finishes (default false)."}}},
          {"timeout", {{"type", "string"}, {"description", "How long wait may take, e.g. 10m (default 15m)."}}}};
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

json finish(const Apps& apps, const OrgId& org, const DeployArgs& args, std::uint64_t id) {
  Deployment d;
  if (args.wait) {
    std::chrono::nanoseconds limit = std::chrono::seconds(900);
    if (args.timeout) {
      auto parsed = kyv_core::flex::parse_duration(*args.timeout);
      if (!parsed) throw Error::invalid(parsed.error());
      // Saturates: a limit past what the clock holds waits to its end.
      limit = parsed->to_nanos();
    }
    d = apps.wait(org, args.name, id, limit);
  } else {
    d = apps.deployment(org, args.name, id);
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

void lifecycle_tools(mcp::Registry& r, const Ctx& ctx, const Ann& ann) {
  const Apps apps = ctx.apps;
  const bool ingress = ctx.ingress_enabled;
  const RemotePolicy policy = ctx.policy;

  add(r, mcp::Tool::make(
             "app_create",
             "Create an application in a project's environment: an image or a git source (built by a builder), plus "
             "its env, domains, volumes, ports, replicas, port, health check, resources and command. Returns the app "
             "and its webhook secret (POST <webhook> with it to deploy). Nothing runs until app_deploy (or "
             "deploy=true).",
             [] {
               json p = app_props();
               p["name"] = {{"type", "string"}, {"description", "[a-z0-9-], unique in the org; the service name in its stack."}};
               p["project"] = str();
               p["environment"] = {{"type", "string"}, {"description", "Default production."}};
               p["deploy"] = {{"type", "boolean"}, {"description", "Queue a deploy right away."}};
               return obj(p, {"name", "project", "source"});
             }(),
             [apps, ingress, policy](json args, const Caller& caller) {
               const OrgId org = arg_org(args);
               const bool deploy = flag(args, "deploy");
               auto spec = read_spec(without(args, {"org", "deploy"}));
               // A refused image stops the call before anything is saved.
               auto image_warning = apps.check_image(std::nullopt, spec);
               auto [app, secret] = apps.create(org, std::move(spec), caller_check(policy, caller));
               json view = app_json(org, app);
               auto ingress_warning = note_ingress(view, ingress);
               json out = {{"app", view}, {"webhook_secret", secret}};
               warn(out, image_warning, ingress_warning);
               if (deploy) out["deployment"] = queue(apps, org, app.spec.name, caller).summary();
               return out;
             })
             .with_title("Create an app")
             .with_annotations(ann.write));

  add(r, mcp::Tool::make(
             "app_get",
             "An app's settings, stack, service name, current deployment and webhook path, and what its service is "
             "doing now: status {state (converged, updating, failing, ...), replicas, healthy, message (why it is "
             "failing, e.g. image ... not found)}. Secrets in its env show as {secret: NAME}, never values.",
             obj({{"name", str()}}, {"name"}),
             [apps, ingress](json args, const Caller&) {
               const OrgId org = arg_org(args);
               auto a = apps::read<Named>(args);
               auto app = apps.get(org, a.name);
               json view = app_json(org, app);
               (void)note_ingress(view, ingress);
               if (auto s = service_status(apps, org, app)) view["status"] = *s;
               return view;
             })
             .with_title("Get an app")
             .with_annotations(ann.read_only));

  add(r, mcp::Tool::make("app_list", "An org's apps, optionally only one project's (and environment's).",
                         obj({{"project", str()}, {"environment", str()}}, {}),
                         [apps, ingress](json args, const Caller&) {
                           const OrgId org = arg_org(args);
                           auto a = apps::read<ListArgs>(args);
                           json list = json::array();
                           for (const auto& app : apps.list(org)) {
                             if (a.project && app.spec.project != *a.project) continue;
                             if (a.environment && app.spec.environment != *a.environment) continue;
                             json view = app_json(org, app);
                             (void)note_ingress(view, ingress);
                             list.push_back(std::move(view));
                           }
                           return json{{"apps", list}};
                         })
             .with_title("List apps")
             .with_annotations(ann.read_only));

  add(r, mcp::Tool::make(
             "app_update",
             "Change an app's settings: the fields given replace the current ones (a JSON merge patch: null clears a "
             "setting; objects merge). Name, project and environment are fixed. Takes effect at the next deploy "
             "(deploy=true queues one).",
             [] {
               json p = app_props();
               p["name"] = str();
               p["deploy"] = {{"type", "boolean"}, {"description", "Queue a deploy after the change."}};
               return obj(p, {"name"});
             }(),
             [apps, ingress, policy](json args, const Caller& caller) {
               const OrgId org = arg_org(args);
               const bool deploy = flag(args, "deploy");
               if (!args.is_object() || !args.contains("name") || !args["name"].is_string()) {
                 throw Error::invalid("name is required");
               }
               const std::string name = args["name"].get<std::string>();
               json patch = without(args, {"org", "deploy", "name"});
               std::optional<std::string> image_warning;
               if (patch.contains("source")) image_warning = check_patched_image(apps, org, name, patch);
               auto app = apps.update(org, name, patch, caller_check(policy, caller));
               json view = app_json(org, app);
               auto ingress_warning = note_ingress(view, ingress);
               json out = {{"app", view}};
               warn(out, image_warning, ingress_warning);
               if (deploy) out["deployment"] = queue(apps, org, name, caller).summary();
               return out;
             })
             .with_title("Update an app")
             .with_annotations(ann.write));

  add(r, mcp::Tool::make("app_delete",
                         "Delete an app: its service leaves the stack (the stack is removed with its last app), its "
                         "deployments, checkout, webhook secret and deploy key go. Named volumes are kept.",
                         obj({{"name", str()}}, {"name"}),
                         [apps](json args, const Caller&) {
                           const OrgId org = arg_org(args);
                           auto a = apps::read<Named>(args);
                           apps.delete_app(org, a.name);
                           return json{{"ok", true}};
                         })
             .with_title("Delete an app")
             .with_annotations(ann.destructive));

  add(r, mcp::Tool::make(
             "app_deploy",
             "Deploy an app's current settings: pull (an image source, pinned to its digest) or fetch and build (a git "
             "source), then roll its service in its environment's stack; other apps there are untouched. One deploy "
             "runs at a time per app; a new one waits behind it and replaces any other waiting one. Returns the "
             "deployment record; follow it with app_deployment_log or the events feed.",
             obj(wait_props(), {"name"}),
             [apps](json args, const Caller& caller) {
               const OrgId org = arg_org(args);
               auto a = apps::read<DeployArgs>(args);
               auto d = queue(apps, org, a.name, caller);
               return finish(apps, org, a, d.id);
             })
             .with_title("Deploy an app")
             .with_annotations(ann.write));

  add(r, mcp::Tool::make(
             "app_rollback",
             "Redeploy a previous successful deployment's image (by digest when known) and settings, without "
             "building. The app's saved settings are not changed, so the next deploy applies them again.",
             [] {
               json p = wait_props();
               p["deployment"] = {{"type", "integer"},
                                  {"minimum", 1},
                                  {"description",
                                   "The deployment to go back to (default: the last successful one before the "
                                   "current)."}};
               return obj(p, {"name"});
             }(),
             [apps](json args, const Caller& caller) {
               const OrgId org = arg_org(args);
               auto a = apps::read<DeployArgs>(args);
               auto d = apps.rollback(org, a.name, a.deployment, trigger_of(caller), caller_name(caller));
               return finish(apps, org, a, d.id);
             })
             .with_title("Roll back an app")
             .with_annotations(ann.write));
}

void deployment_tools(mcp::Registry& r, const Ctx& ctx, const Ann& ann) {
  const Apps apps = ctx.apps;
  add(r, mcp::Tool::make(
             "app_deployments",
             "An app's deployments, newest first: trigger, status (queued, building, deploying, done, failed, "
             "superseded), commit, image and digest, timestamps.",
             obj({{"name", str()}, {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}}, {"name"}),
             [apps](json args, const Caller&) {
               const OrgId org = arg_org(args);
               auto a = apps::read<DeploymentsArgs>(args);
               auto app = apps.get(org, a.name);
               const std::uint64_t limit = a.limit.value_or(20);
               json list = json::array();
               for (const auto& d : apps.deployments(org, a.name)) {
                 if (list.size() >= limit) break;
                 list.push_back(d.summary());
               }
               return json{{"current", app.current ? json(*app.current) : json(nullptr)}, {"deployments", list}};
             })
             .with_title("List an app's deployments")
             .with_annotations(ann.read_only));

  add(r, mcp::Tool::make(
             "app_deployment_log",
             "A deployment's log (git, build and rollout lines) from byte `offset`. Returns the text, the offset to "
             "ask from next, whether the deployment has finished, and its record (status, image, commit, timings; "
             "read before the text, so a finished record means the text is complete): poll until done. The same "
             "lines stream on the events feed as level `log`.",
             obj({{"name", str()},
                  {"deployment", {{"type", "integer"}, {"minimum", 1}}},
                  {"offset", {{"type", "integer"}, {"minimum", 0}}}},
                 {"name", "deployment"}),
             [apps](json args, const Caller&) {
               const OrgId org = arg_org(args);
               auto a = apps::read<LogArgs>(args);
               auto read = apps.log_and_record(org, a.name, a.deployment, a.offset);
               // Finished only once the record is final and the text
               // reaches the log's end: a long log comes in windows.
               const bool finished = kyv_apps::apps::is_final(read.record.status) && read.end >= read.length;
               return json{{"log", read.text},
                           {"offset", read.end},
                           {"finished", finished},
                           {"status", kyv_apps::apps::word_list(kyv_apps::apps::Status{}).word(read.record.status)},
                           {"deployment", read.record.summary()}};
             })
             .with_title("A deployment's log")
             .with_annotations(ann.read_only));
}

void env_tools(mcp::Registry& r, const Ctx& ctx, const Ann& ann) {
  const Apps apps = ctx.apps;
  const RemotePolicy policy = ctx.policy;
  add(r, mcp::Tool::make("app_env_get",
                         "An app's environment as .env text (KEY=value lines, comments kept). Secret references read "
                         "KEY=${{secret.NAME}}; their values are never shown.",
                         obj({{"name", str()}}, {"name"}),
                         [apps](json args, const Caller&) {
                           const OrgId org = arg_org(args);
                           auto a = apps::read<Named>(args);
                           return json{{"env", apps.get(org, a.name).spec.env.render()}};
                         })
             .with_title("Get an app's environment")
             .with_annotations(ann.read_only));

  add(r, mcp::Tool::make(
             "app_env_set",
             "Replace an app's environment with .env text: KEY=value lines (quotes and # comments as in docker "
             "compose; comments are kept), KEY=${{secret.NAME}} for an org secret. Takes effect at the next deploy "
             "(deploy=true queues one).",
             obj({{"name", str()},
                  {"env", {{"type", "string"}, {"description", "The .env text."}}},
                  {"deploy", {{"type", "boolean"}}}},
                 {"name", "env"}),
             [apps, policy](json args, const Caller& caller) {
               const OrgId org = arg_org(args);
               auto a = apps::read<EnvSetArgs>(args);
               auto app = apps.env_set(org, a.name, a.env, caller_check(policy, caller));
               json out = {{"env", app.spec.env.render()}};
               // The environment stays saved when the queueing fails.
               if (a.deploy) out["deployment"] = queue(apps, org, a.name, caller).summary();
               return out;
             })
             .with_title("Set an app's environment")
             .with_annotations(ann.write));

  add(r, mcp::Tool::make("app_webhook",
                         "The app's webhook path and secret, to configure in GitHub (application/json, the secret), "
                         "Gitea/Forgejo (the secret), GitLab (secret token) or any caller (?token=<secret>). "
                         "rotate=true makes a new secret first.",
                         obj({{"name", str()}, {"rotate", {{"type", "boolean"}}}}, {"name"}),
                         [apps](json args, const Caller&) {
                           const OrgId org = arg_org(args);
                           auto a = apps::read<WebhookArgs>(args);
                           auto secret = apps.webhook_secret(org, a.name, a.rotate);
                           return json{{"path", fmt::format("/api/v1/webhooks/{}/{}", org.str(), a.name)},
                                       {"secret", secret}};
                         })
             .with_title("An app's webhook")
             .with_annotations(ann.write));

  add(r, mcp::Tool::make("app_deploy_key",
                         "Generate an ed25519 deploy key for a git app with an SSH URL: the private key is stored as "
                         "the org secret app.<name>.deploy-key and becomes the app's credential; the public key is "
                         "returned to add to the repository's deploy keys (read-only).",
                         obj({{"name", str()}}, {"name"}),
                         [apps](json args, const Caller&) {
                           const OrgId org = arg_org(args);
                           auto a = apps::read<Named>(args);
                           return json{{"public_key", apps.deploy_key(org, a.name)}};
                         })
             .with_title("Make a deploy key")
             .with_annotations(ann.write));
}

}  // namespace

void register_tools(mcp::Registry& r, const Ctx& ctx) {
  const Ann ann = Ann::make();
  project_tools(r, ctx, ann);
  lifecycle_tools(r, ctx, ann);
  deployment_tools(r, ctx, ann);
  env_tools(r, ctx, ann);
  manifest::register_tools(r, ctx);
}

}  // namespace kyv_daemon::daemon::apps
