#include "kyv_daemon/app_args.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "kyv_daemon/record_args.h"

namespace kyv_daemon::daemon::apps {

namespace {

namespace rec = kyv_core::record;
namespace ra = record_args;
using kyv_apps::app::AppSpec;
using rec::field;
using Json = rec::Json;

// How the app tools describe a field of the app record they take. A
// field whose type's own schema says more than callers are promised (the
// source's forms, a build record, a text-or-map environment) publishes the
// plain shape instead.
struct Published {
  std::string_view name;
  std::string_view description;
  std::optional<Json> schema;
  // Bounds on a whole number, added to the schema its type gives.
  std::optional<std::pair<std::int64_t, std::int64_t>> range = {};
};

const std::array<Published, 16>& published_fields() {
  static const std::array<Published, 16> fields = {{
      {"source",
       "Exactly one of {\"image\": IMAGE} or {\"git\": {\"url\", \"ref\" (branch, tag or SHA; default main), "
       "\"subdir\", \"auth\": {\"token_secret\": NAME, \"username\"} | {\"ssh_key_secret\": NAME}, \"submodules\": "
       "false}}. IMAGE always carries its registry's prefix: Docker Hub is docker:NAME[:TAG] or "
       "docker:OWNER/NAME[:TAG] (docker:nginx:1.27, docker:traefik/whoami; never docker:traefik:whoami, which is the "
       "tag whoami of the image traefik), then ghcr:OWNER/NAME[:TAG], quay:OWNER/NAME[:TAG], oci:HOST/PATH[:TAG], "
       "registry:APP[:TAG] for the org's own builds; a name with no prefix is an image already on the host. A "
       "registry image is looked up when saved: one the registry does not have is refused, one that cannot be "
       "checked (offline, private) is saved with a warning.",
       Json{{"type", "object"}}},
      {"build",
       "Git sources only: {\"builder\": {\"type\": \"railpack\" | \"nixpacks\" | \"dockerfile\" (path, target) | "
       "\"buildpacks\" (builder)}, \"args\": {K: V}, \"untrusted\": true (build in a VM)}.",
       Json{{"type", "object"}}},
      {"env", ".env text, or a map {KEY: \"value\" | {\"secret\": NAME}}. A secret is an org secret, delivered as the "
              "variable.",
       Json::object()},
      {"domains", "[{host, path?, port?, https?, redirect?}] for the ingress; port defaults to the app's port.",
       Json{{"type", "array"}, {"items", {{"type", "object"}}}}},
      {"volumes", "Named volumes, NAME:/path[:ro]. No host paths.", std::nullopt},
      {"ports", "Published host ports, compose syntax (127.0.0.1:8080:80), load-balanced over healthy replicas.",
       std::nullopt},
      {"replicas", "How many replicas run, 0 to 100 (default 1).", std::nullopt, std::pair{0, 100}},
      {"port", "The port the app listens on.", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 65535}}},
      {"healthcheck", "A compose healthcheck: {test, interval, timeout, retries, start_period}.",
       Json{{"type", "object"}}},
      {"resources", "Limits per replica: {cpus, memory}; none by default.", Json(kyv_apps::app::resources_schema())},
      {"command", "argv (a list) or a command line.", Json::object()},
      {"previews",
       "Preview deployments per pull request (git sources): {enabled, branches (base branches; default the app's "
       "ref), max (default 3), env (.env text or {KEY: value | {secret: NAME}}), inherit_env (default false), domain "
       "(auto | *.suffix), port, replicas (default 1), resources, ttl (e.g. 7d), forks (default false; fork PRs build "
       "in a VM and get only fork_secrets), fork_secrets [NAME], status {token_secret, kind: github | gitea, "
       "api_url}}. See preview_list.",
       Json{{"type", "object"}}},
      {"files",
       "[{path, secret, mode?}]: an org secret's value as a file at an absolute path (config files, certificates).",
       Json{{"type", "array"}, {"items", {{"type", "object"}}}}},
      {"user", "The user the app runs as; numeric (uid[:gid]) on an OCI image.", std::nullopt},
      {"working_dir", "The directory the command starts in (default: the image's).", std::nullopt},
      {"secret_on_change",
       "What a new version of a secret the app uses (env or files) does to its replicas: roll (default; a rolling "
       "update), restart (each replica's app restarted in place with the new value, one at a time, waiting until "
       "healthy) or none (files updated, replicas reported stale until they next start).",
       Json{{"type", "string"}, {"enum", {"roll", "restart", "none"}}}},
  }};
  return fields;
}

