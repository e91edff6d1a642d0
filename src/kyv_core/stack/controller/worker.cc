#include "kyv_core/stack/controller/worker.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::stack::controller {

Worker::Worker(std::shared_ptr<Inner> inner, std::string stack, std::string qualified,
               kyv_core::client::Client client, std::string service, std::shared_ptr<WorkerShared> shared,
               std::string org)
    : inner_(std::move(inner)),
      stack_(std::move(stack)),
      qualified_(std::move(qualified)),
      client_(std::move(client)),
      service_(std::move(service)),
      shared_(std::move(shared)),
      org_(std::move(org)) {}

void Worker::event(const std::string& level, const std::optional<std::string>& instance,
                   const std::string& message) {
  std::fprintf(stderr, "kyv serve: %s/%s: %s\n", qualified_.c_str(), service_.c_str(), message.c_str());
  inner_->emit_kind(std::nullopt, level, qualified_, service_, instance, message);
}

bool Worker::superseded(WorkerShared& shared, const std::shared_ptr<const StackDef>& def) {
  std::lock_guard lock(shared.mu);
  return shared.stop_request || shared.def != def || shared.stop.load();
}

void Worker::run() {
  if (shared_->stop.load()) return;
  for (;;) {
    std::shared_ptr<const StackDef> def;
    bool stop_request = false;
    bool delete_volumes = false;
    {
      std::lock_guard lock(shared_->mu);
      def = shared_->def;
      stop_request = shared_->stop_request;
      delete_volumes = shared_->delete_volumes;
    }
    if (stop_request) {
      if (exit(def, delete_volumes)) return;
      continue;
    }
    shared_->retry_now.exchange(false);
    if (def != last_def_) {
      last_def_ = def;
      last_error_.reset();
      if (state_ == "failing") {
        state_ = "updating";
        message_.reset();
      }
    }
    try {
      pass(def);
      last_error_.reset();
    } catch (const error::Error& e) {
      state_ = "failing";
      message_ = e.message();
      if (last_error_ != e.message()) {
        event("error", std::nullopt, e.message());
        last_error_ = e.message();
      }
      publish(plan_rev_, def && def->file.services.count(service_) ? def->wanted_replicas(service_) : 0);
    }
    {
      std::unique_lock lock(shared_->mu);
      if (shared_->def == def && !shared_->stop_request && !shared_->stop.load()) {
        shared_->cv.wait_for(lock, inner_->interval, [&] {
          return shared_->def != def || shared_->stop_request || shared_->stop.load();
        });
      }
    }
    if (shared_->stop.load()) return;
  }
}

void Worker::publish(const std::string& rev, std::uint32_t wanted) {
  ServiceStatus st;
  st.service = service_;
  st.state = state_;
  st.message = message_;
  st.rev = rev;
  st.replicas = wanted;
  for (const auto& i : replicas_) {
    st.instances.push_back(i.name);
    if (i.status == "Running" && i.rev == rev) {
      ++st.running;
      ++st.healthy;
    }
  }
  std::lock_guard lock(inner_->status_mu);
  inner_->statuses[{qualified_, service_}] = std::move(st);
}

void Worker::sync_observer() {
  std::vector<std::string> ips;
  for (const auto& [_, rt] : health_) {
    if (rt.in_rotation && rt.ip) ips.push_back(*rt.ip);
  }
  std::sort(ips.begin(), ips.end());
  if (last_rotation_ == ips) return;
  last_rotation_ = ips;
  if (inner_->observer) inner_->observer->rotation(qualified_, service_, ips);
}

