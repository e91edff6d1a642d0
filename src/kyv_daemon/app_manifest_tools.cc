#include "kyv_daemon/app_manifest_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_apps/app/manifest.h"
#include "kyv_apps/apps/manifest.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "kyv_daemon/audit.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::apps::manifest {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace plans = kyv_apps::apps::manifest;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

std::string pretty(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }

}  // namespace

void register_tools(mcp::Registry& r, const Ctx& ctx) {
  const Apps apps = ctx.apps;
  const bool ingress = ctx.ingress_enabled;
  const RemotePolicy policy = ctx.policy;

  add_tool(r, kAppExport,
           {"Export an app as YAML",
            "An app's definition as a YAML document: the fields app_create takes (name, project, environment, source, "
            "build, env, domains, volumes, ports, replicas, port, healthcheck, resources, command, previews, files, "
            "user, working_dir), with secrets by name only (`${{secret.NAME}}` in env), never values. The web UI's "
            "YAML tab shows this text. Edit it and hand it to app_apply.",
            Hints::read()},
           [apps](ExportArgs a, const Caller&) {
             const OrgId org = arg_org(a.org);
             // The app first: an unknown app is reported whatever the format.
             auto app = apps.get(org, a.name);
             const std::string format = a.format.value_or("yaml");
             std::string text;
             if (format == "yaml") {
               text = kyv_apps::app::manifest::export_yaml(app.spec);
             } else if (format == "json") {
               text = pretty(app.spec.to_value());
             } else {
               throw Error::invalid(fmt::format("format {}: yaml or json", kyv_core::text::quote(format)));
             }
             return json{{"definition", text}, {"format", format}, {"name", app.spec.name}, {"updated_at", app.updated_at}};
           });

  add_tool(
      r, kAppApply,
      {"Apply an app definition",
       "Replaces the app's whole definition: anything the document leaves out is reset to its default. To change a "
       "few fields use app_update (merge). To edit fully: app_export, edit that YAML, dry_run, then apply. "
       "`definition` (YAML or JSON text, or an object; what app_export returns) creates the app if its name is new "
       "(its project and environment must exist), else replaces it. Name, project, environment and a database's "
       "engine/database/user cannot change. Applying to an existing app is refused when it would remove domains, env "
       "vars, volumes, ports or files, or reset a port, healthcheck, resources, command, previews, user or "
       "working_dir to the default, unless `allow_removals: true`; the error lists them, and `dry_run` reports them "
       "as `removals`. `dry_run` writes nothing and answers {valid, errors: [{line, column, message}], action, "
       "changes, removals, diff}. `deploy` queues a deploy after. Takes effect at the next deploy. The response "
       "carries the app as stored and its definition as app_export shows it; a created app's carries its webhook "
       "secret.",
       Hints::write()},
          [apps, ingress, policy](ApplyArgs a, const Caller& caller) {
            const OrgId org = arg_org(a.org);
            std::string text;
            if (a.definition.is_string()) {
              text = a.definition.get<std::string>();
            } else if (a.definition.is_object()) {
              text = pretty(a.definition);
            } else {
              throw Error::invalid("definition: YAML or JSON text, or an object");
            }
            auto planned = plans::plan(apps, org, text);
            if (!planned) {
              if (a.dry_run) {
                return json{{"dry_run", true}, {"errors", json::array({planned.error().to_json()})}, {"valid", false}};
              }
              throw Error::invalid(planned.error().render());
            }
            const auto& p = *planned;
            json report = {{"action", p.action}, {"changes", p.changes}, {"diff", p.diff},   {"errors", json::array()},
                           {"name", p.name},     {"removals", p.removals}, {"valid", true}};
            if (p.warning) report["warning"] = *p.warning;
            if (a.dry_run) {
              report["dry_run"] = true;
              report["would_deploy"] = a.deploy;
              return report;
            }
            if (!p.removals.empty() && !a.allow_removals) {
              throw Error::invalid(fmt::format(
                  "applying this to {} would remove: {}. app_apply replaces the whole definition; to change a few "
                  "fields use app_update, or export the app (app_export), edit that document and apply it. To remove "
                  "these on purpose, pass allow_removals: true",
                  p.name, fmt::join(p.removals, "; ")));
            }
            auto applied = plans::apply(apps, org, p, caller_check(policy, caller));
            json view = app_json(org, applied.app);
            auto ingress_warning = note_ingress(view, ingress);
            report.erase("warning");
            warn(report, p.warning, ingress_warning);
            report["app"] = view;
            report["definition"] = kyv_apps::app::manifest::export_yaml(applied.app.spec);
            if (applied.webhook_secret) report["webhook_secret"] = *applied.webhook_secret;
            if (a.deploy) {
              report["deployment"] = apps.enqueue(org, applied.app.spec.name, trigger_of(caller), caller_name(caller),
                                                  std::nullopt, std::nullopt)
                                         .summary();
            }
            return report;
          });
}

json kept(std::string_view tool, const json& args) {
  json out = audit::safe_details(args);
  if (tool != "app_apply" || !args.is_object() || !out.is_object()) return out;
  auto it = args.find("definition");
  if (it == args.end() || !it->is_string()) return out;
  auto parsed = kyv_apps::app::manifest::parse(it->get_ref<const std::string&>());
  if (!parsed) return out;
  out["name"] = parsed->name;
  out["project"] = parsed->project;
  out["environment"] = parsed->environment;
  return out;
}

}  // namespace kyv_daemon::daemon::apps::manifest
