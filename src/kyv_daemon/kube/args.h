// The instance view tools' argument records (act, look, files, exec), apart
// from their handlers so that the command line calls the tools with them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon::kube::act {

// The tools' arguments.
struct RestartArgs {
  std::string name;
  std::optional<std::string> org;
  bool wait = false;
  std::optional<std::string> timeout;
  static const kyv_core::record::Table<RestartArgs>& table();
};
struct InstanceRestartArgs {
  std::string name;
  std::optional<std::string> org;
  bool wait = false;
  std::optional<std::string> timeout;
  static const kyv_core::record::Table<InstanceRestartArgs>& table();
};
struct ScaleArgs {
  std::string name;
  std::optional<std::string> org;
  std::uint32_t replicas = 0;
  static const kyv_core::record::Table<ScaleArgs>& table();
};
inline constexpr ToolName<RestartArgs> kAppRestart{"app_restart"};
inline constexpr ToolName<ScaleArgs> kAppScale{"app_scale"};
inline constexpr ToolName<InstanceRestartArgs> kInstanceRestart{"instance_restart"};

}  // namespace kyv_daemon::daemon::kube::act

namespace kyv_daemon::daemon::kube::look {

// The tools' arguments.
struct ListArgs {
  std::optional<std::string> org, app, stack, service, kind, status;
  static const kyv_core::record::Table<ListArgs>& table();
};
struct GetArgs {
  std::optional<std::string> org;
  std::string name;
  std::optional<std::uint64_t> history;
  static const kyv_core::record::Table<GetArgs>& table();
};
struct LogsArgs {
  std::string name;
  std::optional<std::string> org;
  std::optional<std::uint32_t> replica;
  std::optional<std::uint64_t> tail;
  std::optional<std::string> since;
  static const kyv_core::record::Table<LogsArgs>& table();
};
struct TopArgs {
  std::string name;
  std::optional<std::string> org;
  bool history = false;
  static const kyv_core::record::Table<TopArgs>& table();
};
struct EventsArgs {
  std::string name;
  std::optional<std::string> org;
  std::uint64_t since = 0;
  std::optional<std::uint64_t> limit;
  bool stack_wide = false;
  static const kyv_core::record::Table<EventsArgs>& table();
};
inline constexpr ToolName<ListArgs> kInstanceList{"instance_list"};
inline constexpr ToolName<GetArgs> kInstanceGet{"instance_get"};
inline constexpr ToolName<LogsArgs> kAppLogs{"app_logs"};
inline constexpr ToolName<TopArgs> kAppTop{"app_top"};
inline constexpr ToolName<EventsArgs> kAppEvents{"app_events"};

}  // namespace kyv_daemon::daemon::kube::look

namespace kyv_daemon::daemon::kube::files {

// The tools' arguments.
struct ReadArgs {
  std::string name;
  std::optional<std::string> org;
  std::string path;
  std::optional<std::string> encoding;
  static const kyv_core::record::Table<ReadArgs>& table();
};
struct WriteArgs {
  std::string name;
  std::optional<std::string> org;
  std::string path;
  std::optional<std::string> encoding;
  std::optional<std::string> content;
  // Octal digits as text, or a number written in octal.
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  bool parents = true;
  static const kyv_core::record::Table<WriteArgs>& table();
  // The content never shows in a reading fault.
  static std::vector<std::string_view> secret_fields() { return {"content"}; }
};
inline constexpr ToolName<ReadArgs> kInstanceFileRead{"instance_file_read"};
inline constexpr ToolName<WriteArgs> kInstanceFileWrite{"instance_file_write"};

}  // namespace kyv_daemon::daemon::kube::files

namespace kyv_daemon::daemon::kube::exec {

// The tools' arguments.
// Each exec tool's record carries the command: argv, cwd, user, env, stdin
// and timeout.
struct ExecArgs {
  std::string name;
  std::optional<std::string> org;
  std::vector<std::string> argv;
  std::optional<std::uint32_t> replica;
  std::optional<std::string> instance;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin;
  std::optional<std::string> timeout;
  static const kyv_core::record::Table<ExecArgs>& table();
};
struct StackExecArgs {
  std::string name;
  std::optional<std::string> org;
  std::string service;
  std::vector<std::string> argv;
  std::optional<std::uint32_t> replica;
  std::optional<std::string> instance;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin;
  std::optional<std::string> timeout;
  static const kyv_core::record::Table<StackExecArgs>& table();
};
struct InstanceExecArgs {
  std::string name;
  std::optional<std::string> org;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin;
  std::optional<std::string> timeout;
  static const kyv_core::record::Table<InstanceExecArgs>& table();
};
inline constexpr ToolName<ExecArgs> kAppExec{"app_exec"};
inline constexpr ToolName<StackExecArgs> kStackExec{"stack_exec"};
inline constexpr ToolName<InstanceExecArgs> kInstanceExec{"instance_exec"};

}  // namespace kyv_daemon::daemon::kube::exec
