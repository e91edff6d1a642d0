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
#include "kyv_core/record.h"
#include "kyv_daemon/daemon.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::apps {

using kyv_apps::apps::Apps;
using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;

// The three annotation sets of the module.
struct Ann {
  nlohmann::json read_only;
  nlohmann::json destructive;
  nlohmann::json write;
  static Ann make();
};

// What every handler of the module holds.
struct Ctx {
  Apps apps;
  // Whether the daemon runs an ingress.
  bool ingress_enabled = false;
  // The rules remote callers' app settings are held to.
  RemotePolicy policy;
};

struct Named {
  std::string name;
  std::optional<std::string> org;
  static const kyv_core::record::Table<Named>& table();
};

struct DeployArgs {
  std::string name;
  std::optional<std::uint64_t> deployment;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DeployArgs>& table();
};

struct EnvArgs {
  std::string project;
  std::optional<std::string> name;
  std::optional<std::string> org;
  static const kyv_core::record::Table<EnvArgs>& table();
};

// The call's arguments as the tool's record, as `daemon::args` reads
// them; a value of the wrong type is reported with its field's name.
template <class T>
T read(const nlohmann::json& value) {
  try {
    return daemon::args<T>(value);
  } catch (const kyv_core::error::Error& whole) {
    const auto& fields = T::table().fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const nlohmann::json* v = nullptr;
      if (value.is_object() && value.contains(fields[i].name)) v = &value[fields[i].name];
      if (value.is_array() && i < value.size()) v = &value[i];
      if (!v) continue;
      T scratch{};
      kyv_core::record::Reader r(kyv_core::record::Road::JsonTree);
      std::string fault;
      try {
        fields[i].read(scratch, kyv_core::record::json::from_value(*v), r);
        continue;
      } catch (const kyv_core::record::Failure& f) {
        fault = f.message;
      } catch (const kyv_core::error::Error& e) {
        fault = e.message();
      }
      throw kyv_core::error::Error::invalid("bad arguments: " + fields[i].name + ": " + fault);
    }
    throw;
  }
}

// Registers the project, environment, app, deployment, environment-file,
// webhook and deploy-key tools, then the manifest tools; the first
// registration error is thrown and nothing after it is registered.
void register_tools(kyv_server::server::mcp::Registry& r, const Ctx& ctx);

// The project and environment tools, in their order.
void project_tools(kyv_server::server::mcp::Registry& r, const Ctx& ctx, const Ann& ann);
void environment_list_tool(kyv_server::server::mcp::Registry& r, const Ctx& ctx, const Ann& ann);
void environment_delete_tool(kyv_server::server::mcp::Registry& r, const Ctx& ctx, const Ann& ann);

// The properties of an app definition that app_create and app_update take.
nlohmann::json app_props();
// name, wait and timeout.
nlohmann::json wait_props();

// The JSON view of a stored app.
nlohmann::json app_json(const OrgId& org, const kyv_apps::app::App& app);
// Sets "ingress_enabled"; the no-ingress warning when the app has domains
// and the daemon serves none.
std::optional<std::string> note_ingress(nlohmann::json& view, bool ingress_enabled);
// What the app's service is doing now; none when the controller cannot say.
std::optional<nlohmann::json> service_status(const Apps& apps, const OrgId& org, const kyv_apps::app::App& app);
// Sets "warning" to the present warnings joined by a line feed.
void warn(nlohmann::json& result, const std::optional<std::string>& first, const std::optional<std::string>& second);
// {"deployment": summary}, after waiting for it when asked.
nlohmann::json finish(const Apps& apps, const OrgId& org, const DeployArgs& args, std::uint64_t id);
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