void Worker::maintain(const Inst& x, const spec::SandboxSpec& spec) {
  auto policy = spec.deploy ? spec.deploy->restart_policy : std::nullopt;
  auto& rt = health_[x.name];
  std::string status = x.status;
  for (auto& ch : status) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (status != "running") {
    if (rt.in_rotation) {
      rt.in_rotation = false;
      sync_observer();
    }
    if (policy && policy->condition == spec::RestartCondition::None) return;
    if (health::restart_budget_spent(rt, policy, clock::system().now())) {
      message_ = fmt::format("{}: restart limit reached", x.name);
      return;
    }
    event("warn", x.name, fmt::format("{} is {}; starting it", x.name, x.status));
    rt.restarts.push_back(clock::system().now());
    try {
      kyv_core::sandbox::Sandbox(client_, x.name, plan_->ready, plan_->exec, plan_->ready_timeout).start();
    } catch (const error::Error& e) {
      event("info", std::nullopt, fmt::format("cannot start {}: {}", x.name, e.message()));
      return;
    }
  }
  instances::InstanceState state;
  try {
    state = instances::instance_state(client_, x.name);
  } catch (const error::Error& e) {
    if (gone(e)) return;
    throw;
  }
  rt.ip = state.address;
  auto pid = static_cast<std::uint64_t>(state.pid < 0 ? 0 : state.pid);
  if (pid != rt.pid) {
    rt.pid = pid;
    rt.since = clock::system().now();
    rt.healthy.reset();
    rt.failures = 0;
    rt.passed = false;
    rt.next_probe.reset();
  }
  bool ready = pid != 0;
  if (rt.in_rotation != ready) {
    rt.in_rotation = ready;
    sync_observer();
  }
}

void Worker::retire(const Inst& inst) {
  if (auto it = health_.find(inst.name); it != health_.end()) {
    health_.erase(it);
    sync_observer();
  }
  try {
    kyv_core::sandbox::Sandbox::remove(client_, inst.name, true);
  } catch (const error::Error& e) {
    if (!gone(e)) throw;
  }
}

void Worker::pass(const std::shared_ptr<const StackDef>& def) {
  auto it = def->file.services.find(service_);
  if (it == def->file.services.end()) {
    throw error::Error::not_found(fmt::format("service {} in stack {}", service_, qualified_));
  }
  const spec::SandboxSpec spec = it->second;
  std::string rev = def->revision(service_);
  std::uint32_t replicas = def->wanted_replicas(service_);
  kyv_core::plan::ImageSource::parse(spec.image);

  if (!deps_ready_) {
    std::unique_lock lock(inner_->status_mu);
    for (const auto& [dep, cond] : spec.depends_on) {
      auto st = inner_->statuses.find({qualified_, dep});
      bool met = st != inner_->statuses.end() &&
                 (cond.condition == spec::DependCondition::ServiceStarted ? st->second.running > 0
                                                                           : st->second.healthy > 0);
      if (!met) {
        lock.unlock();
        state_ = "waiting";
        message_ = fmt::format("waiting for {} ({})", dep, spec::condition_name(cond.condition));
        publish(rev, replicas);
        return;
      }
    }
    deps_ready_ = true;
  }

  if (!plan_ || plan_rev_ != rev) {
    auto one = instance_spec(*def, service_, spec, 1, rev);
    one.container_name = instance_name(stack_, service_, 1, "0000");
    auto facts = kyv_core::sandbox::host_facts(client_);
    plan_ = kyv_core::plan::resolve(one, def->file.volumes, facts, def->base_dir);
    plan_rev_ = rev;
  }

  auto listed = instances::list_instances(client_, stack_, service_);
  for (auto r = listed.rbegin(); r != listed.rend(); ++r) {
    if (r->slot != 0 && r->slot <= replicas) continue;
    event("info", r->name, fmt::format("scaling down: removing {}", r->name));
    retire(*r);
  }
  for (auto h = health_.begin(); h != health_.end();) {
    bool found = false;
    for (const auto& i : listed) found = found || i.name == h->first;
    h = found ? std::next(h) : health_.erase(h);
  }
  replicas_.clear();
  for (const auto& i : listed) {
    if (i.slot >= 1 && i.slot <= replicas) replicas_.push_back(i);
  }
  for (const auto& i : replicas_) maintain(i, spec);
  // Leftovers of an earlier rollout and duplicates of a slot.
  std::vector<Inst> kept;
  for (std::uint32_t slot = 1; slot <= replicas; ++slot) {
    std::vector<Inst> current, other;
    for (const auto& i : replicas_) {
      if (i.slot != slot) continue;
      (i.rev == rev ? current : other).push_back(i);
    }
    if (!current.empty()) {
      for (const auto& o : other) {
        event("info", o.name, fmt::format("removing leftover {}", o.name));
        retire(o);
      }
      other.clear();
    }
    for (std::size_t k = current.size(); k > 1; --k) {
      event("info", current[k - 1].name, fmt::format("removing duplicate {}", current[k - 1].name));
      retire(current[k - 1]);
    }
    if (!current.empty()) kept.push_back(current.front());
    for (const auto& o : other) kept.push_back(o);
  }
  replicas_ = kept;
  publish(rev, replicas);

  // Slots without a replica of this revision get one, one slot at a time.
  std::vector<std::uint32_t> to_roll;
  for (std::uint32_t slot = 1; slot <= replicas; ++slot) {
    bool has = false;
    for (const auto& i : replicas_) has = has || (i.slot == slot && i.rev == rev);
    if (!has) to_roll.push_back(slot);
  }
  if (!to_roll.empty()) {
    state_ = "updating";
    message_.reset();
    event("info", std::nullopt, fmt::format("rolling out rev {} to {} slot(s), stop-first", rev, to_roll.size()));
    publish(rev, replicas);
    for (auto slot : to_roll) {
      if (superseded(*shared_, def)) return;
      for (const auto& i : replicas_) {
        if (i.slot == slot) retire(i);
      }
      auto one = instance_spec(*def, service_, spec, slot, rev);
      std::string name;
      for (;;) {
        name = instance_name(stack_, service_, slot, new_id());
        bool taken = false;
        for (const auto& i : listed) taken = taken || i.name == name;
        if (!taken && !client_.get_opt("/1.0/instances/" + kyv_core::client::encode_query(name))) break;
      }
      one.container_name = name;
      auto facts = kyv_core::sandbox::host_facts(client_);
      auto desired = kyv_core::plan::resolve(one, def->file.volumes, facts, def->base_dir);
      kyv_core::sandbox::EnsureOptions opts;
      opts.wait_ready = true;
      event("info", name, fmt::format("creating {}", name));
      kyv_core::sandbox::ensure(client_, desired, opts, [](std::string_view) {});
    }
    replicas_ = instances::list_instances(client_, stack_, service_);
    for (const auto& i : replicas_) maintain(i, spec);
  }
  bool all = true;
  for (const auto& i : replicas_) {
    auto h = health_.find(i.name);
    all = all && i.rev == rev && h != health_.end() && h->second.in_rotation;
  }
  if (all && replicas_.size() == replicas) {
    state_ = "converged";
    if (message_ && message_->find("restart limit reached") == std::string::npos) message_.reset();
  } else {
    state_ = "failing";
    if (!message_) message_ = "some replicas are not healthy";
  }
  publish(rev, replicas);
}

