// Installing a supervised service's unit in its guest, and the guest-side
// helpers the rest of the module shares.
#include <fmt/format.h>

#include <chrono>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/supervise.h"
#include "kyv_core/supervise/wait.h"
#include "kyv_core/text.h"

namespace kyv_core::supervise {

namespace {

using error::Error;
using namespace std::chrono_literals;

constexpr std::string_view unit_dir = "/etc/systemd/system";
constexpr std::string_view env_dir = "/etc/kyv";

// How long systemd is given to finish booting.
constexpr auto systemd_wait = 119s;

std::string trimmed(const std::string& bytes) { return std::string(text::trim(text::lossy_utf8(bytes))); }

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

std::optional<std::string> login_shell_of(const sandbox::Sandbox& sandbox, const ServiceUnit& unit) {
  if (!unit.exec.login) return std::nullopt;
  exec::GuestUser account =
      exec::user::resolve_user(sandbox.client(), sandbox.instance_name(), unit.user.value_or("root"));
  if (!account.shell || account.shell->empty()) return std::nullopt;
  const std::string& shell = *account.shell;
  if (ends_with(shell, "nologin") || ends_with(shell, "/false")) return std::nullopt;
  return shell;
}

// Whether the guest's file holds exactly these bytes.
bool same_file(const client::Client& client, std::string_view instance, std::string_view path,
               const std::string& want) {
  std::optional<std::string> have = client.read_file(instance, path);
  return have && *have == want;
}

}  // namespace

void wait::for_systemd(std::string_view instance, const std::function<exec::ExecOutput()>& attempt,
                       clock::Clock& clk) {
  auto start = clk.now();
  for (;;) {
    exec::ExecOutput out = attempt();
    std::string state = trimmed(out.stdout);
    if (state == "running" || state == "degraded" || state == "maintenance") return;
    auto waited = clk.now() - start;
    if (std::chrono::duration_cast<std::chrono::seconds>(waited) > systemd_wait) {
      throw Error(error::NotReady{std::string(instance), "systemd", fmt::format("{} {}", state, trimmed(out.stderr)),
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(waited)});
    }
    clk.sleep_for(500ms);
  }
}

ServiceUnit unit_of(const spec::SandboxSpec& spec) {
  ServiceUnit u;
  u.command = spec.command;
  u.user = spec.user;
  u.working_dir = spec.working_dir;
  u.restart = spec.restart;
  if (spec.deploy) u.restart_policy = spec.deploy->restart_policy;
  u.environment = spec.environment.vars;
  u.exec = spec.exec;
  return u;
}

exec::ExecStream root_stream(const sandbox::Sandbox& sandbox, const std::vector<std::string>& argv,
                             std::uint64_t seconds) {
  // Root is uid and gid 0 in every guest: resolving the name would cost a
  // getent command in the guest for each of these.
  exec::Request req;
  req.argv = argv;
  req.env = sandbox.exec_defaults().env;
  req.env.try_emplace("HOME", "/root");
  req.env.try_emplace("USER", "root");
  req.env.try_emplace("LOGNAME", "root");
  req.cwd.emplace(1, '/');
  req.uid = 0;
  req.gid = 0;
  return exec::start_with_timeout(sandbox.client(), sandbox.instance_name(), req, exec::ExecStdin::null(),
                                  std::chrono::seconds(seconds));
}

exec::ExecOutput root_exec(const sandbox::Sandbox& sandbox, const std::vector<std::string>& argv,
                           std::uint64_t seconds) {
  return root_stream(sandbox, argv, seconds).collect_output();
}

exec::ExecOutput check(exec::ExecOutput output, std::string_view what) {
  if (output.exit_code == 0) return output;
  std::string said = std::string(text::trim(text::lossy_utf8(output.stdout) + text::lossy_utf8(output.stderr)));
  throw Error(error::OperationFailed{std::string(what), fmt::format("exit {}: {}", output.exit_code, said)});
}

void make_dirs(const client::Client& client, std::string_view instance, std::string_view path) {
  std::vector<std::string> prefixes;
  std::string prefix;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      prefix += '/';
      prefix += path.substr(i, j - i);
      prefixes.push_back(prefix);
    }
    i = j + 1;
  }
  // Find the deepest component that exists; only those below it are made,
  // so an existing directory never has its owner or mode sent again.
  std::size_t missing = prefixes.size();
  while (missing > 0 && !client.read_file(instance, prefixes[missing - 1])) --missing;
  for (std::size_t k = missing; k < prefixes.size(); ++k) client.make_dir(instance, prefixes[k], 0, 0, 0755);
}

