// Healing: one health and restart check of one replica.
#include <cctype>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/exec/wire.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/worker.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/supervise.h"

namespace kyv_core::stack::controller {

namespace {

bool is_running(std::string status) {
  for (auto& ch : status) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return status == "running";
}

// The last line of a probe's output, without its line end.
std::string last_line(const std::string& output) {
  std::string_view t = output;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  auto nl = t.rfind('\n');
  if (nl != std::string_view::npos) t.remove_prefix(nl + 1);
  return std::string(t);
}

// Whether the service's unit is active, as `systemctl is-active` tells by
// its exit status (0 for an active unit: kyv's units have no reload to
// be in the middle of). Read from the finished operation, so the command
// runs without websockets and its output is never read: one command per
// replica each pass costs two requests and no connection per stream.
bool unit_active(const kyv_core::sandbox::Sandbox& sb, std::string_view service) {
  kyv_core::exec::Request req;
  req.argv = {"systemctl", "is-active", supervise::unit_name(service)};
  // As every root command in the guest runs (supervise's own).
  req.env = sb.exec_defaults().env;
  req.env.try_emplace("HOME", "/root");
  req.env.try_emplace("USER", "root");
  req.env.try_emplace("LOGNAME", "root");
  req.cwd.emplace(1, '/');
  auto body = kyv_core::exec::wire::request_body(req);
  body["wait-for-websocket"] = false;
  body["record-output"] = false;
  auto done = sb.client().mutate("POST", "/1.0/instances/" + kyv_core::client::encode_query(sb.instance_name()) + "/exec",
                                 &body, "systemctl is-active", std::chrono::seconds(30));
  return kyv_core::exec::wire::exit_code(done) == 0;
}

}  // namespace

void Worker::setup(const std::shared_ptr<const StackDef>& def, const Inst& x, const spec::SandboxSpec& spec,
                   const kyv_core::sandbox::Sandbox& sb) {
  auto keys_set = spec.secret_keys();
  supervise::SecretValues values;
  supervise::Pushed pushed;
  if (!keys_set.empty()) {
    if (!inner_->secrets) throw error::Error::invalid("no secrets store to read the service's secrets from");
    std::vector<std::string> keys(keys_set.begin(), keys_set.end());
    values = secrets::values(*inner_->secrets, def->org, def->secrets, keys);
    pushed = supervise::push_secret_files(client_, x.name, spec, values);
  }
  if (!app_ && spec.command) {
    // The supervised unit is (re)installed with the environment it needs.
    auto env = supervise::secret_env(spec, values);
    bool restart_on_env = spec.environment.env_secrets.empty();
    for (const auto& [_, secret] : spec.environment.env_secrets) {
      restart_on_env = restart_on_env || def->on_change(service_, secret) != spec::secret::OnChange::None;
    }
    supervise::install_with(sb, service_, spec, supervise::has_secret_files(spec), env, restart_on_env);
    return;
  }
  if (!app_) return;
  bool restart = pushed.fresh;
  for (const auto& key : pushed.changed) {
    restart = restart || def->on_change(service_, key) != spec::secret::OnChange::None;
  }
  if (restart) {
    sb.stop(false, std::chrono::seconds(30));
    sb.start();
  }
}

bool Worker::app_running(const Inst& x, const spec::SandboxSpec& spec, const kyv_core::sandbox::Sandbox& sb) {
  if (app_ || !spec.command) {
    // The status this pass listed (a new replica's is its creation's); its
    // init process was read just before.
    return is_running(x.status);
  }
  try {
    return unit_active(sb, service_);
  } catch (const error::Error&) {
    return false;  // unreadable: not running
  }
}

void Worker::maintain(const std::shared_ptr<const StackDef>& def, const Inst& x, const spec::SandboxSpec& spec) {
  auto policy = spec.deploy ? spec.deploy->restart_policy : std::nullopt;
  bool condition_none = policy && policy->condition == spec::RestartCondition::None;
  auto sb = handle(x.name);
  auto& clk = clock::system();
  auto& rt = health_[x.name];
  bool started = false;
  if (!is_running(x.status)) {
    if (rt.in_rotation) {
      rt.in_rotation = false;
      sync_routes();
    }
    if (condition_none) return;
    if (health::restart_budget_spent(rt, policy, clk.now())) {
      message_ = fmt::format("{}: restart limit reached", x.name);
      return;
    }
    event("warn", x.name, fmt::format("{} is {}; starting it", x.name, x.status));
    rt.restarts.push_back(clk.now());
    try {
      sb.start();
    } catch (const error::Error& e) {
      event("info", std::nullopt, fmt::format("cannot start {}: {}", x.name, e.message()));
      return;
    }
    started = true;
  }
  instances::InstanceState state;
  try {
    // A replica started just now is read again: the listed state is from
    // before its start.
    const GuestState* listed = started || !x.state ? nullptr : &*x.state;
    state = instances::instance_state(client_, x.name, x.nics, listed, subnets_);
  } catch (const error::Error& e) {
    if (gone(e)) return;
    throw;
  }
  // The reference may have moved: health_ is a map, its nodes stay put.
  auto& r = health_[x.name];
  r.ip = state.address;
  auto pid = static_cast<std::uint64_t>(state.pid < 0 ? 0 : state.pid);
  if (pid != r.pid) {
    const auto old_pid = r.pid;
    r.pid = pid;
    r.since = clk.now();
    r.healthy.reset();
    r.failures = 0;
    r.passed = false;
    r.next_probe.reset();
    const bool restarted = old_pid != 0 || r.restart_pending;
    try {
      setup(def, x, spec, sb);
    } catch (const error::Error& e) {
      r.pid = 0;
      r.restart_pending = restarted;
      if (r.in_rotation) {
        r.in_rotation = false;
        sync_routes();
      }
      throw error::Error(error::OperationFailed{fmt::format("set up {}", x.name), e.message()});
    }
    r.restart_pending = false;
    if (restarted) mark_started(def, x.name);
  }
  bool running = pid != 0 && app_running(x, spec, sb);
  bool ready = running;
  if (probe_) {
    auto now = clk.now();
    if (!r.since) r.since = now;
    if (!r.next_probe || *r.next_probe <= now) {
      auto report = supervise::probe(sb, *probe_);
      r.output = report.output;
      if (report.ok) {
        r.failures = 0;
        r.app_restarts = 0;
        r.healthy = true;
        r.passed = true;
      } else {
        auto elapsed = now - *r.since;
        bool counts = r.passed ? elapsed >= probe_->start_period : elapsed >= probe_->grace;
        if (counts) {
          ++r.failures;
          if (r.failures >= probe_->retries) r.healthy = false;
        }
      }
      r.next_probe = now + (r.healthy ? probe_->interval : probe_->start_interval);
    }
    ready = running && r.healthy == true;
  }
  if (r.in_rotation != ready) {
    r.in_rotation = ready;
    sync_routes();
  }
  if (condition_none || r.healthy != false) return;
  if (health::restart_budget_spent(r, policy, clk.now())) {
    message_ = fmt::format("{}: unhealthy, restart limit reached", x.name);
    return;
  }
  if (r.app_restarts >= 3) {
    event("info", std::nullopt,
          fmt::format("{} stayed unhealthy through {} restarts; replacing it", x.name, r.app_restarts));
    r.app_restarts = 0;
    retire(x.name);
    return;
  }
  auto line = last_line(r.output);
  event("warn", x.name,
        fmt::format("{} is unhealthy ({}); restarting its app", x.name, line.empty() ? "probe failed" : line));
  r.restarts.push_back(clk.now());
  ++r.app_restarts;
  r.since = clk.now();
  r.failures = 0;
  r.healthy.reset();
  r.passed = false;
  supervise::restart_app(sb, service_, app_);
  if (!app_) mark_started(def, x.name);
}

}  // namespace kyv_core::stack::controller
