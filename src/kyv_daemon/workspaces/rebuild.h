// Rebuilding a workspace's machine from its image with its home and token
// kept, deleting it (its token dead at once) and rotating its token.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {

struct RebuildArgs {
  std::optional<std::string> org;
  std::optional<std::string> name;
  std::optional<std::string> image;
  bool confirm = false;
  static const kyv_core::record::Table<RebuildArgs>& table();
};

struct DeleteArgs {
  std::optional<std::string> org;
  std::optional<std::string> name;
  bool keep_home = false;
  bool confirm = false;
  static const kyv_core::record::Table<DeleteArgs>& table();
};

nlohmann::json workspace_rebuild(const Daemon& d, nlohmann::json args, const kyv_server::server::mcp::Caller& caller);
nlohmann::json workspace_delete(const Daemon& d, nlohmann::json args, const kyv_server::server::mcp::Caller& caller);
nlohmann::json workspace_token_rotate(const Daemon& d, nlohmann::json args,
                                      const kyv_server::server::mcp::Caller& caller);

}  // namespace kyv_daemon::daemon::workspaces