bool install_with(const sandbox::Sandbox& sandbox, std::string_view service, const spec::SandboxSpec& spec,
                  bool has_secret_files, const std::map<std::string, std::string>& extra,
                  bool restart_on_env_change, clock::Clock& clk) {
  return install_unit(sandbox, service, unit_of(spec), has_secret_files, extra, restart_on_env_change, clk);
}

bool install_unit(const sandbox::Sandbox& sandbox, std::string_view service, const ServiceUnit& unit,
                  bool has_secret_files, const std::map<std::string, std::string>& extra,
                  bool restart_on_env_change, clock::Clock& clk) {
  const std::string& instance = sandbox.instance_name();
  const client::Client& client = sandbox.client();

  if (root_exec(sandbox, {"test", "-d", "/run/systemd/system"}, 30).exit_code != 0) {
    throw Error::invalid(fmt::format(
        "{}: restart needs systemd in the guest to supervise command; this image has none (use an OCI image, or "
        "drop restart)",
        instance));
  }
  wait::for_systemd(
      instance, [&] { return root_exec(sandbox, {"systemctl", "is-system-running", "--wait"}, 60); }, clk);
  std::optional<std::string> shell = login_shell_of(sandbox, unit);
  Rendered texts = render(service, unit, shell, has_secret_files, extra);

  const std::string name = unit_name(service);
  const std::string unit_path = fmt::format("{}/{}", unit_dir, name);
  const std::string env_file = env_path(service);
  bool unit_changed = !same_file(client, instance, unit_path, texts.unit);
  bool env_changed = !same_file(client, instance, env_file, texts.env);
  bool changed = unit_changed || env_changed;
  if (changed) {
    client.make_dir(instance, env_dir, 0, 0, 0755);
    client.file_request(instance, env_file, texts.env, 0, 0, 0600, "file");
    client.file_request(instance, unit_path, texts.unit, 0, 0, 0644, "file");
  }

  exec::ExecOutput show = root_exec(sandbox, {"systemctl", "show", "--value", "-p", "NeedDaemonReload", name}, 30);
  if (changed || trimmed(show.stdout) != "no") {
    check(root_exec(sandbox, {"systemctl", "daemon-reload"}, 60), "systemctl daemon-reload");
  }
  check(root_exec(sandbox, {"systemctl", "enable", "--quiet", name}, 60), fmt::format("systemctl enable {}", name));

  bool restart = unit_changed || (env_changed && restart_on_env_change);
  std::string verb = restart ? "restart" : "start";
  check(root_exec(sandbox, {"systemctl", verb, "--no-block", name}, 60), fmt::format("systemctl {} {}", verb, name));
  return restart;
}

void set_oci_env(const sandbox::Sandbox& sandbox, const std::map<std::string, std::string>& vars) {
  if (vars.empty()) return;
  nlohmann::json config = nlohmann::json::object();
  for (const auto& [k, v] : vars) config[fmt::format("environment.{}", k)] = v;
  nlohmann::json body = {{"config", config}};
  sandbox.client().mutate("PATCH", fmt::format("/1.0/instances/{}", client::encode_query(sandbox.instance_name())),
                          &body, "set secret variables", std::chrono::seconds(60));
}

}  // namespace kyv_core::supervise