// The field as the app tools publish it.
template <class A>
rec::Field<A> published(rec::Field<A> f) {
  for (const auto& p : published_fields()) {
    if (p.name != f.name) continue;
    f.description = std::string(p.description);
    if (p.schema) f.schema = [s = *p.schema](rec::Schema&) { return s; };
    if (p.range) return std::move(f).range(p.range->first, p.range->second);
    return f;
  }
  throw kyv_core::error::Error::invalid("the app tools publish no field " + f.name);
}

// A setting the app record keeps as any JSON value that callers give
// as an object (the health check).
template <class A>
rec::Field<A> object_only(rec::Field<A> f) {
  f.read = [read = f.read](A& a, const rec::Node& n, rec::Reader& r) {
    if (!r.is_null(n) && !n.is_map()) r.invalid_type(n, "a map");
    read(a, n, r);
  };
  return f;
}

// The settings app_create and app_update share, in the order of the app record.
constexpr std::array<std::string_view, 16> kSettings = {
    "source",  "build",       "env",      "domains",  "volumes", "ports", "replicas",   "port",
    "healthcheck", "resources", "command", "previews", "files",   "user",  "working_dir", "secret_on_change"};

}  // namespace

const rec::Table<ProjectCreateArgs>& ProjectCreateArgs::table() {
  static const rec::Table<ProjectCreateArgs> t(
      "ProjectCreateArgs",
      {field("name", &ProjectCreateArgs::name).require().nonempty().describe("The new project's name, unique in the org."),
       field("description", &ProjectCreateArgs::description).describe("A line saying what the project is for (default none)."),
       field("environments", &ProjectCreateArgs::environments).describe("Default [production]."),
       field("org", &ProjectCreateArgs::org)});
  return t;
}

const rec::Table<EnvironmentArgs>& EnvironmentArgs::table() {
  static const rec::Table<EnvironmentArgs> t(
      "EnvironmentArgs", {field("project", &EnvironmentArgs::project).require().describe(kProjectName),
                          field("name", &EnvironmentArgs::name).require().nonempty().describe("The environment's name in the project, e.g. staging."), field("org", &EnvironmentArgs::org)});
  return t;
}

const rec::Table<EnvironmentListArgs>& EnvironmentListArgs::table() {
  static const rec::Table<EnvironmentListArgs> t(
      "EnvironmentListArgs",
      {field("project", &EnvironmentListArgs::project).require().describe(kProjectName), field("org", &EnvironmentListArgs::org)});
  return t;
}

const rec::Table<AppCreateArgs>& AppCreateArgs::table() {
  static const rec::Table<AppCreateArgs> t("AppCreateArgs", [] {
    std::vector<rec::Field<AppCreateArgs>> fields;
    fields.push_back(ra::lifted(&AppCreateArgs::spec, "name")
                         .nonempty()
                         .describe("[a-z0-9-], unique in the org; the service name in its stack."));
    fields.push_back(ra::lifted(&AppCreateArgs::spec, "project").describe("The project the app belongs to, from project_list."));
    fields.push_back(ra::lifted(&AppCreateArgs::spec, "environment").describe("Default production."));
    for (auto name : kSettings) {
      auto f = published(ra::lifted(&AppCreateArgs::spec, name));
      fields.push_back(name == "healthcheck" ? object_only(std::move(f)) : std::move(f));
    }
    fields.push_back(field("deploy", &AppCreateArgs::deploy).describe("Queue a deploy right away."));
    fields.push_back(field("org", &AppCreateArgs::org));
    return fields;
  }());
  return t;
}

const rec::Table<AppListArgs>& AppListArgs::table() {
  static const rec::Table<AppListArgs> t("AppListArgs", {field("project", &AppListArgs::project).describe("Only the apps of this project."),
                                                         field("environment", &AppListArgs::environment).describe("Only the apps of this environment (e.g. production)."),
                                                         field("org", &AppListArgs::org)});
  return t;
}

const rec::Table<AppUpdateArgs>& AppUpdateArgs::table() {
  static const rec::Table<AppUpdateArgs> t("AppUpdateArgs", [] {
    std::vector<rec::Field<AppUpdateArgs>> fields;
    fields.push_back(field("name", &AppUpdateArgs::name).require().nonempty().describe(kAppName));
    for (auto name : kSettings) {
      // Objects merge into the stored ones; every other setting is replaced.
      const bool merges = name == "source" || name == "build" || name == "healthcheck" || name == "resources" ||
                          name == "previews";
      fields.push_back(published(ra::patched<AppUpdateArgs, AppSpec>(
          &AppUpdateArgs::patch, name, merges ? ra::Patch::Merge : ra::Patch::Replace)));
    }
    fields.push_back(field("deploy", &AppUpdateArgs::deploy).describe("Queue a deploy after the change."));
    fields.push_back(field("org", &AppUpdateArgs::org));
    return fields;
  }());
  return t;
}

