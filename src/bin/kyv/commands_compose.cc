#include "kyv/commands_compose.h"

#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kyv/output.h"
#include "kyv/up_support.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/foreground.h"
#include "kyv_core/org.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/serve_client.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/supervise.h"
#include "kyv_core/text.h"
#include "kyv_daemon/secret_args.h"

namespace kyv::project {

using kyv_core::error::Error;

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The values of the project's store-backed secrets: from the daemon when
// one listens on this host, else from the org's store opened here.
std::map<std::string, std::string> store_values(const Ctx& ctx,
                                                const std::map<std::string, kyv_core::spec::secret::SecretDef>& defs) {
  std::string org = ctx.org.value_or("default");
  auto org_id = kyv_core::org::OrgId::parse(org);  // throws the org-name refusal
  std::filesystem::path socket = daemon_socket_path();
  if (kyv_core::serve_client::listening(socket)) {
    namespace hooks = kyv_daemon::daemon::secret_hooks;
    auto answer = kyv_core::serve_client::call_tool(socket, std::string(hooks::kSecretResolve.name),
                                                    tool_arguments(hooks::SecretResolveArgs{.secrets = defs, .org = org}),
                                                    std::chrono::seconds(60));
    return read_store_secrets(answer);
  }
  namespace keys = kyv_core::secrets::keys;
  auto config = keys::SecretsConfig::load(keys::SecretsConfig::default_path());
  std::optional<kyv_core::secrets::Secrets> store;
  try {
    store.emplace(
        kyv_core::secrets::Secrets::open_existing(serve_state_dir(), keys::KeySources::from_env(), config.recipients));
  } catch (const Error& e) {
    std::vector<std::string> names;
    for (const auto& [name, _] : defs) names.push_back(name);
    throw Error::invalid(fmt::format("secrets {}: no kyv serve on {} and the store cannot be opened here: {}",
                                     joined(names), socket.string(), e.message()));
  }
  return kyv_core::stack::secrets::resolve(*store, org_id, defs);
}

bool long_running(const kyv_core::spec::SandboxSpec& spec, const kyv_core::plan::ImageSource& image) {
  if (image.protocol == "oci") return true;
  return spec.restart && *spec.restart != kyv_core::spec::RestartMode::No;
}

}  // namespace

std::string ports_text(const std::vector<kyv_core::compose::UpEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    for (const auto& [key, value] : e.report.ports) out += fmt::format("{} {} {}\n", e.service, key, value);
  }
  return out;
}

nlohmann::ordered_json reports_json(const std::vector<kyv_core::compose::UpEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    // The engine's report type has the one JSON form every caller prints.
    kyv_core::sandbox::ApplyReport r{e.report.name, e.report.created, e.report.applied, e.report.ports,
                                     e.report.restart_needed};
    out.push_back(r.to_json());
  }
  return out;
}

bool has_changes(const std::vector<kyv_core::plan::SandboxPlan>& plans) {
  for (const auto& p : plans) {
    for (const auto& a : p.actions) {
      if (!a.get_if<kyv_core::plan::Note>()) return true;
    }
  }
  return false;
}

std::string plans_text(const std::vector<kyv_core::plan::SandboxPlan>& plans) {
  std::string out;
  for (const auto& p : plans) {
    out += fmt::format("{} ({}):\n", p.name, p.status ? kyv_core::text::to_lower_ascii(*p.status) : "missing");
    if (p.actions.empty()) {
      out += "  up to date\n";
      continue;
    }
    for (const auto& a : p.actions) out += fmt::format("  {}\n", a.display());
  }
  return out;
}

