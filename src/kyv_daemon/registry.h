// The daemon's one tool registry, assembled in a fixed order (the order of
// `tools/list`), with the instructions MCP clients get when they start.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "kyv_daemon/context.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon {

namespace tools {
// The three hint objects every registration function is given, as
// `Hints` writes them.
struct Ann {
  nlohmann::json read_only;
  nlohmann::json changing;
  nlohmann::json destructive;
  static Ann standard();
};
}  // namespace tools

// The server instructions, exactly as clients receive them.
extern const char* const kInstructions;

// Every tool, in registration order; the first failing registration's error.
std::shared_ptr<const kyv_server::server::mcp::Registry> registry(std::shared_ptr<const Daemon> d);

// The registration points later tool modules fill.
namespace orgs {
void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);
}
namespace secret_hooks {
void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);
}
namespace accounts {
void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);
}

}  // namespace kyv_daemon::daemon