namespace {
constexpr const char* kWait = "Wait until the deployment finishes (default false).";
constexpr const char* kTimeout = "How long wait may take, e.g. 10m (default 15m).";
}  // namespace

const rec::Table<DeployArgs>& DeployArgs::table() {
  static const rec::Table<DeployArgs> t(
      "DeployArgs", {field("name", &DeployArgs::name).require().nonempty().describe(kAppName),
                     field("wait", &DeployArgs::wait).describe(kWait),
                     field("timeout", &DeployArgs::timeout).describe(kTimeout), field("org", &DeployArgs::org)});
  return t;
}

const rec::Table<RollbackArgs>& RollbackArgs::table() {
  static const rec::Table<RollbackArgs> t(
      "RollbackArgs",
      {field("name", &RollbackArgs::name).require().nonempty().describe(kAppName),
       field("deployment", &RollbackArgs::deployment)
           .minimum(1)
           .describe("The deployment to go back to (default: the last successful one before the current)."),
       field("wait", &RollbackArgs::wait).describe(kWait), field("timeout", &RollbackArgs::timeout).describe(kTimeout),
       field("org", &RollbackArgs::org)});
  return t;
}

const rec::Table<DeploymentsArgs>& DeploymentsArgs::table() {
  static const rec::Table<DeploymentsArgs> t(
      "DeploymentsArgs", {field("name", &DeploymentsArgs::name).require().nonempty().describe(kAppName),
                          field("limit", &DeploymentsArgs::limit).range(1, 100).describe("At most this many, newest first (default 20)."), field("org", &DeploymentsArgs::org)});
  return t;
}

const rec::Table<DeploymentLogArgs>& DeploymentLogArgs::table() {
  static const rec::Table<DeploymentLogArgs> t(
      "DeploymentLogArgs",
      {field("name", &DeploymentLogArgs::name).require().nonempty().describe(kAppName),
       field("deployment", &DeploymentLogArgs::deployment).require().minimum(1).describe("The deployment's id, from app_deployments."),
       field("offset", &DeploymentLogArgs::offset).describe(kLogOffset), field("org", &DeploymentLogArgs::org)});
  return t;
}

const rec::Table<EnvSetArgs>& EnvSetArgs::table() {
  static const rec::Table<EnvSetArgs> t(
      "EnvSetArgs", {field("name", &EnvSetArgs::name).require().nonempty().describe(kAppName),
                     field("env", &EnvSetArgs::env).require().keep_empty().describe("The .env text."),
                     field("deploy", &EnvSetArgs::deploy).describe("Queue a deploy after the change (default false)."), field("org", &EnvSetArgs::org)});
  return t;
}

const rec::Table<WebhookArgs>& WebhookArgs::table() {
  static const rec::Table<WebhookArgs> t("WebhookArgs", {field("name", &WebhookArgs::name).require().nonempty().describe(kAppName),
                                                         field("rotate", &WebhookArgs::rotate).describe("Make a new secret first; the old one is refused from then on."),
                                                         field("org", &WebhookArgs::org)});
  return t;
}

const rec::Table<ExportArgs>& ExportArgs::table() {
  static const rec::Table<ExportArgs> t(
      "ExportArgs", {field("name", &ExportArgs::name).require().nonempty().describe(kAppName),
                     field("format", &ExportArgs::format).words({"yaml", "json"}).describe("Default yaml."),
                     field("org", &ExportArgs::org)});
  return t;
}

const rec::Table<ApplyArgs>& ApplyArgs::table() {
  static const rec::Table<ApplyArgs> t(
      "ApplyArgs",
      {field("definition", &ApplyArgs::definition).require().describe("The app as YAML or JSON text, or as an object."),
       field("dry_run", &ApplyArgs::dry_run).describe("Validate and diff only; change nothing."),
       field("deploy", &ApplyArgs::deploy).describe("Queue a deploy after applying."),
       field("allow_removals", &ApplyArgs::allow_removals)
           .describe("Allow the document to remove domains, env vars, volumes, ports, files or settings the app has "
                     "now. Without it such an apply is refused."),
       field("org", &ApplyArgs::org)});
  return t;
}

}  // namespace kyv_daemon::daemon::apps
