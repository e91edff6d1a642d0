// The sandbox tools' argument records (but those of one named sandbox's
// tools), apart from their handlers so that the command line calls the
// tools with them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/record.h"
#include "kyv_core/record/node.h"
#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon {

// The sandbox tools' arguments.
inline constexpr char kSandboxName[] = "The sandbox, from sandbox_list.";
using SandboxNamed = NameArgs<kSandboxName>;

struct SandboxCreateArgs {
  // One compose service: an object, or YAML text, read once the rest is.
  kyv_core::record::Node spec;
  std::optional<bool> wait_ready;
  std::optional<std::string> expires;
  std::optional<std::string> idle_timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SandboxCreateArgs>& table();
};
struct SandboxListArgs {
  std::vector<std::string> labels;
  std::optional<std::string> kind;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SandboxListArgs>& table();
};
struct SandboxExecArgs {
  std::string name;
  std::optional<std::string> org;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin;
  std::optional<std::string> timeout;
  static const kyv_core::record::Table<SandboxExecArgs>& table();
};
struct SandboxExtendArgs {
  std::string name;
  std::optional<std::string> by;
  std::optional<std::string> idle_timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SandboxExtendArgs>& table();
};

inline constexpr ToolName<SandboxCreateArgs> kSandboxCreate{"sandbox_create"};
inline constexpr ToolName<SandboxListArgs> kSandboxList{"sandbox_list"};
inline constexpr ToolName<SandboxExecArgs> kSandboxExec{"sandbox_exec"};
inline constexpr ToolName<SandboxNamed> kSandboxRemove{"sandbox_remove"};
inline constexpr ToolName<SandboxExtendArgs> kSandboxExtend{"sandbox_extend"};

}  // namespace kyv_daemon::daemon
