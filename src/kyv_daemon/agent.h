// A host started with `kyv serve --agent`: one mutual-TLS listener that
// only the control plane's client identity can reach, callers taken from
// its assertion alone, the orgs placed here the only ones served, and the
// internal routes the control plane drives (heartbeat, monitor, orgs,
// certificate, upgrades).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_server/server.h"
#include "kyv_server/server/listen.h"
#include "kyv_server/server/mcp/hooks.h"
#include "kyv_server/servers/store.h"

namespace kyv_core::stack::controller {
class Controller;
}

namespace kyv_daemon::daemon::agent {

// What the heartbeat tells of this host besides the agent itself.
using Facts = std::function<nlohmann::json()>;
// This host's live monitor detail for the seconds of history asked.
using Monitor = std::function<nlohmann::json(std::uint64_t range_secs)>;

struct Agent {
  std::string listen;
  std::filesystem::path tls_dir;
  std::filesystem::path state_dir;
  std::shared_ptr<kyv_server::servers::store::AgentOrgs> orgs;
  std::shared_ptr<kyv_server::server::listen::TlsConfigHolder> tls;
  std::function<void(const std::string&)> line;
  // None: the heartbeat carries the agent's own fields only.
  Facts facts;
  // None: the monitor route is not served.
  Monitor monitor;
};

// incusd's version ("incus", null when it does not answer), the host's
// figures from the controller's last snapshot ("host"), how many stacks it
// lists ("stacks") and its newest error event ("last_error"); never fails.
nlohmann::json heartbeat_facts(const kyv_core::stack::controller::Controller& controller,
                               const kyv_core::client::Client& incus);

// The org list and the TLS directory's configuration; logs what it serves.
std::shared_ptr<const Agent> open(const std::string& listen, const std::filesystem::path& tls_dir,
                                  const std::filesystem::path& state_dir, std::function<void(const std::string&)> line,
                                  Facts facts = nullptr, Monitor monitor = nullptr);

// The agent's listener, its internal routes in front of the tool endpoint.
kyv_server::server::Listener listener(const std::shared_ptr<const Agent>& agent);
kyv_server::server::Route routes(const std::shared_ptr<const Agent>& agent);

// The daemon's hooks as the agent listener uses them: the caller from the
// first Authorization header's assertion and nothing else; tool calls,
// terminals and SSH sessions only for orgs placed here.
kyv_server::server::mcp::Hooks hooks(const std::shared_ptr<const Agent>& agent, kyv_server::server::mcp::Hooks base);

}  // namespace kyv_daemon::daemon::agent
