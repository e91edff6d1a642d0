/*
 * Keeps the record of one long server add, which a worker fills in while other threads take copies
 * of it. Provision::make builds it from a fixed step table; step, log and finish change it under
 * the run's mutex, and view copies it out for to_json to render. Runs holds the latest run of each
 * name, refuses a new one while the old is still running, and drops old finished ones when listed.
 * Where both mutexes are held, the registry's is taken before the run's; keep that order.
 */
#include "kyv_server/servers/provision.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_server::servers::provision {

using kyv_core::error::Error;
using nlohmann::json;

const char* kind_text(Kind k) { return k == Kind::Ssh ? "ssh" : "vm"; }

const char* run_state_text(RunState s) {
  switch (s) {
    case RunState::Running:
      return "running";
    case RunState::Done:
      return "done";
    case RunState::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. With no default label, the compiler can warn
  // when a new enumerator has no case.
  return "failed";
}

const char* step_state_text(StepState s) {
  switch (s) {
    case StepState::Pending:
      return "pending";
    case StepState::Running:
      return "running";
    case StepState::Done:
      return "done";
    case StepState::Failed:
      return "failed";
  }
  return "failed";
}

std::uint64_t system_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned time; it
  // reads as 0 instead.
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

namespace {

// The ids are what Provision::step matches on, so one renamed here must be renamed at its callers
// too: an unknown id ends the running step and starts none.
std::vector<Step> steps_of(Kind kind) {
  static const std::vector<std::pair<const char*, const char*>> ssh = {
      {"check", "Check the box over SSH"},
      {"binary", "Get the kyv binary"},
      {"upload", "Upload kyv"},
      {"install", "Install incus, the agent and its unit"},
      {"agent", "Wait for the agent's heartbeat"},
  };
  static const std::vector<std::pair<const char*, const char*>> vm = {
      {"support", "Check this host can run VMs"},
      {"vm", "Create and start the VM"},
      {"boot", "Wait for the VM to boot"},
      {"upload", "Copy kyv into the VM"},
      {"install", "Install incus, the agent and its firewall"},
      {"agent", "Wait for the agent's heartbeat"},
      {"org", "Create the org on it"},
  };
  std::vector<Step> out;
  for (const auto& [id, title] : kind == Kind::Ssh ? ssh : vm) out.push_back(Step{id, title, StepState::Pending, {}, {}});
  return out;
}

json optional_time(const std::optional<std::uint64_t>& t) { return t ? json(*t) : json(nullptr); }

}  // namespace

json View::to_json() const {
  json steps_json = json::array();
  for (const auto& s : steps) {
    steps_json.push_back(json{{"id", s.id},
                              {"title", s.title},
                              {"state", step_state_text(s.state)},
                              {"started_at", optional_time(s.started_at)},
                              {"finished_at", optional_time(s.finished_at)}});
  }
  json out{{"name", name},
           {"kind", kind_text(kind)},
           {"state", run_state_text(state)},
           {"started_at", started_at},
           {"finished_at", optional_time(finished_at)},
           {"steps", std::move(steps_json)},
           {"log", log},
           {"log_start", log_start},
           {"error", error ? json(*error) : json(nullptr)},
           {"request", request}};
  // org and result are left out when absent, while error and finished_at are always there and may
  // be null.
  if (org) out["org"] = *org;
  if (result) out["result"] = *result;
  return out;
}

Provision Provision::make(std::string name, Kind kind, std::optional<std::string> org, json request, Now now,
                          Echo echo) {
  Provision p;
  p.inner_ = std::make_shared<Inner>();
  // Copied before the move into the view below. This copy does not change after make, so name()
  // can read it without the lock.
  p.inner_->name = name;
  // An empty function falls back to the system clock, because calling an empty std::function
  // throws.
  p.inner_->now = now ? std::move(now) : Now(system_now);
  p.inner_->echo = std::move(echo);
  View& v = p.inner_->view;
  v.name = std::move(name);
  v.kind = kind;
  v.org = std::move(org);
  v.started_at = p.inner_->now();
  v.steps = steps_of(kind);
  v.request = std::move(request);
  return p;
}

void Provision::log(const std::string& line) const {
  std::lock_guard lock(inner_->mu);
  // Written under the run's mutex, so standard error keeps the log's order.
  const std::string out = fmt::format("kyv serve: server {}: {}", inner_->name, line);
  // The echo runs with the run's mutex held, and that mutex is not recursive: an echo that calls
  // back into the same run would deadlock.
  if (inner_->echo) {
    inner_->echo(out);
  } else {
    std::fprintf(stderr, "%s\n", out.c_str());
  }
  View& v = inner_->view;
  v.log.push_back(line);
  if (v.log.size() > kLogLines) {
    const std::size_t drop = v.log.size() - kLogLines;
    v.log.erase(v.log.begin(), v.log.begin() + static_cast<std::ptrdiff_t>(drop));
    v.log_start += drop;
  }
}

void Provision::step(const std::string& id) const {
  // The clock is read before the lock is taken, so a supplied clock never runs under the run's
  // mutex.
  const std::uint64_t t = inner_->now();
  std::lock_guard lock(inner_->mu);
  for (auto& s : inner_->view.steps) {
    if (s.state == StepState::Running) {
      s.state = StepState::Done;
      s.finished_at = t;
    }
  }
  for (auto& s : inner_->view.steps) {
    if (s.id == id) {
      s.state = StepState::Running;
      s.started_at = t;
      break;
    }
  }
}

void Provision::finish(const Outcome& outcome) const {
  const std::uint64_t t = inner_->now();
  std::lock_guard lock(inner_->mu);
  View& v = inner_->view;
  // A run ends once: a shutdown that gave up on its thread may have
  // finished it already.
  if (v.state != RunState::Running) return;
  v.finished_at = t;
  // A string means failure. Only the running step is marked failed; pending ones stay pending,
  // which shows where the run stopped.
  if (const auto* text = std::get_if<std::string>(&outcome)) {
    for (auto& s : v.steps) {
      if (s.state == StepState::Running) {
        s.state = StepState::Failed;
        s.finished_at = t;
      }
    }
    v.state = RunState::Failed;
    v.error = *text;
  } else {
    // Success closes the steps still open as well. One that never started gets the same time for
    // its start and its finish.
    for (auto& s : v.steps) {
      if (s.state == StepState::Done) continue;
      s.state = StepState::Done;
      if (!s.started_at) s.started_at = t;
      s.finished_at = t;
    }
    v.state = RunState::Done;
    v.result = std::get<json>(outcome);
  }
}

bool Provision::running() const {
  std::lock_guard lock(inner_->mu);
  return inner_->view.state == RunState::Running;
}

View Provision::view() const {
  std::lock_guard lock(inner_->mu);
  return inner_->view;
}

// The check and the insert share one lock, so of two adds racing for a name only one gets in. A
// finished run of that name is replaced, and the returned handle shares its record with the stored
// one.
Provision Runs::begin(Provision run) {
  std::lock_guard lock(mu_);
  const std::string name = run.view().name;
  auto it = runs_.find(name);
  if (it != runs_.end() && it->second.running()) {
    throw Error::already_exists_message(
        fmt::format("server {} is being added already (server_provision_get shows how far it got)", name));
  }
  runs_.insert_or_assign(name, run);
  return run;
}

std::optional<View> Runs::get(const std::string& name) const {
  // Does not look at age: a finished run can be read here until list() drops it or a new run takes
  // its name.
  std::lock_guard lock(mu_);
  auto it = runs_.find(name);
  if (it == runs_.end()) return std::nullopt;
  return it->second.view();
}

std::vector<View> Runs::list() {
  const std::uint64_t t = now_();
  std::lock_guard lock(mu_);
  std::vector<View> out;
  for (auto it = runs_.begin(); it != runs_.end();) {
    View v = it->second.view();
    if (v.state != RunState::Running && v.finished_at) {
      // The run may finish after `t` was read, so a later finish time counts as age 0 instead of
      // wrapping. A run done at 1000 is listed up to 1599 and dropped at 1600; a failed one stays
      // up to 4599.
      const std::uint64_t age = t > *v.finished_at ? t - *v.finished_at : 0;
      const std::uint64_t keep = v.state == RunState::Done ? 600 : 3600;
      if (age >= keep) {
        it = runs_.erase(it);
        continue;
      }
    }
    out.push_back(std::move(v));
    ++it;
  }
  return out;
}

}  // namespace kyv_server::servers::provision
