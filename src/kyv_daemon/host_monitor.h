// The superadmins' live view of this host, or of one fleet server, like a
// `top` screen, with a card per server. `range` and `local` also make a
// fleet agent's answer to the control plane's monitor request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/stack/controller/controller.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::host_monitor {

// What the tool reads of the fleet: its server records, their heartbeat
// health and a call to a server's agent. Empty until the daemon runs one.
class Fleet {
 public:
  struct Record {
    std::string name;
    // The org of a dedicated org VM; none for a server reached over ssh.
    std::optional<std::string> vm_org;
  };
  struct Health {
    std::string state = "unknown";  // "unknown", "up" or "unreachable"
    std::optional<std::int64_t> last_ok;  // Unix seconds
    nlohmann::json last_heartbeat;        // null when none came
  };
  virtual ~Fleet() = default;
  // In name order.
  virtual std::vector<Record> records() const = 0;
  virtual Health health(const std::string& name) const = 0;
  // POST `path` with `body` to the server's agent within `limit`; an error
  // whose `is_not_found` holds when the agent lacks the route.
  virtual nlohmann::json call(const std::string& name, const std::string& path, const nlohmann::json& body,
                              std::chrono::milliseconds limit) const = 0;
};

// The tool's arguments.
struct HostMonitorArgs {
  std::optional<std::string> server{};
  std::optional<std::int64_t> range{};
  std::optional<std::string> org{};
  static const kyv_core::record::Table<HostMonitorArgs>& table();
};
inline constexpr ToolName<HostMonitorArgs> kHostMonitor{"host_monitor"};

// Seconds of history from a request body: 60 to 3600, 300 unless `range`
// is a non-negative integer.
std::uint64_t range(const nlohmann::json& value);
// Seconds of history asked for: 300 when none or negative, else held to
// 60 to 3600.
std::uint64_t history_secs(std::optional<std::int64_t> secs);
// This host's live detail from the controller's last snapshot.
nlohmann::json local(const kyv_core::stack::controller::Controller& controller, std::uint64_t range_secs);
nlohmann::json local(const kyv_core::stack::controller::Snapshot& snap, std::uint64_t range_secs);
// The host card: the 11 summary keys the object has.
nlohmann::json card(const nlohmann::json& host);
// The tool's answer.
nlohmann::json answer(const Daemon& d, const Fleet* fleet, const HostMonitorArgs& args);
nlohmann::json answer(const kyv_core::stack::controller::Snapshot& snap, const Fleet* fleet,
                      const HostMonitorArgs& args);

void register_tool(kyv_server::server::mcp::Registry& r, std::shared_ptr<const Daemon> d,
                   std::shared_ptr<const Fleet> fleet = nullptr);

}  // namespace kyv_daemon::daemon::host_monitor
