// The project and environment tools.
#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/app_tools.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::apps {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

json project_json(const kyv_apps::app::Project& p) { return rec::to_json_value(p); }

// One environment of a project as project_list shows it.
json environment_view(const Apps& apps, const OrgId& org, const kyv_apps::app::Project& p, const std::string& env,
                      const std::vector<kyv_apps::app::App>& all) {
  json names = json::array();
  for (const auto& a : all) {
    if (a.spec.project == p.name && a.spec.environment == env) names.push_back(a.spec.name);
  }
  auto owned = apps.environment_compose(org, p.name, env);
  json compose = json::array();
  for (const auto& m : owned.stacks) {
    // The stack may be removed since the environment was read: no
    // definition then, and no failure of the whole listing.
    std::shared_ptr<const kyv_core::stack::StackDef> def;
    try {
      def = apps.inner()->controller.get_def(kyv_core::stack::qualified(org, m.stack));
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
    }
    compose.push_back({{"name", m.stack},
                       {"services", m.services},
                       {"deployed_at", def ? json(def->deployed_at) : json(nullptr)}});
  }
  json conflicts = json::array();
  for (const auto& c : owned.conflicts) {
    conflicts.push_back({{"service", c.service}, {"stack", c.stack}, {"winner", c.winner}});
  }
  return {{"name", env},
          {"stack", fmt::format("{}-{}", p.name, env)},
          {"apps", names},
          {"compose", compose},
          {"conflicts", conflicts}};
}

}  // namespace

void project_tools(mcp::Registry& r, const Ctx& ctx) {
  const Apps apps = ctx.apps;
  add_tool(r, kProjectCreate,
           {"Create a project",
            "Create a project in an org: a group of environments (default: production), each of which runs its apps "
            "as one stack named <project>-<env>.",
            Hints::write()},
           [apps](ProjectCreateArgs in, const Caller&) {
             return project_json(apps.project_create(arg_org(in.org), in.name, in.description, in.environments));
           });

  add_tool(r, kProjectList,
           {"List projects",
            "An org's projects, each with its environments and, in each, its apps and its compose stacks (`compose`: "
            "name, services and `deployed_at`, unix seconds) and `conflicts`: a compose service that does not get the "
            "environment's name `<service>.<project>-<env>` because `winner` (a stack; `<project>-<env>` for an app) "
            "holds it.",
            Hints::read()},
           [apps](OrgArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             const auto all = apps.list(org);
             json projects = json::array();
             for (const auto& p : apps.project_list(org)) {
               json envs = json::array();
               for (const auto& e : p.environments) envs.push_back(environment_view(apps, org, p, e, all));
               projects.push_back({{"name", p.name},
                                   {"description", p.description},
                                   {"created_at", p.created_at},
                                   {"environments", envs}});
             }
             return json{{"projects", projects}};
           });

  add_tool(r, kProjectDelete,
           {"Delete a project", "Delete a project that has no apps and no compose stacks left.", Hints::destructive()},
           [apps](ProjectNamed in, const Caller&) {
             apps.project_delete(arg_org(in.org), in.name);
             return json{{"ok", true}};
           });

  add_tool(r, kEnvironmentCreate,
           {"Create an environment",
            "Add an environment (staging, preview, ...) to a project. Its apps run as the stack <project>-<name>.",
            Hints::write()},
           [apps](EnvironmentArgs in, const Caller&) {
             return project_json(apps.environment_create(arg_org(in.org), in.project, in.name));
           });

  environment_list_tool(r, ctx);
  environment_delete_tool(r, ctx);
}

void environment_list_tool(mcp::Registry& r, const Ctx& ctx) {
  const Apps apps = ctx.apps;
  add_tool(r, kEnvironmentList, {"List environments", "A project's environments.", Hints::read()},
           [apps](EnvironmentListArgs in, const Caller&) {
             return json{{"environments", apps.project_get(arg_org(in.org), in.project).environments}};
           });
}

void environment_delete_tool(mcp::Registry& r, const Ctx& ctx) {
  const Apps apps = ctx.apps;
  add_tool(r, kEnvironmentDelete,
           {"Delete an environment", "Remove an environment that has no apps and no compose stacks left from a project.",
            Hints::destructive()},
           [apps](EnvironmentArgs in, const Caller&) {
             return project_json(apps.environment_delete(arg_org(in.org), in.project, in.name));
           });
}

}  // namespace kyv_daemon::daemon::apps
