// The preview tools: show the per-pull-request previews of apps, read a
// preview deployment's log, redeploy and delete a preview. The apps
// service does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kyv_apps/apps.h"
#include "kyv_core/record.h"
#include "kyv_daemon/preview_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::previews {

// Registers preview_list, preview_get, preview_log, preview_redeploy and
// preview_delete, in that order.
void register_tools(kyv_server::server::mcp::Registry& r, const kyv_apps::apps::Apps& apps);

}  // namespace kyv_daemon::daemon::previews
