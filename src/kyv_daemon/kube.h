// The instance views' shared pieces: the registration of the kubectl-like
// tools (look, exec, act, files), the annotations each gets, the details an
// audit row keeps of a call, the log window the logs tools cut their output
// with, and the lookups the tools share: an app's stack and service, an
// instance's labels and the files kyv delivers into a service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/sandbox.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/stack/controller/status.h"

#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/hooks.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::kube {

using DaemonRef = std::shared_ptr<const Daemon>;

// The thirteen instance-view tools, after the sandbox tools: look, exec,
// act, files. A refused registration throws and ends the chain.
void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann& ann);

// The hints of a tool of the family by its name: the views read, the file
// read reads secrets, the rest change.
Hints hints(std::string_view tool);

// Adds one tool of the family with its title and description, its hints by
// its name.
template <class A>
void add(kyv_server::server::mcp::Registry& r, const DaemonRef& d, ToolName<A> tool, const char* title,
         const char* description, nlohmann::json (*h)(const DaemonRef&, const A&, const Caller&)) {
  add_tool(r, tool, {title, description, hints(tool.name)}, [d, h](A a, const Caller& caller) { return h(d, a, caller); });
}

// The instance views' arguments.
inline constexpr char kInstanceName[] = "The instance's name, from instance_list.";
inline constexpr char kAppName[] = "The app's name (`app` is accepted as an alias).";





// What an audit row keeps of a call: its allow-listed arguments; for the
// exec, act and file tools the names and sizes of what was sent (never a
// content, an input or an environment value); `read_only` for a read-only
// call; `scope` for a principal narrowed to one org. Every row's details
// come from this one place.
nlohmann::json details(const kyv_server::server::mcp::Audited& call);
// The instance-view keys of the exec and file tools' arguments.
nlohmann::json audit_details(const nlohmann::json& args);

// An app, its stack key and its service's live status.
struct AppService {
  AppInfo app;
  std::string stack;
  kyv_core::stack::controller::ServiceStatus service;
};
// NotFound "{} is not deployed" when the stack or its service is not
// running; the apps service's own errors pass through.
AppService app_service(const Daemon& d, const OrgId& org, std::string_view app);

// The instance's "user." config keys without the prefix, by name.
std::map<std::string, std::string> labels_of(const kyv_core::sandbox::SandboxInfo& info);

// The guest paths kyv writes from org secrets: the app's files, then the
// service's secrets, then its file-delivered environment secrets by name.
std::vector<std::string> managed_files(const AppInfo* app, const kyv_core::spec::SandboxSpec* service);

// A stack label that fails the stack-name rule counts as none.
std::optional<std::string> stack_label(const std::map<std::string, std::string>& labels);

namespace look {

// A `since` text as milliseconds since the epoch: a duration back from
// now (saturating far in the past), else an RFC 3339 time.
std::int64_t since_cutoff(std::string_view since);

// The timestamp a log line starts with (a journal's +HHMM offset read as
// +HH:MM), in milliseconds; none for a line without one.
std::optional<std::int64_t> line_stamp(std::string_view line);

// Cuts each text in place: with a cutoff, drops stamped lines before it
// (unstamped lines go with the stamped line above them), then keeps the
// last `tail` lines. False when a cutoff was given and some non-empty text
// had no stamped line at all (that text is then kept whole).
bool window_logs(std::map<std::string, std::string>& logs, std::optional<std::int64_t> since, std::uint64_t tail);

}  // namespace look
}  // namespace kyv_daemon::daemon::kube
