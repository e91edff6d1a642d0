// The one context of a running daemon: built once at start-up after every
// store and service is open, then shared read-only by every tool handler,
// request hook and route. Also the few operations many tools share.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/image_check.h"
#include "kyv_core/metrics_history.h"
#include "kyv_core/org.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/deployments.h"
#include "kyv_daemon/apps_port.h"
#include "kyv_daemon/daemon.h"
#include "kyv_daemon/stack_removals.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_server/audit.h"
#include "kyv_server/auth/agent_identities.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/server/access.h"
#include "kyv_server/server/http.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/hooks.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_server::servers {
class Servers;
}
namespace kyv_daemon::daemon::server_tools {
class Provisions;
}

namespace kyv_egress {
class Manager;
}
namespace kyv_core::ingress {
class Manager;
}

namespace kyv_apps::apps {
class Apps;
}
namespace kyv_apps::jobs {
class Jobs;
}
namespace kyv_apps::volume_backup {
class VolumeBackups;
}
namespace kyv_apps::backup {
class Backups;
}
namespace kyv_apps::notify {
class Notifier;
}
namespace kyv_apps::monitor::service {
class Monitors;
}
namespace kyv_apps::templates::catalog {
class Catalogs;
}
namespace kyv_apps::apps {
class Apps;
}
namespace kyv_daemon::daemon::builds {
class Jobs;
}
namespace kyv_daemon::daemon::templates {
class Templates;
}
namespace kyv_daemon::daemon::superadmin {
struct ToolContext;
}

namespace kyv_daemon::daemon {

using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;
using Json = nlohmann::json;

// Where the daemon's identity and authorization rules plug in. Each slot has
// a conservative stand-in (see `Seams::standard`); start-up fills the real
// superadmin gate and authorization rule into these slots, nothing else
// changes when it does.
struct Seams {
  // The superadmin a request carries, InvalidCredentials for a refused
  // superadmin credential, NoCredentials otherwise.
  std::function<kyv_server::server::mcp::Authenticated(const kyv_server::server::http::Request&,
                                                       const kyv_server::server::access::Identity*)>
      superadmin;
  // The principal of an org agent identity (a tailnet peer or an edge
  // identity registered as an org's agent), none otherwise.
  std::function<std::optional<kyv_server::auth::Principal>(const kyv_server::server::http::Request&,
                                                          const kyv_server::server::access::Identity*)>
      agent;
  // The arguments to run a tool with, or throws the refusal: (caller, tool,
  // rewritten arguments, org fixed by the path, allow unauthenticated).
  std::function<Json(const Caller&, const kyv_server::server::mcp::Tool&, Json, const std::optional<OrgId>&, bool)>
      authorize;
  // Whether a tool shows in the caller's listing.
  std::function<bool(const Caller&, std::string_view, const std::optional<OrgId>&)> tool_listed;
  // Whether the caller may see an event of that stack key (ORG/NAME, or a
  // bare name of the org "default").
  std::function<bool(const Caller&, std::string_view)> event_visible;
  // What the five superadmin tools read: the gate, the identity store and
  // the host summary.
  std::shared_ptr<const superadmin::ToolContext> superadmin_tools;

