// `guide`: the daemon's built-in manual for agents, one of nine fixed
// Markdown topics per call, the same for every caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::guide {

// The topics in their fixed order: (name, Markdown).
const std::pair<std::string_view, std::string_view>* topics(std::size_t& count);

// The tool's arguments: the topic (start when absent) and the org, which
// changes nothing.
struct GuideArgs {
  std::optional<std::string> topic{};
  std::optional<std::string> org{};
  static const kyv_core::record::Table<GuideArgs>& table();
};
inline constexpr ToolName<GuideArgs> kGuide{"guide"};

// The handler: {"topic", "text"} for the asked topic (start by default).
nlohmann::json answer(const GuideArgs& args);

void register_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::guide
