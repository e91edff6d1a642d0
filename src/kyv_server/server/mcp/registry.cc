/*
 * Holds the tools in registration order and looks them up by a linear scan for the exact name. A
 * name is checked for length, bytes and uniqueness before its tool is stored, so a refused tool
 * leaves the list unchanged.
 */
#include "kyv_server/server/mcp/registry.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_server::server::mcp {

using kyv_core::error::Error;

nlohmann::json Tool::describe() const {
  nlohmann::json out = {{"name", name}, {"description", description}, {"inputSchema", input_schema}};
  if (title) out["title"] = *title;
  if (annotations) out["annotations"] = *annotations;
  return out;
}

namespace {

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

void Registry::register_tool(Tool tool) {
  const std::string& n = tool.name;
  bool ok = !n.empty() && n.size() <= 128;
  for (char c : n) ok = ok && name_byte(c);
  if (!ok) throw Error::invalid(fmt::format("invalid tool name {}", kyv_core::text::quote(n)));
  if (find(n)) throw Error::invalid(fmt::format("tool {} registered twice", kyv_core::text::quote(n)));
  // Growing the vector can move the tools, so a pointer from an earlier find may dangle;
  // registration must end before calls begin.
  tools.push_back(std::move(tool));
}

const Tool* Registry::find(std::string_view name) const {
  for (const auto& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace kyv_server::server::mcp
