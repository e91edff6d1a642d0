#include "kyv_server/server/openapi.h"

namespace kyv_server::server::openapi {

namespace {

struct Row {
  std::string_view tail, method, tool;
};

constexpr Row kWorkspace[] = {
    {"", "GET", "workspace_get"},
    {"", "POST", "workspace_create"},
    {"", "PATCH", "workspace_update"},
    {"", "DELETE", "workspace_delete"},
    {"/start", "POST", "workspace_start"},
    {"/stop", "POST", "workspace_stop"},
    {"/restart", "POST", "workspace_restart"},
    {"/rebuild", "POST", "workspace_rebuild"},
    {"/token/rotate", "POST", "workspace_token_rotate"},
    {"/settings", "GET", "workspace_settings"},
    {"/settings", "PATCH", "workspace_settings"},
};

}  // namespace

nlohmann::json document(const std::vector<const mcp::Tool*>& tools) {
  nlohmann::json paths = nlohmann::json::object();
  for (const auto* t : tools) {
    nlohmann::json op = {{"operationId", t->name},
                         {"description", t->description},
                         {"requestBody",
                          {{"content", {{"application/json", {{"schema", t->input_schema}}}}}}},
                         {"responses", {{"200", {{"description", "the tool's result"}}}}}};
    if (t->title) op["summary"] = *t->title;
    paths["/api/v1/tools/" + t->name] = {{"post", op}};
  }
  return {{"openapi", "3.0.3"}, {"info", {{"title", "kyv"}, {"version", "1.8.0"}}}, {"paths", paths}};
}

std::variant<std::string, std::vector<std::string>> workspace_tool(std::string_view tail, std::string_view method) {
  if (tail == "/") tail = "";
  std::vector<std::string> methods;
  for (const auto& r : kWorkspace) {
    if (r.tail != tail) continue;
    if (r.method == method) return std::string(r.tool);
    methods.emplace_back(r.method);
  }
  return methods;
}

}  // namespace kyv_server::server::openapi
