// The manifest tools: an app's whole definition out as one document, and
// a document applied back with a plan, a dry run and a refusal of silent
// removals.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_daemon/app_tools.h"

namespace kyv_daemon::daemon::apps::manifest {

// app_export, then app_apply.
void register_tools(kyv_server::server::mcp::Registry& r, const Ctx& ctx);

// What the audit log keeps of a tool call's arguments: the allow-listed
// keys, and for an app_apply of a document its app's name, project and
// environment (never the document).
nlohmann::json kept(std::string_view tool, const nlohmann::json& args);

}  // namespace kyv_daemon::daemon::apps::manifest
