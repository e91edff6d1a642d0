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

namespace {

struct ExecArgs {
  std::string name;
  std::optional<std::string> org;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin;
  std::optional<std::string> timeout;

  static const record::Table<ExecArgs>& table() {
    static const record::Table<ExecArgs> t("A", record::Unknown::Skip,
                                           {
                                               record::field("name", &ExecArgs::name).require(),
                                               record::field("org", &ExecArgs::org),
                                               record::field("argv", &ExecArgs::argv).require(),
                                               record::field("cwd", &ExecArgs::cwd),
                                               record::field("user", &ExecArgs::user),
                                               record::field("env", &ExecArgs::env),
                                               record::field("stdin", &ExecArgs::stdin),
                                               record::field("timeout", &ExecArgs::timeout),
                                           });
    return t;
  }
};

}  // namespace

Json sandbox_exec(const DaemonRef& d, Json raw, const Caller& caller) {
  const OrgId org = arg_org(raw);
  auto a = args<ExecArgs>(std::move(raw));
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
