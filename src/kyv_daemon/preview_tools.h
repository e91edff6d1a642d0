// The preview tools: show the per-pull-request previews of apps, read a
// preview deployment's log, redeploy and delete a preview. The apps
// service does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kyv_apps/apps.h"
#include "kyv_core/record.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::previews {

struct ListArgs {
  std::optional<std::string> name;
  std::optional<std::string> org;
  static const kyv_core::record::Table<ListArgs>& table();
};

struct One {
  std::string name;
  std::uint64_t number = 0;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<One>& table();
};

struct LogArgs {
  std::string name;
  std::uint64_t number = 0;
  std::uint64_t deployment = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<LogArgs>& table();
};

// Registers preview_list, preview_get, preview_log, preview_redeploy and
// preview_delete, in that order.
void register_tools(kyv_server::server::mcp::Registry& r, const kyv_apps::apps::Apps& apps);

}  // namespace kyv_daemon::daemon::previews
