#include "kyv/ctx.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/remote.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/org.h"
#include "kyv_core/process.h"
#include "kyv_core/serve_client.h"
#include "kyv_core/stack/store.h"
#include "kyv_core/text.h"

namespace kyv {

using kyv_core::error::Error;

namespace {

std::optional<std::string> process_getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> utf8_env(const Getenv& getenv, const std::string& name) {
  auto v = getenv(name);
  if (!v || !kyv_core::text::is_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

Ctx Ctx::from(const Global& g) {
  Ctx c;
  c.files = g.files;
  c.env_files = g.env_files;
  c.socket = g.socket;
  c.project = g.project;
  c.org = g.org;
  c.project_name = g.project_name;
  if (g.create_timeout) {
    // The parser has checked the value already.
    if (auto d = kyv_core::flex::parse_duration(*g.create_timeout)) c.create_timeout = d->to_nanos();
  }
  c.quiet = g.quiet;
  return c;
}

kyv_core::compose::Project Ctx::load() const {
  kyv_core::compose::LoadOptions opts;
  for (const auto& f : files) opts.files.emplace_back(f);
  for (const auto& f : env_files) opts.env_files.emplace_back(f);
  opts.project_name = project_name;
  opts.environment = kyv_core::compose::process_environment();
  return kyv_core::compose::load(opts);
}

std::optional<kyv_core::compose::Project> Ctx::maybe_load() const {
  if (!files.empty()) return load();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) throw Error(kyv_core::error::IoError::from_errno(ec.value()));
  if (!kyv_core::compose::find_default(cwd)) return std::nullopt;
  return load();
}

kyv_core::client::Client Ctx::client(const std::optional<std::string>& fallback) const {
  kyv_core::client::Client c;
  c.socket = socket ? std::filesystem::path(*socket) : kyv_core::client::Client::default_socket();
  if (create_timeout) c.create_timeout = *create_timeout;
  if (org) {
    kyv_core::org::OrgId::parse(*org);  // throws the org-name error
    return c.in_project(project ? *project : "kyv-" + *org);
  }
  if (project) return c.in_project(*project);
  if (fallback) return c.in_project(*fallback);
  return c;
}

Progress Ctx::report() const {
  bool q = quiet;
  return [q](std::string_view line) {
    if (q) return;
    std::string text = fmt::format("{}\n", line);
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
}

std::optional<std::string> compose_project_of(const kyv_core::compose::Project& p) {
  const auto& v = p.compose.incus_project;
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string container_of(const kyv_core::compose::Project& p, const std::string& service) {
  return p.service(service).container_name.value_or(std::string());
}

std::filesystem::path daemon_socket_path() { return kyv_core::serve_client::default_socket_path(); }

std::filesystem::path serve_state_dir() {
  if (auto v = kyv_core::process::env("KYV_SERVE_STATE_DIR")) return *v;
  return kyv_core::stack::Store::default_dir();
}

namespace {

bool socket_exists(const std::filesystem::path& socket) {
  std::error_code ec;
  return std::filesystem::symlink_status(socket, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

std::optional<DaemonState> local_daemon_state() {
  DaemonState out{daemon_socket_path(), std::nullopt, {}};
  if (!socket_exists(out.socket)) return std::nullopt;
  try {
    // The daemon's own tool, which platform admins and this socket's user
    // may call; it names the directory it opened its stores in.
    auto answer = kyv_core::serve_client::call_tool(out.socket, "server_status", nlohmann::json::object(),
                                                    std::chrono::seconds(10));
    if (answer.is_object() && answer.contains("state_dir") && answer["state_dir"].is_string() &&
        !answer["state_dir"].get<std::string>().empty()) {
      out.dir = answer["state_dir"].get<std::string>();
    } else {
      out.failure = "its answer names no state directory";
    }
  } catch (const Error& e) {
    out.failure = e.message();
  }
  return out;
}

bool calls_local_daemon(const Getenv& getenv) {
  if (socket_exists(daemon_socket_path())) return true;
  return !ssh::RemoteArgs{}.or_env(getenv).url;
}

bool calls_local_daemon() { return calls_local_daemon(process_getenv); }

nlohmann::json call(const std::string& tool, const nlohmann::json& arguments, Duration deadline) {
  return call_with(tool, arguments, deadline, process_getenv);
}

nlohmann::json call_platform(const std::string& tool, const nlohmann::json& arguments, Duration deadline) {
  return call_with(tool, arguments, deadline, process_getenv, false);
}

nlohmann::json call_with(const std::string& tool, const nlohmann::json& arguments, Duration deadline,
                         const Getenv& getenv, bool in_org) {
  std::filesystem::path socket = daemon_socket_path();
  auto local = [&] {
    try {
      return kyv_core::serve_client::call_tool(socket, tool, arguments, deadline);
    } catch (const Error& e) {
      // The peer's uid is checked on connect, so a socket in a shared
      // directory that someone else serves ends here too.
      if (e.kind() != kyv_core::error::Kind::Io) throw;
      throw Error::invalid(
          fmt::format("{}; start it with `kyv serve`, or install it with `kyv serve install`", e.message()));
    }
  };
  if (socket_exists(socket)) return local();
  ssh::RemoteArgs remote = ssh::RemoteArgs{}.or_env(getenv);
  if (!remote.url) return local();
  std::string org;  // none: the route of no org
  if (in_org) {
    org = "default";
    if (arguments.is_object() && arguments.contains("org") && arguments["org"].is_string()) {
      org = arguments["org"].get<std::string>();
    } else if (auto v = utf8_env(getenv, "KYV_ORG"); v && !v->empty()) {
      org = *v;
    }
  }
  auto r = remote.remote(getenv);
  // The exchange waits as long as the call may take.
  r.limit = deadline;
  return r.call_tool(org, tool, arguments);
}

}  // namespace kyv
