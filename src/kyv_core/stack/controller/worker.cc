#include "kyv_core/stack/controller/worker.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/volume.h"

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

bool Worker::sleep_unless_superseded(const std::shared_ptr<const StackDef>& def, clock::Duration d) {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, d, [&] {
    return shared_->stop_request || shared_->def != def || shared_->stop.load();
  });
}

kyv_core::sandbox::Sandbox Worker::handle(const std::string& name) const {
  return kyv_core::sandbox::Sandbox(client_, name, plan_->ready, plan_->exec, plan_->ready_timeout);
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
    bool retry_now = shared_->retry_now.exchange(false);
    if (def != last_def_) {
      last_def_ = def;
      last_error_.reset();
      if (state_ == "failing") {
        state_ = "updating";
        message_.reset();
      }
      retry_.reset();
    } else if (retry_now) {
      retry_.reset();
    }
    dns_dir_.reset();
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
      publish();
    }
    // A rollout that ran to its end is settled by the next pass at once.
    bool settle = std::exchange(settle_now_, false);
    if (!settle) {
      std::unique_lock lock(shared_->mu);
      if (shared_->def == def && !shared_->stop_request && !shared_->stop.load()) {
        shared_->cv.wait_for(lock, inner_->interval, [&] {
          return shared_->def != def || shared_->stop_request || shared_->stop.load() || shared_->retry_now.load();
        });
      }
    }
    if (shared_->stop.load()) return;
  }
}

void Worker::slot_state(std::uint32_t slot, std::optional<std::string> old_state,
                        std::optional<std::string> new_name, std::optional<std::string> new_state) {
  if (rollout_) {
    for (auto& s : rollout_->slots) {
      if (s.slot != slot) continue;
      if (old_state) s.old_state = *old_state;
      if (new_name) s.new_ = *new_name;
      if (new_state) {
        s.new_state = *new_state;
        if (*new_state == "serving") ++rollout_->done;
      }
      break;
    }
  }
  publish();
}

const std::string& Worker::revision_in(const std::shared_ptr<const StackDef>& def) {
  if (def != revision_def_) {
    revision_ = def->revision(service_);
    revision_def_ = def;
  }
  return revision_;
}

