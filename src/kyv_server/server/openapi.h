// The OpenAPI 3.1 document of a listener's HTTP surface, built per request
// from the tools it admits, and the workspace resource's routing table that
// the document and the endpoint's dispatcher both read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_server/server/mcp/registry.h"

namespace kyv_server::server::openapi {

// How a path relates to the tools: the tool that does the same
// ("x-kyv-tool"), or why no tool offers it ("x-kyv-browser-only").
struct Marker {
  enum class Kind { Tool, BrowserOnly, None };
  Kind kind = Kind::None;
  std::string_view text;
};

struct WorkspaceRoute {
  std::string_view suffix;  // after /orgs/{org}/api/v1/workspace
  std::string_view method;  // upper case
  std::string_view tool;
};
std::span<const WorkspaceRoute> workspace_routes();

struct QueryParam {
  std::string_view name, type, description;
};

// One fixed, non-tool path of the surface.
struct Surface {
  Marker marker;
  std::string_view method;  // lower case
  std::string_view path;
  std::string_view summary;
  std::string_view description;
  std::string_view kind;  // "json", "sse", "websocket" or "image"
  std::vector<QueryParam> query;
  bool secured = true;
};
const std::vector<Surface>& surfaces();

// The admitted tools, in registry order. Cannot fail.
nlohmann::json document(const std::vector<const mcp::Tool*>& tools);
// The same document as the text that is served: byte for byte
// `document(tools)` written compactly (the listener-independent parts are
// written once per process, the tools' parts per call).
std::string document_text(const std::vector<const mcp::Tool*>& tools);

// The tool's path and path item. Definitions of its input schema ("$defs")
// move into `component_schemas` with their references rewritten.
std::pair<std::string, nlohmann::json> tool_op(const mcp::Tool& tool, nlohmann::json& component_schemas);
struct PathOp {
  std::string path, method;
  nlohmann::json op;
};
PathOp workspace_op(const WorkspaceRoute& row, const mcp::Tool& tool);
nlohmann::json surface_op(const Surface& s);
nlohmann::json tool_ok();
nlohmann::json tool_error();
// One string path parameter per "{name}" segment, with what it is when
// the name is one the routes use.
nlohmann::json path_params(std::string_view path);
std::string op_id(std::string_view method, std::string_view path);

// The tool behind (tail, method), or the methods the tail takes (empty for
// an unknown tail). "/" counts as the empty tail.
std::variant<std::string, std::vector<std::string>> workspace_tool(std::string_view tail, std::string_view method);

}  // namespace kyv_server::server::openapi
