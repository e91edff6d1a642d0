// The app, project and environment tools: every one reads its arguments,
// calls the apps service and shapes the answer; the service does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/apps.h"
#include "kyv_core/org.h"
#include "kyv_daemon/app_args.h"
#include "kyv_daemon/daemon.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::apps {

using kyv_apps::apps::Apps;
using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;

// What every handler of the module holds.
struct Ctx {
  Apps apps;
  // Whether the daemon runs an ingress.
  bool ingress_enabled = false;
  // The rules remote callers' app settings are held to.
  RemotePolicy policy;
};

// Registers the project, environment, app, deployment, environment-file,
// webhook and deploy-key tools, then the manifest tools; the first
// registration error is thrown and nothing after it is registered.
void register_tools(kyv_server::server::mcp::Registry& r, const Ctx& ctx);

// The project and environment tools, in their order.
void project_tools(kyv_server::server::mcp::Registry& r, const Ctx& ctx);
void environment_list_tool(kyv_server::server::mcp::Registry& r, const Ctx& ctx);
void environment_delete_tool(kyv_server::server::mcp::Registry& r, const Ctx& ctx);

// The JSON view of a stored app.
nlohmann::json app_json(const OrgId& org, const kyv_apps::app::App& app);
// Sets "ingress_enabled"; the no-ingress warning when the app has domains
// and the daemon serves none.
std::optional<std::string> note_ingress(nlohmann::json& view, bool ingress_enabled);
// What the app's service is doing now; none when the controller cannot say.
std::optional<nlohmann::json> service_status(const Apps& apps, const OrgId& org, const kyv_apps::app::App& app);
// Sets "warning" to the present warnings joined by a line feed.
void warn(nlohmann::json& result, const std::optional<std::string>& first, const std::optional<std::string>& second);
// {"deployment": summary} of the app's deployment `id`, after waiting for
// it when asked: at most `timeout` (a duration text), 15 minutes without.
nlohmann::json finish(const Apps& apps, const OrgId& org, const std::string& app, bool wait,
                      const std::optional<std::string>& timeout, std::uint64_t id);
// The image check of a patched specification: a warning, or throws the
// refusal.
std::optional<std::string> check_patched_image(const Apps& apps, const OrgId& org, const std::string& name,
                                               const nlohmann::json& patch);

// "manual" for the local socket's user, "api" for everyone else.
kyv_apps::apps::Trigger trigger_of(const Caller& caller);
// The remote-caller check of an app's settings; none for the local user
// and superadmins.
Apps::CallerCheck caller_check(const RemotePolicy& policy, const Caller& caller);

}  // namespace kyv_daemon::daemon::apps
