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

#include "kyv_apps/monitor/service.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_apps::apps {
class Apps;
}
namespace kyv_apps::notify {
class Notifier;
}

namespace kyv_daemon::daemon::monitors {

struct StartOptions {
  std::filesystem::path root;
  std::optional<std::string> public_url;
  const kyv_apps::apps::Apps* apps = nullptr;
  const kyv_core::stack::controller::Controller* controller = nullptr;
  const kyv_core::secrets::Secrets* secrets = nullptr;
  kyv_core::net::TlsConfigPtr tls;  // null: the built-in web roots
  kyv_core::net::Dialer dialer;
};

// Builds the service, installs its details as the notifier's details
// callback and starts its threads. The notifier and the services named in
// the options outlive the service's threads (the daemon stops it first).
std::shared_ptr<kyv_apps::monitor::service::Monitors> start(
    StartOptions options, std::shared_ptr<const kyv_apps::notify::Notifier> notifier);

// The nine tools, in their fixed order; the registry's refusal ends it.
void register_tools(kyv_server::server::mcp::Registry& r,
                    std::shared_ptr<kyv_apps::monitor::service::Monitors> monitors);

}  // namespace kyv_daemon::daemon::monitors
