// A host started with `kyv serve --agent`: one mutual-TLS listener that
// only the control plane's client identity can reach, callers taken from
// its assertion alone, the orgs placed here the only ones served, and the
// internal routes the control plane drives (heartbeat, orgs, certificate).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kyv_server/server.h"
#include "kyv_server/server/listen.h"
#include "kyv_server/server/mcp/hooks.h"
#include "kyv_server/servers/store.h"

namespace kyv_daemon::daemon::agent {

struct Agent {
  std::string listen;
  std::filesystem::path tls_dir;
  std::filesystem::path state_dir;
  std::shared_ptr<kyv_server::servers::store::AgentOrgs> orgs;
  std::shared_ptr<kyv_server::server::listen::TlsConfigHolder> tls;
  std::function<void(const std::string&)> line;
};

// The org list and the TLS directory's configuration; logs what it serves.
std::shared_ptr<const Agent> open(const std::string& listen, const std::filesystem::path& tls_dir,
                                  const std::filesystem::path& state_dir, std::function<void(const std::string&)> line);

// The agent's listener, its internal routes in front of the tool endpoint.
kyv_server::server::Listener listener(const std::shared_ptr<const Agent>& agent);
kyv_server::server::Route routes(const std::shared_ptr<const Agent>& agent);

// The daemon's hooks as the agent listener uses them: the caller from the
// first Authorization header's assertion and nothing else; tool calls,
// terminals and SSH sessions only for orgs placed here.
kyv_server::server::mcp::Hooks hooks(const std::shared_ptr<const Agent>& agent, kyv_server::server::mcp::Hooks base);

}  // namespace kyv_daemon::daemon::agent
