// The OpenAPI document of the HTTP surface and the workspace resource's
// routing table.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_server/server/mcp/registry.h"

namespace kyv_server::server::openapi {

// The permitted tools, in registration order.
nlohmann::json document(const std::vector<const mcp::Tool*>& tools);

// The tool behind (tail, method), or the methods the tail takes (empty for
// an unknown tail). "/" counts as the empty tail.
std::variant<std::string, std::vector<std::string>> workspace_tool(std::string_view tail, std::string_view method);

}  // namespace kyv_server::server::openapi
