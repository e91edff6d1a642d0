/*
 * Renames members of a tool call's arguments to those the schema declares, and returns them
 * unchanged when either side is not an object.
 */
#include "kyv_server/server/aliases.h"

namespace kyv_server::server::aliases {

nlohmann::json alias_args(std::string_view tool_name, const nlohmann::json& input_schema, nlohmann::json args) {
  if (!args.is_object() || !input_schema.is_object()) return args;
  auto props_it = input_schema.find("properties");
  if (props_it == input_schema.end() || !props_it->is_object()) return args;
  const nlohmann::json& props = *props_it;
  // The declared name must be absent from the arguments, so a rename cannot overwrite a value
  // given explicitly.
  if (tool_name.size() > 3 && tool_name.starts_with("app_") && props.contains("name") && !props.contains("app") &&
      !args.contains("name")) {
    if (auto it = args.find("app"); it != args.end()) {
      nlohmann::json v = std::move(*it);
      args.erase(it);
      args["name"] = std::move(v);
    }
  }
  if (props.contains("argv") && !props.contains("command") && !args.contains("argv")) {
    if (auto it = args.find("command"); it != args.end()) {
      nlohmann::json v = std::move(*it);
      args.erase(it);
      // The string ls -l becomes ["sh", "-c", "ls -l"]; a value of another type is moved over as
      // it is.
      args["argv"] = v.is_string() ? nlohmann::json::array({"sh", "-c", v}) : std::move(v);
    }
  }
  return args;
}

}  // namespace kyv_server::server::aliases
