#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "kyv/commands.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/shorthand.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/text.h"

namespace kyv {

using kyv_core::error::Error;
using kyv_core::sandbox::Sandbox;

namespace {

std::optional<winsize> term_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return ws;
}

// The sandbox TARGET names: a compose service (with its exec defaults), a
// service's instance, or an instance of that name.
Sandbox resolve(const Ctx& ctx, const std::string& target) {
  auto project = ctx.maybe_load();
  if (project) {
    std::vector<std::string> names;
    for (const auto& [n, svc] : project->compose.services) names.push_back(n);
    std::sort(names.begin(), names.end());
    std::optional<std::string> service;
    std::string instance;
    if (std::find(names.begin(), names.end(), target) != names.end()) {
      service = target;
      instance = container_of(*project, target);
    } else {
      for (const auto& n : names) {
        if (container_of(*project, n) == target) {
          service = n;
          instance = target;
          break;
        }
      }
    }
    if (service) {
      const auto& spec = project->service(*service);
      return Sandbox::get(ctx.client(compose_project_of(*project)), instance).with_exec_defaults(spec.exec_defaults());
    }
    if (!ctx.files.empty()) {
      throw Error::invalid(
          fmt::format("no sandbox {} in {}", kyv_core::text::quote(target), project->files_display()));
    }
  }
  return Sandbox::get(ctx.client(), target);
}

}  // namespace

int instances::exec(const Ctx& ctx, const args::Matches& m) {
  Sandbox sandbox = resolve(ctx, *m.get("target"));

  bool tty = m.flag("tty") ? true : m.flag("no_tty") ? false : term_size(0) && term_size(1);
  kyv_core::exec::ExecOptions options;
  for (const auto& e : m.list("env")) {
    auto [k, v] = kyv_core::shorthand::key_value(e);
    options.env[k] = v;
  }
  if (auto ws = term_size(1); ws && ws->ws_col > 0 && ws->ws_row > 0) {
    options.width = ws->ws_col;
    options.height = ws->ws_row;
  }
  bool forward = !m.flag("no_stdin") && (tty || m.flag("interactive") || m.flag("no_tty"));
  if (!forward && !m.flag("no_stdin") && kyv_core::exec::stdin_has_input()) {
    std::fputs("kyv: stdin is not forwarded without -i (pass -i to feed it, -n to drop it quietly)\n", stderr);
  }
  options.stdin = forward ? kyv_core::exec::ExecStdin::inherit() : kyv_core::exec::ExecStdin::null();
  options.user = m.get("user");
  options.cwd = m.get("cwd");
  if (m.flag("login")) options.login = true;
  options.tty = tty;
  if (auto t = m.get("timeout")) {
    if (auto d = kyv_core::flex::parse_duration(*t)) options.timeout = d->to_nanos();
  }

  std::int32_t status = 0;
  try {
    status = sandbox.attach(m.list("argv"), options);
  } catch (const Error& e) {
    std::fprintf(stderr, "kyv: %s\n", e.message().c_str());
    return 125;
  }
  return status < 0 ? 0 : status > 255 ? 255 : status;
}

}  // namespace kyv
