// The sandbox tools: throw-away sandboxes made from one compose service,
// commands run in them, their listing, lifetimes, start and stop, logs,
// ports and devices. Handlers run on the calling connection's thread and
// keep no state; each holds its own reference to the daemon context.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/sandbox_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon {

using DaemonRef = std::shared_ptr<const Daemon>;

// The handlers: (daemon, arguments, caller) to the answer.
Json sandbox_create(const DaemonRef& d, const SandboxCreateArgs& a, const Caller& caller);
Json sandbox_exec(const DaemonRef& d, const SandboxExecArgs& a, const Caller& caller);
Json sandbox_extend(const DaemonRef& d, const SandboxExtendArgs& a, const Caller& caller);
Json sandbox_remove(const DaemonRef& d, const SandboxNamed& a, const Caller& caller);
Json sandbox_list(const DaemonRef& d, const SandboxListArgs& a, const Caller& caller);

// A listing row's creation time (whole seconds) and age from incusd's
// creation text and now; both null when the text does not read, the age
// 0 for a time in the future.
std::pair<Json, Json> created_and_age(std::string_view created_at, std::uint64_t now);

// The incus project of an org: "kyv-<org>".
std::string project_of(const OrgId& org);

namespace tools {

// Registers sandbox_create.
void sandbox_create_tool(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const Ann& ann);
// Registers sandbox_list, sandbox_exec, sandbox_remove and sandbox_extend,
// then the tools of one named sandbox, then the instance views.
void sandbox_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const Ann& ann);

namespace sandbox_ops {

struct StopArgs {
  std::string name;
  std::optional<std::string> org;
  bool force = false;
  std::optional<std::string> timeout;
  static const kyv_core::record::Table<StopArgs>& table();
};
struct LogsArgs {
  std::string name;
  std::optional<std::string> org;
  std::optional<std::string> service;
  std::optional<std::uint64_t> tail;
  std::optional<std::string> since;
  static const kyv_core::record::Table<LogsArgs>& table();
};
struct PortAddArgs {
  std::string name;
  std::optional<std::string> org;
  std::string spec;
  std::optional<std::string> device;
  std::optional<std::uint16_t> search;
  static const kyv_core::record::Table<PortAddArgs>& table();
};
// A sandbox and one of its devices.
struct DeviceArgs {
  std::string name;
  std::optional<std::string> org;
  std::string device;
  static const kyv_core::record::Table<DeviceArgs>& table();
};

inline constexpr ToolName<SandboxNamed> kSandboxStart{"sandbox_start"};
inline constexpr ToolName<StopArgs> kSandboxStop{"sandbox_stop"};
inline constexpr ToolName<LogsArgs> kSandboxLogs{"sandbox_logs"};
inline constexpr ToolName<SandboxNamed> kSandboxPortList{"sandbox_port_list"};
inline constexpr ToolName<PortAddArgs> kSandboxPortAdd{"sandbox_port_add"};
inline constexpr ToolName<DeviceArgs> kSandboxPortRemove{"sandbox_port_remove"};
inline constexpr ToolName<DeviceArgs> kSandboxDeviceRemove{"sandbox_device_remove"};

// Start, stop, logs, then the port and device tools.
void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const Ann& ann);

// The instance when it is a plain sandbox the caller may reach; refuses
// workspaces, stack replicas and build machines with `verb` in the text.
kyv_core::sandbox::SandboxInfo sandbox(const Daemon& d, const Caller& caller, const kyv_core::client::Client& client,
                                       std::string_view name, std::string_view verb);
// Every "user." config key with the prefix cut, kyv.* included.
std::map<std::string, std::string> labels(const kyv_core::sandbox::SandboxInfo& info);
// The only supervised service, or a refusal naming what there is.
std::string one_service(std::string_view name, const std::vector<std::string>& services);

Json sandbox_start(const DaemonRef& d, const SandboxNamed& a, const Caller& caller);
Json sandbox_stop(const DaemonRef& d, const StopArgs& a, const Caller& caller);
Json sandbox_logs(const DaemonRef& d, const LogsArgs& a, const Caller& caller);
Json sandbox_port_list(const DaemonRef& d, const SandboxNamed& a, const Caller& caller);
Json sandbox_port_add(const DaemonRef& d, const PortAddArgs& a, const Caller& caller);
Json sandbox_port_remove(const DaemonRef& d, const DeviceArgs& a, const Caller& caller);
Json sandbox_device_remove(const DaemonRef& d, const DeviceArgs& a, const Caller& caller);

}  // namespace sandbox_ops
}  // namespace tools
}  // namespace kyv_daemon::daemon
