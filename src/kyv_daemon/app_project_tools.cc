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

struct ProjectArgs {
  std::string name;
  std::string description;
  std::vector<std::string> environments;
  std::optional<std::string> org;
  static const rec::Table<ProjectArgs>& table() {
    static const rec::Table<ProjectArgs> t("ProjectArgs", {rec::field("name", &ProjectArgs::name).require(),
                                                           rec::field("description", &ProjectArgs::description),
                                                           rec::field("environments", &ProjectArgs::environments),
                                                           rec::field("org", &ProjectArgs::org)});
    return t;
  }
};

json str() { return {{"type", "string"}}; }

json project_json(const kyv_apps::app::Project& p) { return rec::to_json_value(p); }

std::string required_name(const EnvArgs& a) {
  if (!a.name) throw Error::invalid("name is required");
  return *a.name;
}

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

void project_tools(mcp::Registry& r, const Ctx& ctx, const Ann& ann) {
  const Apps apps = ctx.apps;
  r.register_tool(
      mcp::Tool::make("project_create",
                      "Create a project in an org: a group of environments (default: production), each of which "
                      "runs its apps as one stack named <project>-<env>.",
                      obj({{"name", str()},
                           {"description", str()},
                           {"environments",
                            {{"type", "array"}, {"items", str()}, {"description", "Default [production]."}}}},
                          {"name"}),
                      [apps](json args, const Caller&) {
                        const OrgId org = arg_org(args);
                        auto a = apps::read<ProjectArgs>(args);
                        return project_json(apps.project_create(org, a.name, a.description, a.environments));
                      })
          .with_title("Create a project")
          .with_annotations(ann.write));

  r.register_tool(
      mcp::Tool::make(
          "project_list",
          "An org's projects, each with its environments and, in each, its apps and its compose stacks (`compose`: "
          "name, services and `deployed_at`, unix seconds) and `conflicts`: a compose service that does not get the "
          "environment's name `<service>.<project>-<env>` because `winner` (a stack; `<project>-<env>` for an app) "
          "holds it.",
          obj(json::object(), {}),
          [apps](json args, const Caller&) {
            // No record: any other key is passed over.
            const OrgId org = arg_org(args);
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
          })
          .with_title("List projects")
          .with_annotations(ann.read_only));

  r.register_tool(mcp::Tool::make("project_delete", "Delete a project that has no apps and no compose stacks left.",
                                  obj({{"name", str()}}, {"name"}),
                                  [apps](json args, const Caller&) {
                                    const OrgId org = arg_org(args);
                                    auto a = apps::read<Named>(args);
                                    apps.project_delete(org, a.name);
                                    return json{{"ok", true}};
                                  })
                      .with_title("Delete a project")
                      .with_annotations(ann.destructive));

  r.register_tool(mcp::Tool::make("environment_create",
                                  "Add an environment (staging, preview, ...) to a project. Its apps run as the stack "
                                  "<project>-<name>.",
                                  obj({{"project", str()}, {"name", str()}}, {"project", "name"}),
                                  [apps](json args, const Caller&) {
                                    const OrgId org = arg_org(args);
                                    auto a = apps::read<EnvArgs>(args);
                                    const std::string name = required_name(a);
                                    return project_json(apps.environment_create(org, a.project, name));
                                  })
                      .with_title("Create an environment")
                      .with_annotations(ann.write));

  environment_list_tool(r, ctx, ann);
  environment_delete_tool(r, ctx, ann);
}

void environment_list_tool(mcp::Registry& r, const Ctx& ctx, const Ann& ann) {
  const Apps apps = ctx.apps;
  r.register_tool(mcp::Tool::make("environment_list", "A project's environments.",
                                  obj({{"project", str()}}, {"project"}),
                                  [apps](json args, const Caller&) {
                                    const OrgId org = arg_org(args);
                                    auto a = apps::read<EnvArgs>(args);
                                    return json{{"environments", apps.project_get(org, a.project).environments}};
                                  })
                      .with_title("List environments")
                      .with_annotations(ann.read_only));
}

void environment_delete_tool(mcp::Registry& r, const Ctx& ctx, const Ann& ann) {
  const Apps apps = ctx.apps;
  r.register_tool(mcp::Tool::make("environment_delete",
                                  "Remove an environment that has no apps and no compose stacks left from a project.",
                                  obj({{"project", str()}, {"name", str()}}, {"project", "name"}),
                                  [apps](json args, const Caller&) {
                                    const OrgId org = arg_org(args);
                                    auto a = apps::read<EnvArgs>(args);
                                    const std::string name = required_name(a);
                                    return project_json(apps.environment_delete(org, a.project, name));
                                  })
                      .with_title("Delete an environment")
                      .with_annotations(ann.destructive));
}

}  // namespace kyv_daemon::daemon::apps