void Worker::pass(const std::shared_ptr<const StackDef>& def) {
  auto it = def->file.services.find(service_);
  if (it == def->file.services.end()) {
    throw error::Error::not_found(fmt::format("service {} in stack {}", service_, qualified_));
  }
  const spec::SandboxSpec& spec = it->second;
  const std::string rev = revision_in(def);
  std::uint32_t replicas = def->wanted_replicas(service_);
  image_ = spec.image;
  // A state reached for another revision or size says nothing of this one:
  // until this pass has looked, the service is updating (a wait for the
  // stack to settle must not take the old "converged" for the new one).
  if ((rev != rev_ || replicas != wanted_) &&
      (state_ == "converged" || state_ == "failing" || state_ == "paused")) {
    state_ = "updating";
    message_.reset();
  }
  rev_ = rev;
  wanted_ = replicas;
  auto source = kyv_core::plan::ImageSource::parse(spec.image);
  app_ = source.protocol && *source.protocol == "oci";
  probe_.reset();
  if (spec.healthcheck) {
    auto p = spec.healthcheck->probe();
    if (!p) throw error::Error::invalid(p.error());
    probe_ = *p;
  }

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
        publish();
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
  set_routes(spec);

  // The replicas with their states in one answer: no read per replica.
  auto listed = instances::list_instances(client_, stack_, service_, true);
  subnets_.clear();
  for (auto h = health_.begin(); h != health_.end();) {
    bool found = false;
    for (const auto& i : listed) found = found || i.name == h->first;
    h = found ? std::next(h) : health_.erase(h);
  }
  replicas_ = listed;
  for (auto r = listed.rbegin(); r != listed.rend(); ++r) {
    if (r->slot != 0 && r->slot <= replicas) continue;
    event("info", r->name, fmt::format("scaling down: removing {}", r->name));
    retire(r->name);
  }
  replicas_.clear();
  for (const auto& i : listed) {
    if (i.slot >= 1 && i.slot <= replicas) replicas_.push_back(i);
  }
  // The listing itself is walked: healing may retire replicas from the list.
  for (const auto& i : listed) {
    if (i.slot >= 1 && i.slot <= replicas) maintain(def, i, spec);
  }
  dns_ready_ = true;

  // Leftovers of an earlier rollout and duplicates of a slot. The names
  // are taken before the first retire, which takes its replica out of the
  // list.
  std::vector<const Inst*> current, other;
  for (std::uint32_t slot = 1; slot <= replicas; ++slot) {
    current.clear();
    other.clear();
    for (const auto& i : replicas_) {
      if (i.slot != slot) continue;
      (i.rev == rev ? current : other).push_back(&i);
    }
    if (current.size() < 2 && (current.empty() || other.empty())) continue;
    bool serving = false;
    for (const auto* c : current) {
      auto h = health_.find(c->name);
      serving = serving || (h != health_.end() && h->second.in_rotation);
    }
    std::vector<std::string> leftovers, duplicates;
    if (serving) {
      for (const auto* o : other) leftovers.push_back(o->name);
    }
    for (std::size_t k = current.size(); k > 1; --k) duplicates.push_back(current[k - 1]->name);
    for (const auto& name : leftovers) {
      event("info", name, fmt::format("removing leftover {}", name));
      retire(name);
    }
    for (const auto& name : duplicates) {
      event("info", name, fmt::format("removing duplicate {}", name));
      retire(name);
    }
  }
  sync_routes();
  publish();

  std::vector<SlotPlan> to_roll;
  for (std::uint32_t slot = 1; slot <= replicas; ++slot) {
    bool has = false;
    std::optional<std::string> old;
    for (const auto& i : replicas_) {
      if (i.slot != slot) continue;
      has = has || i.rev == rev;
      if (!old) old = i.name;
    }
    if (!has) to_roll.push_back(SlotPlan{slot, old});
  }
  if (!to_roll.empty()) {
    if (halted_ && halted_->first == rev) {
      state_ = "paused";
      message_ = halted_->second;
      publish();
      return;
    }
    if (retry_ && clock::system().now() - retry_->first < retry_->second) return;
    state_ = "updating";
    message_.reset();
    publish();
    auto settings = RollSettings::of(spec, to_roll.size());
    RolloutStatus ro;
    ro.to_rev = rev;
    ro.order = settings.start_first ? "start-first" : "stop-first";
    ro.parallelism = settings.parallelism;
    ro.total = to_roll.size();
    ro.started_at = now_secs();
    for (const auto& s : to_roll) {
      SlotRollout sr;
      sr.slot = s.slot;
      sr.old = s.old;
      if (s.old) {
        sr.old_state = "serving";
        for (const auto& i : replicas_) {
          if (i.name == *s.old) sr.old_rev = i.rev;
        }
      }
      ro.slots.push_back(std::move(sr));
    }
    rollout_ = std::move(ro);
    auto start = clock::system().now();
    event("info", std::nullopt, fmt::format("rolling out rev {} to {} slot(s), {}", rev, to_roll.size(),
                                            rollout_->order));
    publish();
    bool complete = roll(def, spec, rev, to_roll, settings);
    auto finished = *rollout_;
    rollout_.reset();
    settle_now_ = complete;
    if (complete) {
      // Milliseconds are all a person reads of it.
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::system().now() - start);
      event("info", std::nullopt,
            fmt::format("rollout of rev {} complete: {}/{} slot(s) in {}", rev, finished.done, finished.total,
                        error::format_duration(took)));
    }
    publish();
    return;
  }
  retry_.reset();
  cycle_in_place(def, spec, spec.deploy ? spec.deploy->update_config : std::nullopt);
  bool all = true;
  for (const auto& i : replicas_) {
    auto h = health_.find(i.name);
    all = all && i.rev == rev && h != health_.end() && h->second.in_rotation;
  }
  if (all && !port_errors_.empty()) {
    // Healthy replicas behind a port nobody can reach are no service: the
    // balancer's refusal stays the message until a pass can listen.
    state_ = "failing";
    message_ = port_errors_.begin()->second;
  } else if (all) {
    state_ = "converged";
    message_.reset();
    if (cycle_failure_) message_ = cycle_failure_->second;
  } else {
    state_ = "failing";
    if (!message_) message_ = "some replicas are not healthy";
  }
  publish();
}

