// Two spellings a tool call may use beside its schema's own: `app` for an
// app tool's `name`, and `command` (a shell line) for `argv`. The call is
// rewritten to the schema's names before it is authorized and run.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv_server::server::aliases {

// The arguments with the aliases the tool's schema lacks moved to the
// members it declares; anything not recognised passes through.
nlohmann::json alias_args(std::string_view tool_name, const nlohmann::json& input_schema, nlohmann::json args);

// The same for a registered tool (its name and input schema).
template <class Tool>
nlohmann::json alias_args(const Tool& tool, nlohmann::json args) {
  return alias_args(tool.name, tool.input_schema, std::move(args));
}

}  // namespace kyv_server::server::aliases