int up(const Ctx& ctx, const std::vector<std::string>& services, const UpOptions& options) {
  auto project = ctx.load();
  auto defs = project.store_backed_secrets();
  if (!defs.empty()) {
    auto values = store_values(ctx, defs);
    project.store_values = kyv_core::compose::Variables(values.begin(), values.end());
  }
  Progress report = ctx.report();
  report(fmt::format("using {}", project.files_display()));
  auto client = ctx.client();

  kyv_core::compose::EnsureOptions ensure;
  ensure.lock_wait = std::chrono::seconds(900);
  ensure.prune_devices = options.prune_devices;
  ensure.wait_ready = !options.no_ready;
  auto entries = kyv_core::compose::up_handles(client, project, services, ensure, report);

  if (options.json) {
    print_json(reports_json(entries));
  } else {
    std::string text = ports_text(entries);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  if (options.detach) return 0;

  std::vector<std::pair<std::string, std::unique_ptr<kyv_core::sandbox::Sandbox>>> converged;
  for (auto& e : entries) converged.emplace_back(e.service, std::move(e.sandbox));
  auto held = foreground_services(project, std::move(converged));

  kyv_core::foreground::ForegroundOptions fg;
  fg.stop_timeout = options.timeout;
  fg.watch_interval = std::chrono::seconds(1);
  fg.log_prefix = !options.no_log_prefix;
  // The run has joined every thread it started when it returns, so the
  // status (or the error, for the entry point's "kyv: " line) goes back the
  // ordinary way; what was written to standard output comes first.
  try {
    int status = kyv_core::foreground::run(held, fg, [&report](const std::string& line) { report(line); });
    std::fflush(stdout);
    return status;
  } catch (const Error&) {
    std::fflush(stdout);
    throw;
  }
}

int down(const Ctx& ctx, const std::vector<std::string>& services, bool volumes) {
  auto project = ctx.load();
  auto client = ctx.client();
  kyv_core::compose::down(client, project, services, volumes, ctx.report());
  return 0;
}

int plan(const Ctx& ctx, const std::vector<std::string>& services, bool prune_devices, bool json, bool exit_code) {
  auto project = ctx.load();
  auto client = ctx.client();
  auto plans = kyv_core::compose::plan(client, project, services, prune_devices);
  if (json) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : plans) out.push_back(p.to_json());
    print_json(out);
  } else {
    std::string text = plans_text(plans);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return has_changes(plans) && exit_code ? 2 : 0;
}

int logs(const Ctx& ctx, const std::string& service, std::uint64_t lines) {
  auto project = ctx.load();
  const auto& spec = project.service(service);
  auto client = ctx.client(project.compose.incus_project);
  std::string instance = spec.container_name.value_or(service);
  auto image = kyv_core::plan::ImageSource::parse(spec.image);
  if (!long_running(spec, image)) {
    throw Error::invalid(fmt::format("{} is not long-running (no restart), so its output went to `kyv up`", service));
  }
  auto sandbox = kyv_core::sandbox::Sandbox::get(client, instance);
  std::string text = kyv_core::supervise::logs(sandbox, service, image.protocol == "oci", lines);
  text.erase(text.find_last_not_of(" \t\r\n\f\v") + 1);
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int config(const Ctx& ctx, bool services_only) {
  auto project = ctx.load();
  if (services_only) {
    for (const auto& [name, _] : project.compose.services) std::printf("%s\n", name.c_str());
    return 0;
  }
  std::fputs(project.to_yaml().c_str(), stdout);
  return 0;
}

bool run_compose_command(const std::string& cmd, const Ctx& ctx, const args::Matches& m, int& status) {
  if (cmd == "up") {
    UpOptions o;
    // The parser has checked the value already.
    auto t = kyv_core::flex::parse_duration(m.get("timeout").value_or("10s"));
    if (!t) throw Error::invalid(t.error());
    o.timeout = t->to_nanos();
    o.detach = m.flag("detach");
    o.no_log_prefix = m.flag("no_log_prefix");
    o.prune_devices = m.flag("prune_devices");
    o.no_ready = m.flag("no_ready");
    o.json = m.flag("json");
    status = up(ctx, m.list("services"), o);
  } else if (cmd == "down") {
    status = down(ctx, m.list("services"), m.flag("volumes"));
  } else if (cmd == "plan") {
    status = plan(ctx, m.list("services"), m.flag("prune_devices"), m.flag("json"), m.flag("exit_code"));
  } else if (cmd == "logs") {
    status = logs(ctx, *m.get("service"), *args::number<std::uint64_t>(m.get("lines").value_or("100")));
  } else if (cmd == "config") {
    status = config(ctx, m.flag("services"));
  } else {
    return false;
  }
  return true;
}

}  // namespace kyv::project
