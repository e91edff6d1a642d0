// sandbox_exec: one command run to its end, answered with its exit code
// and the end of each output stream.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon {

namespace record = kyv_core::record;
using kyv_core::error::Error;

const record::Table<SandboxExecArgs>& SandboxExecArgs::table() {
  static const record::Table<SandboxExecArgs> t(
      "SandboxExecArgs",
      {
          record::field("name", &SandboxExecArgs::name).require().nonempty().describe(kSandboxName),
          record::field("org", &SandboxExecArgs::org),
          record::field("argv", &SandboxExecArgs::argv)
              .require()
              .constrain({{"minItems", 1}})
              .describe("The program and its arguments, e.g. [\"ls\", \"-l\"]; no shell runs unless you run one."),
          record::field("cwd", &SandboxExecArgs::cwd)
              .describe(kCommandCwd),
          record::field("user", &SandboxExecArgs::user)
              .describe("A guest user name, uid or uid:gid (default: the instance's default, root)."),
          record::field("env", &SandboxExecArgs::env).describe("Variables to set for the command, {NAME: value}."),
          record::field("stdin", &SandboxExecArgs::stdin).describe("Text fed to the command's stdin."),
          record::field("timeout", &SandboxExecArgs::timeout).describe("Kill after this long, e.g. 30s (default 10m)."),
      });
  return t;
}

Json sandbox_exec(const DaemonRef& d, const SandboxExecArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  const auto client = d->oc(a.org);
  auto [sandbox, info] = d->reach(caller, client, a.name);
  d->workspaces->mark_active(project_of(org), a.name);

  std::chrono::nanoseconds limit = std::chrono::seconds(600);
  if (a.timeout) {
    auto parsed = kyv_core::flex::parse_duration(*a.timeout);
    if (!parsed) throw Error::invalid(parsed.error());
    limit = parsed->to_nanos();
  }
  kyv_core::exec::ExecOptions options;
  options.cwd = a.cwd;
  options.user = a.user;
  options.env = a.env;
  if (a.stdin) options.stdin = kyv_core::exec::ExecStdin::data(*a.stdin);
  options.timeout = limit;
  options.tty = false;

  kyv_core::exec::ExecTail tail;
  try {
    tail = sandbox.exec_stream(a.argv, options).collect_tail(kCapBytes);
  } catch (const Error& e) {
    if (!e.get<kyv_core::error::ExecTimeout>()) throw;
    throw Error::invalid(fmt::format("timed out after {} and was killed", kyv_core::error::format_duration(limit)));
  }
  auto [out, out_cut] = cap(tail.stdout);
  auto [err, err_cut] = cap(tail.stderr);
  return Json{{"exit_code", tail.exit_code},
              {"stdout", std::move(out)},
              {"stderr", std::move(err)},
              {"truncated", tail.stdout_cut || tail.stderr_cut || out_cut || err_cut}};
}

}  // namespace kyv_daemon::daemon