  // No superadmins, no agents and no superadmin tool context until start-up
  // puts the gate in; the authorization rule, the listing and event
  // visibility are the daemon's own.
  static Seams standard();
};

struct Daemon {
  kyv_core::client::Client client;
  // The stack controller; none until kyv serve starts it (tools then see
  // no stacks and no metrics).
  std::shared_ptr<const kyv_core::stack::controller::Controller> controller;
  RemotePolicy policy;
  std::filesystem::path state_dir;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  // The apps service, or its stand-in that knows no projects and no apps.
  std::shared_ptr<const AppsPort> apps = AppsPort::none();
  // The apps service itself, for the app tools; none outside kyv serve.
  std::shared_ptr<const kyv_apps::apps::Apps> app_service;
  // The ingress manager; none when kyv serve runs without one.
  std::shared_ptr<kyv_core::ingress::Manager> ingress;
  // The notifier; none outside kyv serve (no notification tools then).
  std::shared_ptr<const kyv_apps::notify::Notifier> notifier;
  // The jobs service; none outside kyv serve.
  std::shared_ptr<const kyv_apps::jobs::Jobs> jobs;
  // The database backups service; none outside kyv serve.
  std::shared_ptr<const kyv_apps::backup::Backups> backups;
  // The volume backups service; none outside kyv serve.
  std::shared_ptr<const kyv_apps::volume_backup::VolumeBackups> volumes;
  // The metrics history the controller's samples are written to; none
  // outside kyv serve (no metrics_query then).
  std::optional<kyv_core::metrics_history::History> metrics;
  // The monitors service; none outside kyv serve (no monitor tools then).
  std::shared_ptr<kyv_apps::monitor::service::Monitors> monitors;
  // The build jobs of build_run, whose threads kyv serve joins at its stop;
  // none outside kyv serve (the build tools then keep a table of their own).
  std::shared_ptr<builds::Jobs> build_jobs;
  std::shared_ptr<kyv_server::auth::AuthStore> auth;
  // How org agent identities can arrive here (the gate's ways).
  kyv_server::auth::agent_identities::AgentWays agent_ways;
  std::shared_ptr<kyv_server::audit::AuditLog> audit;
  // The fleet of a control plane; none on an agent. The web terminal and
  // SSH openers ask `servers->placement(org)` and relay to the server it
  // names (`servers/remote.h` on `servers->client(server)`); the
  // workspaces' local-org test is `!servers->placement(org)`.
  std::shared_ptr<kyv_server::servers::Servers> servers;
  // The background provisioning threads of the server tools, joined at
  // kyv serve's stop; none outside kyv serve (runs then only wait).
  std::shared_ptr<server_tools::Provisions> provisions;
  Json host = Json::object();
  // The template catalogs: built at start-up, none read until a listing
  // or a lookup needs them.
  std::shared_ptr<kyv_apps::templates::catalog::Catalogs> catalogs;
  // The template service over those catalogs; none outside kyv serve (no
  // template tools then).
  std::shared_ptr<const templates::Templates> templates;
  std::shared_ptr<workspaces::Workspaces> workspaces = std::make_shared<workspaces::Workspaces>();
  std::optional<std::string> public_url;
  // Woken after a sandbox changes so its egress rules apply at once; none
  // when the proxies are not running.
  std::shared_ptr<kyv_egress::Manager> egress;
  // The stacks' deployment records, environments and managed domains;
  // none until kyv serve opens them.
  std::shared_ptr<const kyv_core::stack::deployments::StackMeta> stack_meta;
  // How a deploy looks its registry images up (tests point it at a local
  // registry).
  kyv_core::image_check::ProbeOptions image_probe;
  // How long stack_remove waits for a stack's replicas to go (tests
  // shorten it).
  std::chrono::milliseconds stack_remove_wait{300'000};
  // Removals that outlasted that wait, finished once their stack is gone;
  // kyv serve keeps them in a file and joins their threads at its stop.
  std::shared_ptr<stack_removals::Removals> removals = std::make_shared<stack_removals::Removals>();
  Seams seams = Seams::standard();

  // The incus client of the org ("default" when none is named); the org
  // must exist.
  kyv_core::client::Client oc(const std::optional<std::string>& org) const;
  // The sandbox and its info when the caller may act on it; an instance
  // out of reach reads exactly like a missing one.
  std::pair<kyv_core::sandbox::Sandbox, kyv_core::sandbox::SandboxInfo> reach(const Caller& caller,
                                                                              const kyv_core::client::Client& client,
                                                                              std::string_view name) const;
  bool reachable(const Caller& caller, const kyv_core::sandbox::SandboxInfo& info) const;
  // <state_dir>/files/<name>, made 0700 with its parents; the name is one
  // plain path component.
  std::filesystem::path files_dir(std::string_view name) const;
  // The stack settings lock of (org, stack), made on first use: recursive,
  // so a settings tool's redeploy takes it again on the same thread.
  std::shared_ptr<std::recursive_mutex> settings_lock(const OrgId& org, std::string_view stack) const;

 private:
  struct SettingsLocks {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::recursive_mutex>> locks;
  };
  std::shared_ptr<SettingsLocks> settings_locks_ = std::make_shared<SettingsLocks>();
};

}  // namespace kyv_daemon::daemon
