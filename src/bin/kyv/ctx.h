// The command context every handler receives (the global options, the
// compose project, the incusd client, progress lines) and the one road to
// the daemon's tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/compose.h"
#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

namespace kyv {

struct Global;

using Duration = std::chrono::nanoseconds;
using Progress = std::function<void(std::string_view line)>;

struct Ctx {
  std::vector<std::string> files;  // top-level -f first, then the command's own
  std::vector<std::string> env_files;
  std::optional<std::string> socket;
  std::optional<std::string> project;
  std::optional<std::string> org;
  std::optional<std::string> project_name;
  std::optional<Duration> create_timeout;
  bool quiet = false;

  static Ctx from(const Global& g);

  // The compose project of the files (or the default file); the loader's error.
  kyv_core::compose::Project load() const;
  // No project when no file was given and the working directory has no
  // default compose file.
  std::optional<kyv_core::compose::Project> maybe_load() const;
  // The incusd client: --project, else the org's "kyv-<org>", else the
  // fallback, else no project. An invalid org name is an Invalid error.
  kyv_core::client::Client client(const std::optional<std::string>& fallback = std::nullopt) const;
  // Prints each line on stderr, unless quiet.
  Progress report() const;
};

// The compose file's own incus project, when it names one.
std::optional<std::string> compose_project_of(const kyv_core::compose::Project& p);
// The instance a compose service runs in ("" when it names none).
std::string container_of(const kyv_core::compose::Project& p, const std::string& service);

// KYV_SERVE_SOCKET, else $XDG_RUNTIME_DIR/kyv/serve.sock, else
// serve.sock in "kyv-<uid>" under the temporary directory. Creates nothing.
std::filesystem::path daemon_socket_path();
// kyv serve's state directory as commands on this host find it:
// KYV_SERVE_STATE_DIR when set and not empty, else the state root.
std::filesystem::path serve_state_dir();

// What the kyv serve on this machine's socket says of its state directory:
// the directory, or why it said nothing (`failure`).
struct DaemonState {
  std::filesystem::path socket;
  std::optional<std::filesystem::path> dir;
  std::string failure;
};
// Asked over the socket only (a daemon reached through KYV_URL keeps its
// state on its own host); nothing when no socket is there.
std::optional<DaemonState> local_daemon_state();

// The environment lookup `call` reads; tests replace it.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// Whether `call` goes to the daemon on this machine's socket (true) or to
// KYV_URL (false): paths on this machine mean something only to the first.
bool calls_local_daemon(const Getenv& getenv);
bool calls_local_daemon();

// One tool call: the local daemon when its socket exists, else KYV_URL with
// KYV_TOKEN, else the local socket anyway (which fails with the hint to
// start the daemon).
nlohmann::json call(const std::string& tool, const nlohmann::json& arguments, Duration deadline);

// The same for the platform's tools, which act in no org (the fleet's):
// over KYV_URL they take the route of no org, where an org's route would
// narrow a platform admin to that org.
nlohmann::json call_platform(const std::string& tool, const nlohmann::json& arguments, Duration deadline);

nlohmann::json call_with(const std::string& tool, const nlohmann::json& arguments, Duration deadline,
                         const Getenv& getenv, bool in_org = true);

// `call` and `call_platform` as values, for the seams tests replace: a
// function of the tool's name, its arguments and the deadline (the names
// above are overloaded, so they cannot be taken as one function).
inline nlohmann::json call_named(const std::string& tool, const nlohmann::json& arguments, Duration deadline) {
  return call(tool, arguments, deadline);
}
inline nlohmann::json call_platform_named(const std::string& tool, const nlohmann::json& arguments,
                                          Duration deadline) {
  return call_platform(tool, arguments, deadline);
}

// A tool named with its argument record.
template <class A>
using Tool = kyv_daemon::daemon::ToolName<A>;

// The record as the tool's arguments, as the record writes it: an absent
// optional and an empty list or map are left out, which the daemon reads as
// absent; every other field is written with its value.
template <class A>
nlohmann::json tool_arguments(const A& args) {
  return kyv_core::record::to_json_value(args);
}

// A tool called with its own argument record, so an argument the tool does
// not take cannot be written: `call(kStackScale, {.name = n, .org = ctx.org,
// .service = s, .replicas = r}, deadline)`.
template <class A>
nlohmann::json call(Tool<A> tool, const A& args, Duration deadline) {
  return call(std::string(tool.name), tool_arguments(args), deadline);
}
template <class A>
nlohmann::json call_platform(Tool<A> tool, const A& args, Duration deadline) {
  return call_platform(std::string(tool.name), tool_arguments(args), deadline);
}

// A tool's arguments built as JSON where its record cannot carry them as
// they are sent: a user's patch whose every key the daemon must see, or a
// builder the dashboard shares. A test reads each such builder's output
// with the tool's record.
template <class A>
nlohmann::json call_json(Tool<A> tool, const nlohmann::json& args, Duration deadline) {
  return call(std::string(tool.name), args, deadline);
}

// A tool's call in the command's org (--org; none: the daemon's default),
// whatever org the record held.
template <class A>
nlohmann::json call_in(const std::optional<std::string>& org, Tool<A> tool, A args, Duration deadline) {
  args.org = org;
  return call(tool, args, deadline);
}

// A tool's call through a seam tests replace, a function of the tool's
// name, its arguments and the deadline.
template <class F, class A>
nlohmann::json call_via(const F& via, Tool<A> tool, const A& args, Duration deadline) {
  return via(std::string(tool.name), tool_arguments(args), deadline);
}
template <class F, class A>
nlohmann::json call_json_via(const F& via, Tool<A> tool, const nlohmann::json& args, Duration deadline) {
  return via(std::string(tool.name), args, deadline);
}

}  // namespace kyv