bool gone(const error::Error& e) {
  if (e.is_not_found() || e.code() == "not_found") return true;
  const auto* api = e.get<error::Api>();
  return api && api->status == 404;
}

bool Worker::exit(const std::shared_ptr<const StackDef>& def, bool delete_volumes) {
  (void)def;
  (void)delete_volumes;
  health_.clear();
  if (inner_->observer) inner_->observer->rotation(qualified_, service_, {});
  last_rotation_ = std::vector<std::string>{};
  std::optional<std::vector<Inst>> listed;
  try {
    listed = instances::list_instances(client_, stack_, service_);
  } catch (const error::Error& e) {
    event("info", std::nullopt, fmt::format("cannot list instances to remove: {}", e.message()));
  }
  for (const auto& i : listed.value_or(std::vector<Inst>{})) {
    event("info", i.name, fmt::format("removing {}", i.name));
    try {
      kyv_core::sandbox::Sandbox::remove(client_, i.name, true);
    } catch (const error::Error& e) {
      if (!gone(e)) event("info", i.name, fmt::format("cannot remove {}: {}", i.name, e.message()));
    }
  }
  replicas_.clear();
  plan_.reset();
  std::lock_guard wl(inner_->workers_mu);
  std::lock_guard ml(shared_->mu);
  if (!shared_->stop_request && !shared_->stop.load()) return false;
  auto it = inner_->workers.find({qualified_, service_});
  if (it != inner_->workers.end() && it->second == shared_) inner_->workers.erase(it);
  std::lock_guard sl(inner_->status_mu);
  inner_->statuses.erase({qualified_, service_});
  return true;
}

}  // namespace kyv_core::stack::controller
