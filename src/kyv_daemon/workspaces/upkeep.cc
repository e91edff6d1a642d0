// The upkeep thread "kyv-workspaces": every 15 s after the end of the last
// pass, each served org's bridge, setup kicks and credential deliveries;
// each org's external secrets on its own interval; and at most once a
// minute the reaping of expired or idle sandboxes.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_daemon/workspaces.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using namespace std::chrono_literals;

namespace {

constexpr auto kPass = 15s;
constexpr auto kReapEvery = 60s;
constexpr auto kRelog = 1h;
constexpr auto kDefaultRefresh = 3600s;

void log(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The init pid of the instance; 0 when it is stopped, missing or unreadable.
std::int64_t pid_of(const kyv_core::client::Client& oc, std::string_view name) {
  try {
    auto state = oc.get(fmt::format("/1.0/instances/{}/state", kyv_core::client::encode_query(name)));
    if (!state.is_object() || !state.contains("pid") || !state["pid"].is_number_integer()) return 0;
    if (state["pid"].is_number_unsigned() && state["pid"].get<std::uint64_t>() > INT64_MAX) return 0;
    return state["pid"].get<std::int64_t>();
  } catch (const Error&) {
    return 0;
  }
}

std::vector<workspace::Workspace> list_or_none(const workspace::Store& store, const OrgId& org) {
  try {
    return store.list(org);
  } catch (const Error&) {
    return {};
  }
}

nlohmann::json label_or_null(const std::map<std::string, std::string>& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? nlohmann::json(nullptr) : nlohmann::json(it->second);
}

}  // namespace

kyv_core::clock::Clock& Workspaces::clock() const {
  return upkeep_.clock ? *upkeep_.clock : kyv_core::clock::system();
}

bool Workspaces::local(const OrgId& org) const { return !upkeep_.local || upkeep_.local(org); }

void Workspaces::start(Upkeep upkeep, bool run_thread) {
  upkeep_ = std::move(upkeep);
  last_reap_ = clock().now();
  // Runs cut off by the last daemon's end.
  for (const auto& org : store_.orgs()) {
    for (const auto& w : list_or_none(store_, org)) {
      if (!w.setup_state || w.setup_state->status != workspace::SetupStatus::Running) continue;
      try {
        setup_event(org, w.name, workspace::SetupEvent(workspace::SetupEvent::Kind::DaemonStarted));
      } catch (const Error&) {
        // Left as it is; the next start tries again.
      }
    }
  }
  if (!run_thread) return;  // (tests drive the passes themselves)
  try {
    upkeep_thread_ = std::make_unique<OwnedThread>("kyv-workspaces", [this] { loop(); });
  } catch (const std::exception&) {
    // The daemon runs without upkeep.
  }
}

void Workspaces::tick() {
  // Nothing in a pass ends the loop.
  try {
    upkeep_pass();
    if (upkeep_stop_.raised()) return;
    refresh_pass();
    if (upkeep_stop_.raised()) return;
    auto& clk = clock();
    if (clk.now() - last_reap_ >= kReapEvery) {
      reap();
      last_reap_ = clk.now();
    }
  } catch (const std::exception& e) {
    log(fmt::format("kyv serve: workspaces: upkeep pass failed: {}\n", e.what()));
  }
}

void Workspaces::loop() {
  while (!upkeep_stop_.raised()) {
    tick();
    if (clock().sleep_unless(kPass, upkeep_stop_)) break;
  }
}

void Workspaces::upkeep_pass() {
  for (const auto& org : store_.orgs()) {
    if (upkeep_stop_.raised()) return;
    if (!local(org)) continue;
    ensure_bridge(org);
    const auto oc = kyv_core::org::client(client_, org);
    for (const auto& w : list_or_none(store_, org)) {
      const std::int64_t pid = pid_of(oc, w.name);
      if (pid < 1) continue;
      const std::string k = key("kyv-" + org.str(), w.name);
      const bool done = delivered(k) == pid;
      if (w.setup && w.setup_state && w.setup_state->status == workspace::SetupStatus::Pending) kick_setup(org, w.name);
      if (done) continue;
      try {
        std::vector<std::string> notes;
        deliver(org, w, notes);
        failing_.erase(k);
        log(fmt::format("kyv serve: workspace {}/{}: credentials delivered (pid {})\n", org.str(), w.name, pid));
      } catch (const Error& e) {
        // Retried every pass; said again only when it changes, or hourly.
        const auto now = clock().now();
        auto it = failing_.find(k);
        const bool say = it == failing_.end() || it->second.message != e.message() || it->second.pid != pid ||
                         now - it->second.logged >= kRelog;
        if (say) {
          failing_.insert_or_assign(k, Failing{e.message(), pid, now});
          log(fmt::format("kyv serve: workspace {}/{}: credentials not delivered: {}\n", org.str(), w.name,
                          e.message()));
        }
      }
    }
  }
}

void Workspaces::refresh_pass() {
  const auto now = clock().now();
  for (const auto& org : store_.orgs()) {
    if (!local(org)) continue;
    std::chrono::nanoseconds interval = kDefaultRefresh;
    try {
      const auto settings = store_.settings(org);
      auto d = workspace::secret_refresh(settings.secret_refresh);
      interval = d.to_nanos();
    } catch (const Error&) {
      interval = kDefaultRefresh;
    }
    if (interval < 10s) interval = kDefaultRefresh;
    bool due = false;
    {
      std::lock_guard lock(poll_mu_);
      auto it = due_.find(org.str());
      if (it == due_.end()) {
        due_.emplace(org.str(), now + interval);
      } else if (now >= it->second) {
        it->second = now + interval;
        due = true;
      }
    }
    if (due) poll_org(org);
  }
}

void Workspaces::poll_org(const OrgId& org) {
  const auto records = list_or_none(store_, org);
  std::set<std::string> names;
  for (const auto& w : records) {
    for (const auto& s : w.secrets) {
      if (s.find('/') != std::string::npos) names.insert(s);
    }
  }
  if (names.empty() || !secrets_) return;
  const std::vector<std::string> ordered(names.begin(), names.end());
  std::map<std::string, std::uint64_t> current;
  for (const auto& name : ordered) {
    // Fetched anew from the password manager, not from its driver's cache:
    // a cached version hides a change for minutes, and a value cached by an
    // earlier delivery would be written as the new one.
    try {
      current.emplace(name, secrets_->holder(org.str(), name).driver->refresh(org.str(), name));
    } catch (const Error& e) {
      log(fmt::format("kyv serve: workspaces {}: secret {}: cannot check its version: {}\n", org.str(), name,
                      e.message()));
    }
  }
  const std::string label = org.str() == "default" ? "@workspaces" : org.str() + "/@workspaces";
  std::vector<Moved> moved;
  {
    std::lock_guard lock(poll_mu_);
    moved = secrets::moved(org, records, current, seen_);
  }
  for (const auto& m : moved) {
    auto result = push_secret(org, m.workspace, m.secret);
    if (std::holds_alternative<secrets::NotRunning>(result)) {
      saw(org, m.workspace.name, m.secret, m.current);
      continue;
    }
    const std::string message = fmt::format("new version of secret {} (v{} -> v{}): workspace {} {}", m.secret, m.seen,
                                            m.current, m.workspace.name, secrets::outcome(m.secret, result));
    log(fmt::format("kyv serve: {}: {}\n", label, message));
    if (upkeep_.emit) upkeep_.emit("secret.rotated", "warn", label, m.workspace.name, message);
  }
}

void Workspaces::reap() {
  if (!upkeep_.snapshot) return;
  const auto snapshot = upkeep_.snapshot();
  const long long secs = clock().unix_seconds();
  const std::uint64_t now = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  for (const auto& [k, s] : snapshot.instances) {
    if (s.cpu_pct && *s.cpu_pct >= 2.0F) {
      std::lock_guard lock(mu_);
      activity_.insert_or_assign(key(s.project, s.name), now);
    }
  }
  for (const auto& [k, s] : snapshot.instances) {
    if (upkeep_stop_.raised()) return;
    if (terminals(s.project, s.name) > 0) continue;
    if (!workspace::reap_reason(s.labels, now, last_active(s.project, s.name))) continue;
    if (!s.project.starts_with("kyv-")) continue;
    std::optional<OrgId> org;
    try {
      org = OrgId::parse(s.project.substr(4));
    } catch (const Error&) {
      continue;
    }
    if (!local(*org)) continue;
    const auto oc = kyv_core::org::client(client_, *org);
    std::map<std::string, std::string> labels;
    try {
      auto info = kyv_core::sandbox::Sandbox::get(oc, s.name).info();
      for (const auto& [ck, cv] : info.config) {
        if (ck.starts_with("user.")) labels.emplace(ck.substr(5), cv);
      }
    } catch (const Error&) {
      continue;
    }
    const auto reason = workspace::reap_reason(labels, now, last_active(s.project, s.name));
    if (!reason) continue;
    try {
      kyv_core::sandbox::Sandbox::remove(oc, s.name, true);
      log(fmt::format("kyv serve: reaped sandbox {}/{} ({})\n", org->str(), s.name, *reason));
      record(*org, "sandbox.reaped", s.name, "kyv", fmt::format("sandbox {} deleted: {}", s.name, *reason),
             {{"reason", *reason},
              {"owner", label_or_null(labels, "kyv.owner")},
              {"expires_at", label_or_null(labels, "kyv.expires_at")},
              {"idle_timeout", label_or_null(labels, "kyv.idle_timeout")}});
    } catch (const Error& e) {
      if (!e.is_not_found()) log(fmt::format("kyv serve: could not reap {}/{}: {}\n", org->str(), s.name, e.message()));
    }
    std::lock_guard lock(mu_);
    activity_.erase(key(s.project, s.name));
  }
}

void Workspaces::stop_threads(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto left = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return d < 0ms ? 0ms : d;
  };
  upkeep_stop_.raise();
  if (upkeep_thread_ && !upkeep_thread_->join_for(left())) {
    log("kyv serve: WARNING: the workspaces' upkeep thread did not stop in time\n");
  }
  std::map<std::string, std::unique_ptr<OwnedThread>, std::less<>> threads;
  {
    std::lock_guard lock(runs_mu_);
    runs_stopping_ = true;
    for (auto& [k, c] : run_commands_) c.cancel();
    threads = std::move(run_threads_);
    run_threads_.clear();
  }
  for (auto& [k, t] : threads) {
    if (!t->join_for(left())) log(fmt::format("kyv serve: WARNING: the setup run of {} did not stop in time\n", k));
  }
  std::vector<std::function<void(std::chrono::milliseconds)>> hooks;
  {
    std::lock_guard lock(runs_mu_);
    hooks = std::move(at_shutdown_);
    at_shutdown_.clear();
  }
  for (auto& h : hooks) h(left());
}

void Workspaces::at_shutdown(std::function<void(std::chrono::milliseconds)> fn) {
  std::lock_guard lock(runs_mu_);
  at_shutdown_.push_back(std::move(fn));
}

}  // namespace kyv_daemon::daemon::workspaces
