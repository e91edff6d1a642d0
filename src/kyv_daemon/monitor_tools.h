// The uptime monitor tools and the monitors' start in kyv serve: the
// service is built on the daemon's root, apps service and secrets, asks the
// notifier whether private targets are allowed, and answers the notifier's
// details of monitor events. The handlers are thin: the service stores,
// checks and builds the views.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/monitor.h"
#include "kyv_apps/monitor/service.h"
#include "kyv_core/record.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_apps::apps {
class Apps;
}
namespace kyv_apps::notify {
class Notifier;
}

namespace kyv_daemon::daemon::monitors {

// What `name` is in the monitor tools that take an existing one.
inline constexpr char kMonitorName[] = "The monitor's name, from monitor_list.";
using MonitorNamed = NameArgs<kMonitorName>;

struct StartOptions {
  std::filesystem::path root;
  std::optional<std::string> public_url;
  const kyv_apps::apps::Apps* apps = nullptr;
  const kyv_core::stack::controller::Controller* controller = nullptr;
  const kyv_core::secrets::Secrets* secrets = nullptr;
  kyv_core::net::TlsConfigPtr tls;  // null: the built-in web roots
  kyv_core::net::Dialer dialer;
};

// A monitor field as a call gives it: left out, null (back to its default)
// or a value, which must read as T; kept as the JSON given.
template <class T>
struct OrNull {
  std::optional<nlohmann::json> read(const kyv_core::record::Node& n, kyv_core::record::Reader& r) const {
    if (r.is_null(n)) return nlohmann::json(nullptr);
    (void)kyv_core::record::Codec<T>::read(n, r);
    return kyv_core::record::json::to_value(n);
  }
  kyv_core::record::Node write(const std::optional<nlohmann::json>& v) const {
    return kyv_core::record::json::from_value(v ? *v : nlohmann::json());
  }
  kyv_core::record::Json schema(kyv_core::record::Schema& s) const { return kyv_core::record::Codec<T>::schema(s); }
  bool skip(const std::optional<nlohmann::json>& v) const { return !v; }
};

// The monitor fields a caller sets: those of `monitor_create` (which needs
// a type) and of `monitor_update` (which keeps what is left out). The
// monitor's own record, with what the service keeps (whether it is an
// app's own, its times), is built from them.
template <bool Create>
struct MonitorArgs {
  std::string name;
  std::optional<std::string> org;
  std::optional<nlohmann::json> type, url, host, port, app, stack, service, domain, path, method, expected_status,
      keyword, keyword_absent, follow_redirects, headers, interval, timeout, failure_threshold, recovery_threshold,
      cert_expiry_days, paused;
  static const kyv_core::record::Table<MonitorArgs>& table();
  // The given fields, without `org` (and without `name` when asked).
  nlohmann::json fields(bool with_name) const;
};
extern template struct MonitorArgs<true>;
extern template struct MonitorArgs<false>;
using MonitorCreateArgs = MonitorArgs<true>;
using MonitorUpdateArgs = MonitorArgs<false>;

struct MonitorChecksArgs {
  std::string name;
  std::optional<std::string> org;
  std::optional<std::string> range;
  std::optional<std::uint64_t> limit;
  static const kyv_core::record::Table<MonitorChecksArgs>& table();
};

struct MonitorSettingsArgs {
  std::optional<std::string> org;
  std::optional<bool> auto_monitors;
  // Null is refused: a list must be given.
  std::optional<nlohmann::json> exclude_apps, exclude_services;
  static const kyv_core::record::Table<MonitorSettingsArgs>& table();
};

inline constexpr ToolName<MonitorCreateArgs> kMonitorCreate{"monitor_create"};
inline constexpr ToolName<OrgArgs> kMonitorList{"monitor_list"};
inline constexpr ToolName<MonitorNamed> kMonitorGet{"monitor_get"};
inline constexpr ToolName<MonitorUpdateArgs> kMonitorUpdate{"monitor_update"};
inline constexpr ToolName<MonitorNamed> kMonitorDelete{"monitor_delete"};
inline constexpr ToolName<MonitorNamed> kMonitorPause{"monitor_pause"};
inline constexpr ToolName<MonitorNamed> kMonitorResume{"monitor_resume"};
inline constexpr ToolName<MonitorChecksArgs> kMonitorChecks{"monitor_checks"};
inline constexpr ToolName<MonitorSettingsArgs> kMonitorSettings{"monitor_settings"};

// Builds the service, installs its details as the notifier's details
// callback and starts its threads. The notifier and the services named in
// the options outlive the service's threads (the daemon stops it first).
std::shared_ptr<kyv_apps::monitor::service::Monitors> start(
    StartOptions options, std::shared_ptr<const kyv_apps::notify::Notifier> notifier);

// The nine tools, in their fixed order; the registry's refusal ends it.
void register_tools(kyv_server::server::mcp::Registry& r,
                    std::shared_ptr<kyv_apps::monitor::service::Monitors> monitors);

}  // namespace kyv_daemon::daemon::monitors