bool gone(const error::Error& e) {
  if (e.is_not_found() || e.code() == "not_found") return true;
  const auto* api = e.get<error::Api>();
  return api && api->status == 404;
}

void Worker::delete_volumes(const std::shared_ptr<const StackDef>& def) {
  if (!def) return;
  auto it = def->file.services.find(service_);
  if (it == def->file.services.end()) return;
  const auto& spec = it->second;
  std::string picked;
  try {
    picked = kyv_core::sandbox::host_facts(client_).pick_pool(spec.storage);
  } catch (const error::Error& e) {
    event("info", std::nullopt, fmt::format("cannot pick the storage pool of the volumes: {}", e.message()));
    return;
  }
  // A volume's resolved (name, pool) for a mount of a definition, or none
  // for a mount that names no volume of its own.
  auto resolved = [&](const StackDef& d, const spec::mount::VolumeSpec& m,
                      const std::string& pool) -> std::optional<std::pair<std::string, std::string>> {
    if (m.type != spec::mount::MountType::Volume || m.external) return std::nullopt;
    auto named = d.file.volumes.find(m.source);
    if (named != d.file.volumes.end() && named->second.external) return std::nullopt;
    std::string name = named != d.file.volumes.end() && named->second.name ? *named->second.name : m.source;
    std::optional<std::string> p = m.pool;
    if (!p && named != d.file.volumes.end()) p = named->second.pool;
    std::string use = !p || *p == "auto" || p->empty() ? pool : *p;
    return std::make_pair(name, use);
  };
  // What other deployed stacks of the org mount.
  std::map<std::pair<std::string, std::string>, std::string> used;
  for (const auto& other : Controller::attach(inner_).definitions()) {
    if (other->org.str() != org_ || other->qualified() == qualified_) continue;
    for (const auto& [svc, s] : other->file.services) {
      std::string other_pool = picked;
      if (s.storage != spec.storage) {
        try {
          other_pool = kyv_core::sandbox::host_facts(client_).pick_pool(s.storage);
        } catch (const error::Error&) {
          continue;  // a pool that cannot be picked holds none of ours
        }
      }
      for (const auto& m : s.volumes) {
        if (m.type != spec::mount::MountType::Volume) continue;
        auto named = other->file.volumes.find(m.source);
        std::string name = named != other->file.volumes.end() && named->second.name ? *named->second.name : m.source;
        std::optional<std::string> p = m.pool;
        if (!p && named != other->file.volumes.end()) p = named->second.pool;
        std::string use = !p || *p == "auto" || p->empty() ? other_pool : *p;
        used.emplace(std::make_pair(name, use), other->qualified());
      }
    }
  }
  for (const auto& m : spec.volumes) {
    auto vol = resolved(*def, m, picked);
    if (!vol) continue;
    if (auto u = used.find(*vol); u != used.end()) {
      event("info", std::nullopt, fmt::format("volume {}: kept (used by stack {})", vol->first, u->second));
      continue;
    }
    try {
      kyv_core::volume::remove(client_, vol->second, vol->first);
      event("info", std::nullopt, fmt::format("volume {}: deleted", vol->first));
    } catch (const error::Error& e) {
      if (!gone(e)) event("info", std::nullopt, fmt::format("volume {}: kept ({})", vol->first, e.message()));
    }
  }
}

bool Worker::exit(const std::shared_ptr<const StackDef>& def, bool delete_volumes) {
  remove_dns();
  health_.clear();
  drop_routes();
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
  if (delete_volumes) this->delete_volumes(def);
  replicas_.clear();
  health_.clear();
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
