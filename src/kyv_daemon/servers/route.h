// The org router of a control plane: every admitted tool call either runs
// here or is answered with the result of running it elsewhere: on the
// server its org is placed on, as a listing over the fleet, or as the
// creation of an org on a server or in a VM of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/org.h"
#include "kyv_daemon/context.h"
#include "kyv_server/audit.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/hooks.h"
#include "kyv_server/servers/provision.h"
#include "kyv_server/servers/store.h"
#include "kyv_server/servers/vm.h"

namespace kyv_server::servers {
class Servers;
}
namespace kyv_server::auth {
class AuthStore;
}

namespace kyv_daemon::daemon::servers {

using kyv_core::org::OrgId;

namespace target {
// Runs here: the hook answers nothing.
struct Local {
  bool operator==(const Local&) const = default;
};
// Runs on the server the org is placed on.
struct Remote {
  std::string server;
  OrgId org;
  bool operator==(const Remote&) const = default;
};
// A listing answered from this host and the relevant servers.
struct FanOut {
  bool operator==(const FanOut&) const = default;
};
// org_create asking for a VM of the org's own.
struct CreateVm {
  kyv_server::servers::vm::VmSize size;
  bool operator==(const CreateVm& o) const {
    return size.cpus == o.size.cpus && size.memory == o.size.memory && size.disk == o.size.disk;
  }
};
// org_create asking for a named server.
struct CreateOn {
  std::string server;
  bool operator==(const CreateOn&) const = default;
};
// org_get, org_update, org_delete: completed here for a placed org.
struct OrgRecord {
  bool operator==(const OrgRecord&) const = default;
};
}  // namespace target

using Target = std::variant<target::Local, target::Remote, target::FanOut, target::CreateVm, target::CreateOn,
                            target::OrgRecord>;

// Where a call goes; no fleet: always here. Never throws.
Target decide(const kyv_server::servers::Servers* fleet, std::string_view tool, const nlohmann::json& arguments);

// The arguments a call carries to its org's server: a stack_deploy's
// `file` becomes `compose` text with every "$" doubled (the server's
// loader interpolates text, never a file object), and the local user's
// or a superadmin's `base_dir` (a path on this host) is dropped.
nlohmann::json remote_arguments(std::string_view tool, nlohmann::json arguments, const Caller& caller);

// The arguments without `server`, `placement`, `wait` and `delete_vm`, which
// are this host's business; a non-object is copied unchanged.
nlohmann::json without_server(const nlohmann::json& arguments);

// The org an org_create with a placement may make: a valid name, not
// "default", placed nowhere and not an org of this host.
OrgId new_org(const kyv_core::client::Client& client, const kyv_server::servers::Servers& fleet,
              const nlohmann::json& arguments);

// Places the org on the recorded server (refused when another creation
// placed it first), creates it there for the caller and records it here.
nlohmann::json create_on(kyv_server::auth::AuthStore* auth, kyv_server::servers::Servers& fleet,
                         const std::string& server, const OrgId& org, const nlohmann::json& arguments,
                         const Caller& caller, const std::optional<std::string>& request_id);

// Makes (or finds, when it answers) the org's dedicated VM and records it
// as the server "vm-{org}", stepping and logging into the run.
using AddVm = std::function<kyv_server::servers::store::ServerRecord(
    const Daemon&, kyv_server::servers::Servers&, const OrgId&, const kyv_server::servers::vm::VmSize&,
    const kyv_server::servers::provision::Provision&)>;

// The route hook's dedicated-VM maker: the fleet's own `add_vm` on this
// host's incusd; tests put a stand-in that records a running agent.
AddVm& vm_maker();

// The answer of the creation targets.
nlohmann::json create_on_server(const Daemon& d, const std::string& server, const nlohmann::json& arguments,
                                const Caller& caller, const std::optional<std::string>& request_id);
nlohmann::json create_vm(const std::shared_ptr<const Daemon>& d, const kyv_server::servers::vm::VmSize& size,
                         const nlohmann::json& arguments, const Caller& caller,
                         const std::optional<std::string>& request_id);

using RouteHook = kyv_server::server::mcp::Hook<std::optional<kyv_server::server::mcp::CallResult>(
    const kyv_server::server::mcp::Tool&, const nlohmann::json&, const Caller&, const kyv_server::audit::Origin&)>;

// The endpoint's route hook over the daemon; without a fleet it routes
// nothing.
RouteHook route(std::shared_ptr<const Daemon> d);

}  // namespace kyv_daemon::daemon::servers
