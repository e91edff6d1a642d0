#include "kyv_daemon/terminal.h"

#include <tuple>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/text.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/herdr.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/remote.h"
#include "kyv_server/servers/upgrade.h"

namespace kyv_daemon::daemon::terminal {

using kyv_core::error::Error;
namespace ctl = kyv_core::stack::controller;
namespace exec = kyv_core::exec;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Env workspace_env(std::string_view user) {
  if (user == "root") return {"root", "/root"};
  return {std::string(user), "/home/" + std::string(user)};
}

const std::vector<std::string>& login_shell() {
  static const std::vector<std::string> argv = {
      "/bin/sh", "-c", "if command -v bash >/dev/null 2>&1; then exec bash -l; fi; exec sh -l"};
  return argv;
}

ExecPty::ExecPty(exec::ExecStream stream, std::string instance)
    : stream_(std::move(stream)), controller_(stream_.controller()), instance_(std::move(instance)) {}

ExecPty::~ExecPty() = default;

void ExecPty::input(std::string_view bytes) { controller_.write_stdin(bytes); }

void ExecPty::resize(std::uint16_t cols, std::uint16_t rows) {
  try {
    controller_.resize(cols, rows);
  } catch (const Error&) {
    // A resize that does not reach the command changes nothing else.
  }
}

PtyOutput ExecPty::output(std::chrono::milliseconds wait) {
  using namespace kyv_server::server::terminal;
  if (closed_) return PtyExited{};
  auto polled = stream_.events.recv_for(wait);
  if (polled.item) return PtyData{std::move(polled.item->bytes)};
  if (!polled.ended) return PtyIdle{};
  closed_ = true;
  try {
    return PtyExited{stream_.finish()};
  } catch (const Error& e) {
    return PtyFailed{
        fmt::format("the shell could not run: {}. Images built FROM scratch have no /bin/sh", e.message())};
  }
}

void ExecPty::close() {
  if (!closed_) {
    try {
      controller_.signal(9);
    } catch (const Error&) {
      // The command may be gone already.
    }
    closed_ = true;
  }
  session_.reset();
}

std::unique_ptr<ExecPty> shell(const kyv_core::client::Client& client, std::string_view instance, std::uint16_t cols,
                               std::uint16_t rows, const std::optional<Env>& env, std::vector<std::string> argv) {
  auto sandbox = kyv_core::sandbox::Sandbox::get(client, instance);
  exec::ExecOptions o;
  o.env["TERM"] = "xterm-256color";
  if (env) {
    o.env["HOME"] = env->home;
    o.env["USER"] = env->user;
    o.env["LOGNAME"] = env->user;
    // The workspace's user, in its home: a shell left as root there would
    // leave root-owned files in the user's home.
    o.user = env->user;
    o.cwd = env->home;
  }
  o.tty = true;
  o.width = cols;
  o.height = rows;
  o.stdin = exec::ExecStdin::piped();
  try {
    auto stream = sandbox.exec_stream(argv, o);
    return std::make_unique<ExecPty>(std::move(stream), std::string(instance));
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("cannot start a shell in {}: {}", instance, e.message()));
  }
}

const ctl::InstanceStatus& pick_replica(const ctl::ServiceStatus& s, std::string_view app,
                                        std::optional<std::uint32_t> slot) {
  if (slot) {
    for (const auto& i : s.instances) {
      if (i.slot != *slot) continue;
      if (i.status != "Running") {
        throw Error::invalid(fmt::format("replica {} is {}, not running", *slot, lower(i.status)));
      }
      return i;
    }
    throw Error::not_found_message(fmt::format("{} has no replica {}", app, *slot));
  }
  const ctl::InstanceStatus* best = nullptr;
  for (const auto& i : s.instances) {
    if (i.status != "Running") continue;
    if (!best || std::tuple(!i.in_rotation, i.slot) < std::tuple(!best->in_rotation, best->slot)) best = &i;
  }
  if (!best) throw Error::not_found_message(fmt::format("{} has no running replica", app));
  return *best;
}

namespace {

std::unique_ptr<Pty> open_app(const Daemon& d, const Caller& caller, const OrgId& org,
                              const kyv_core::client::Client& client, const TermRequest& req) {
  auto app = d.apps->get(org, req.app);
  std::string stack = kyv_apps::app::stack_name(app.project, app.environment);
  std::string qualified = org.str() == "default" ? stack : org.str() + "/" + stack;
  std::optional<ctl::StackStatus> status;
  if (d.controller) {
    try {
      status = d.controller->status(qualified);
    } catch (const Error&) {
      // Any failure reads as an app with nothing deployed.
    }
  }
  const ctl::ServiceStatus* service = nullptr;
  if (status) {
    for (const auto& s : status->services) {
      if (s.service == req.app) {
        service = &s;
        break;
      }
    }
  }
  if (!service) throw Error::not_found_message(fmt::format("{} is not deployed", req.app));
  const auto& replica = pick_replica(*service, req.app, req.slot);
  auto pty = shell(client, replica.name, req.cols, req.rows, std::nullopt, login_shell());
  d.controller->service_event("info", qualified, req.app,
                              fmt::format("terminal opened on replica {} by {}", replica.slot, caller.text()));
  return pty;
}

std::unique_ptr<Pty> open_instance(const Daemon& d, const Caller& caller, const OrgId& org,
                                   const kyv_core::client::Client& client, const TermRequest& req) {
  const std::string& name = *req.instance;
  auto [sandbox, info] = d.reach(caller, client, name);
  if (info.status != "Running") {
    throw Error::invalid(fmt::format("{} is {}, not running", name, lower(info.status)));
  }
  std::optional<workspace::Workspace> ws;
  if (auto it = info.config.find("user.kyv.workspace"); it != info.config.end()) {
    try {
      ws = d.workspaces->store().get(org, it->second);
    } catch (const Error&) {
      // An unreadable record is no workspace.
    }
  }
  std::optional<Env> env;
  if (ws) env = workspace_env(ws->user);
  std::vector<std::string> argv = login_shell();
  if (req.session) {
    if (!ws) throw Error::invalid("named terminal sessions are for workspaces");
    herdr::Herdr h(client, *ws);
    argv = herdr::attach_argv(h.ensure_session(*req.session));
  }
  auto pty = shell(client, name, req.cols, req.rows, env, std::move(argv));
  pty->attach(d.workspaces->session(org.project(), name));
  return pty;
}

}  // namespace

Hook terminal(std::shared_ptr<const Daemon> d) {
  return [d = std::move(d)](const Caller& caller, const OrgId& org, const TermRequest& req) -> std::unique_ptr<Pty> {
    // An org placed on another server: its agent opens the terminal, and
    // this host's incusd is never asked.
    if (d->servers) {
      if (auto server = d->servers->placement(org)) {
        auto assertion = kyv_server::servers::wire::Assertion::for_caller(caller);
        if (!assertion) throw Error::forbidden(fmt::format("{} cannot open a terminal", caller.text()));
        kyv_server::servers::upgrade::compatible(*server, d->servers->health(*server).heartbeat, 1);
        return kyv_server::servers::client::terminal(d->servers->client(*server), *assertion, org, req);
      }
    }
    auto client = kyv_core::org::client(d->client, org);
    if (!req.instance) return open_app(*d, caller, org, client, req);
    return open_instance(*d, caller, org, client, req);
  };
}

}  // namespace kyv_daemon::daemon::terminal
