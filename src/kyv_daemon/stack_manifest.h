// The compose text a deployed stack runs from, ready to deploy again, and
// the two read-only tools over it: stack_export and stack_validate.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/record/node.h"
#include "kyv_core/stack/def.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/stack_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::tools::stack_manifest {

// The stack's text as written when it keeps one; otherwise the resolved
// file with file- and environment-valued secrets named as the external
// store secrets holding them, the managed domains taken out and every "$"
// doubled, so that deploying it again gives the same values.
std::string source_text(const kyv_core::stack::StackDef& def);

// Doubles every "$" of every string in the value (keys included).
void escape_dollars(kyv_core::record::node::Node& value);

// (project, environment) of the project environment owning the stack, two
// nulls when none does; never fails.
std::pair<nlohmann::json, nlohmann::json> owner_json(const Daemon& d, const kyv_core::org::OrgId& org,
                                                     std::string_view stack);

// stack_validate's arguments.
struct ValidateArgs {
  std::string name;
  std::string compose;
  std::map<std::string, std::string> vars;
  std::optional<std::string> org;
  std::optional<std::string> project;
  std::optional<std::string> environment;
  static const kyv_core::record::Table<ValidateArgs>& table();
};

inline constexpr ToolName<StackNamed> kStackExport{"stack_export"};
inline constexpr ToolName<ValidateArgs> kStackValidate{"stack_validate"};

void stack_export_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);
void stack_validate_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::tools::stack_manifest
