// Deploy operations: how a definition enters, changes in and leaves the
// running controller. None of them touches an instance; the workers do.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/ingress/domain.h"
#include "kyv_core/org/client.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/controller/workers_wait.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/ports.h"
#include "kyv_core/text.h"

namespace kyv_core::stack::controller {

namespace {

void check_replica_count(std::string_view service, std::uint32_t replicas) {
  if (replicas > kMaxReplicas) {
    throw error::Error::invalid(fmt::format("service {}: replicas is at most {}", service, kMaxReplicas));
  }
}

// The largest slot number the service can have, used to check instance names ahead of time.
// Missing or 0 replicas give 1, so the name is checked even for a service scaled to nothing.
std::uint32_t highest_slot(const spec::SandboxSpec& spec) {
  std::uint32_t r = spec.deploy && spec.deploy->replicas ? *spec.deploy->replicas : 1;
  return r > 1 ? r : 1;
}

// Keeps the history one step deep. Without this each deployment would carry its predecessor, which
// carries its own, and the stored definition would grow with every deploy.
StackDef without_previous(const StackDef& d) {
  StackDef copy = d;
  copy.previous.reset();
  return copy;
}

// What the service does while it is not yet at rest on `def`; none once it
// has settled there (converged, failing, paused or waiting for a
// dependency).
std::optional<std::string> still_rolling(Inner& inner, const StackDef& def, const std::string& service) {
  const std::string rev = def.revision(service);
  const std::uint32_t wanted = def.wanted_replicas(service);
  // Held to the end of the function, because st refers into the statuses map.
  std::lock_guard lock(inner.status_mu);
  auto it = inner.statuses.find({def.qualified(), service});
  // No status yet means the worker has not reported, which counts as still rolling.
  if (it == inner.statuses.end()) return fmt::format("{}: starting", service);
  const ServiceStatus& st = it->second;
  if (st.rollout) {
    return fmt::format("{}: rolling out rev {}, {} of {} slot(s) done", service, st.rollout->to_rev, st.rollout->done,
                       st.rollout->total);
  }
  if (st.state == "updating" || st.state == "starting") return fmt::format("{}: {}", service, st.state);
  // These states count as settled even when the revision or replica count differs, so a failing or
  // paused service can still be scaled or redeployed. In other states a difference means the
  // worker has not caught up: with 3 replicas wanted and 2 in the status, the answer is
  // "updating".
  const bool resting = st.state == "failing" || st.state == "paused" || st.state == "waiting";
  // Installed, but not yet taken up by its worker.
  if (!resting && (st.rev != rev || st.replicas != wanted)) return fmt::format("{}: updating", service);
  return std::nullopt;
}

// A second change of a service on top of one still rolling out would
// interleave with its slots: refused when asked to be.
void refuse_while_rolling(Inner& inner, const StackDef& def, const std::string& service, WhileRolling rolling) {
  if (rolling != WhileRolling::Refuse) return;
  if (auto what = still_rolling(inner, def, service)) {
    throw error::Error::invalid(fmt::format(
        "stack {} is still rolling out its last change ({}); scale or redeploy it once that has settled (`kyv stack "
        "ps {}` shows it), or roll it back",
        def.qualified(), *what, def.name));
  }
}

}  // namespace

// Throws at the first problem found. The checks that need only the definition come first, before
// the host is asked for its facts.
void Controller::validate(const StackDef& def) const {
  validate_stack_name(def.name);
  check_service_names(def.file);
  for (const auto& [name, spec] : def.file.services) {
    check_replica_count(name, spec.deploy && spec.deploy->replicas ? *spec.deploy->replicas : 1);
    for (const auto& [dep, _] : spec.depends_on) {
      if (def.file.services.count(dep) == 0) {
        throw error::Error::invalid(
            fmt::format("service {}: depends_on {} is not a service of this stack", name, text::quote(dep)));
      }
    }
  }
  auto client = kyv_core::org::client(inner_->client, def.org);
  auto facts = kyv_core::sandbox::host_facts(client);
  for (const auto& [name, spec] : def.file.services) {
    auto one = instance_spec(def, name, spec, 1, "0000");
    one.container_name = instance_name(def.name, name, 1, "0000");
    // Called for its checks alone, as the result is dropped: the name must also be valid for the
    // highest slot, not just for slot 1.
    instance_name(def.name, name, highest_slot(spec), "0000");
    kyv_core::plan::resolve(one, def.file.volumes, facts, def.base_dir);
    ports::published(spec);
    ingress::domain::validate(name, spec.domains);
  }
  // Holds shared ownership of the definitions while others points into them, so it has to outlive
  // the validate_udp call.
  auto deployed = definitions();
  std::vector<const StackDef*> others;
  for (const auto& d : deployed) others.push_back(d.get());
  ports::validate_udp(inner_->client, def, others);
}

// Fixes each registry image to the digest it resolves to now, so a tag that moves later does not
// change what this definition runs. The map is cleared first, which drops entries of services that
// are gone or no longer use the registry.
void Controller::pin_images(StackDef& def) const {
  def.images.clear();
  for (const auto& [name, spec] : def.file.services) {
    if (spec.image.rfind("registry:", 0) != 0) continue;
    // Skips the 9 characters of "registry:", so "registry:app:1" is parsed as "app:1".
    auto ref = registry::ImageRef::parse(std::string_view(spec.image).substr(9));
    if (!inner_->registry) {
      throw error::Error::invalid(
          "no local registry on this host: run `kyv registry setup`, then `sudo kyv host setup`");
    }
    auto digest = inner_->registry->resolve(def.org, ref);
    // A reference that names its digest is resolved as well, so a failing lookup still surfaces,
    // but it needs no entry because the spec already fixes it.
    if (!ref.digest) def.images[name] = digest;
  }
}

// Goes through the same validation, pinning and diff as deploy, but saves and applies nothing. The
// digests are pinned in a copy, so the diff shows moved tags while the caller's definition stays
// as it was.
std::vector<DeployChange> Controller::plan(const StackDef& def) const {
  validate(def);
  StackDef pinned = def;
  pin_images(pinned);
  std::shared_ptr<const StackDef> running;
  {
    std::lock_guard lock(inner_->defs_mu);
    auto it = inner_->defs.find(def.qualified());
    if (it != inner_->defs.end()) running = it->second;
  }
  return changes::diff(running.get(), pinned);
}

std::vector<DeployChange> Controller::deploy(StackDef def) const {
  // Validation and image lookups run before deploy_mu is taken, so a slow host or registry does
  // not hold up other changes.
  validate(def);
  pin_images(def);
  // Held from reading the running definition to applying the new one. Otherwise two changes could
  // start from the same definition and the later would silently undo the earlier.
  std::lock_guard deploy_lock(inner_->deploy_mu);
  std::shared_ptr<const StackDef> running;
  {
    std::lock_guard lock(inner_->defs_mu);
    auto it = inner_->defs.find(def.qualified());
    if (it != inner_->defs.end()) running = it->second;
  }
  if (running) {
    def.previous = Previous(without_previous(*running));
    // Carries over the redeploy counters; emplace leaves a counter the new definition already has.
    // If web was redeployed twice, its 2 is kept, and the deploy does not differ from the running
    // definition merely because the counter went missing.
    for (const auto& [service, n] : running->force) def.force.emplace(service, n);
  }
  auto list = changes::diff(running.get(), def);
  // Saved before it is applied: if saving throws, the running stack is untouched. The diff is
  // taken earlier still, because def is moved away on the next line.
  inner_->store.save(def);
  apply(std::make_shared<const StackDef>(std::move(def)));
  return list;
}

void Controller::scale(const std::string& stack, const std::string& service, std::uint32_t replicas,
                       WhileRolling rolling) const {
  std::lock_guard deploy_lock(inner_->deploy_mu);
  // Works on a copy, as the installed definition is shared and const. The copy keeps previous, so
  // a rollback after scaling still goes to the deployment before the last one, and it keeps the
  // pinned digests, so scaling does not pull in a newer image.
  StackDef def = *get_def(stack);
  auto it = def.file.services.find(service);
  if (it == def.file.services.end()) {
    throw error::Error::not_found(fmt::format("service {} in stack {}", service, stack));
  }
  // Has to run before def is changed: it compares the status with the definition that is installed
  // now.
  refuse_while_rolling(*inner_, def, service, rolling);
  check_replica_count(service, replicas);
  if (!it->second.deploy) it->second.deploy.emplace();
  it->second.deploy->replicas = replicas;
  ports::check_replicas(service, it->second);
  instance_name(def.name, service, replicas > 1 ? replicas : 1, "0000");
  inner_->store.save(def);
  apply(std::make_shared<const StackDef>(std::move(def)));
}

void Controller::redeploy(const std::string& stack, const std::string& service, WhileRolling rolling) const {
  std::lock_guard deploy_lock(inner_->deploy_mu);
  StackDef def = *get_def(stack);
  if (def.file.services.count(service) == 0) {
    throw error::Error::not_found(fmt::format("service {} in stack {}", service, def.name));
  }
  refuse_while_rolling(*inner_, def, service, rolling);
  // A service without a counter starts from 0, so the first redeploy makes it 1. The changed
  // counter sets the new definition apart from the running one even if nothing else differs.
  def.force[service] += 1;
  // Resolves the tags of all services in the stack, so another service whose tag has moved gets
  // its new digest here too.
  pin_images(def);
  inner_->store.save(def);
  apply(std::make_shared<const StackDef>(std::move(def)));
}

std::vector<DeployChange> Controller::rollback(const std::string& stack) const {
  return rollback_to_previous(stack, false);
}

std::vector<DeployChange> Controller::rollback_after_failure(const std::string& stack) const {
  return rollback_to_previous(stack, true);
}

// Both ways of rolling back share this path; automatic only decides whether the result is recorded
// in auto_rollbacks.
std::vector<DeployChange> Controller::rollback_to_previous(const std::string& stack, bool automatic) const {
  std::lock_guard deploy_lock(inner_->deploy_mu);
  auto current = get_def(stack);
  if (!current->previous) {
    throw error::Error::invalid(fmt::format("stack {} has no previous deployment", stack));
  }
  StackDef target = *current->previous;
  target.deployed_at = now_secs();
  if (inner_->secrets) {
    // The old definition holds the secret versions of its time. They are replaced by the current
    // ones, so going back to older code does not bring back an older secret.
    for (auto& [_, b] : target.secrets) {
      try {
        b.version = inner_->secrets->driver(b.driver).version(target.org.str(), b.name);
      } catch (const error::Error&) {
        // Rolling back never rolls a secret back: the binding stays.
      }
    }
  }
  auto list = changes::diff(current.get(), target);
  // The definition being left becomes the new previous, so a second rollback returns to it: from B
  // back to A, then from A to B again.
  target.previous = Previous(without_previous(*current));
  inner_->store.save(target);
  auto installed = std::make_shared<const StackDef>(std::move(target));
  {
    // Recorded before apply, so that whatever apply sets off already finds the entry. A rollback
    // asked for by hand clears an earlier automatic one.
    std::lock_guard lock(inner_->defs_mu);
    if (automatic) {
      inner_->auto_rollbacks[stack] = installed;
    } else {
      inner_->auto_rollbacks.erase(stack);
    }
  }
  apply(installed);
  return list;
}

// Removes the definition first, from memory and store, and only then tells the workers to stop.
// With a positive wait it also watches until the stack has no worker left.
void Controller::remove(const std::string& stack, bool volumes, clock::Duration wait, clock::Clock& clk,
                        std::shared_ptr<const StackDef>* removed) const {
  {
    // The block ends before the workers are signalled, so the wait below does not hold up deploys
    // of other stacks.
    std::lock_guard deploy_lock(inner_->deploy_mu);
    std::shared_ptr<const StackDef> def;
    {
      std::lock_guard lock(inner_->defs_mu);
      auto it = inner_->defs.find(stack);
      if (it == inner_->defs.end()) throw error::Error::not_found(fmt::format("stack {}", stack));
      def = it->second;
      inner_->defs.erase(it);
    }
    try {
      inner_->store.remove(def->org, def->name);
    } catch (...) {
      // The stack keeps running and stays listed.
      std::lock_guard lock(inner_->defs_mu);
      inner_->defs.emplace(stack, def);
      throw;
    }
    inner_->failures.clear_stack(stack);
    if (removed) *removed = def;
  }
  {
    // A check still running keeps its lock; it finds no definition and ends.
    std::lock_guard lock(inner_->checks_mu);
    // A use count of 1 means that only the map still holds the lock object.
    if (auto it = inner_->checks.find(stack); it != inner_->checks.end() && it->second.use_count() == 1) {
      inner_->checks.erase(it);
    }
  }
  if (inner_->observer) inner_->observer->stacks_changed(definitions());
  // The workers are copied out so that workers_mu is not held while each worker's own lock is
  // waited for.
  std::vector<std::shared_ptr<WorkerShared>> ours;
  {
    std::lock_guard lock(inner_->workers_mu);
    for (const auto& [key, w] : inner_->workers) {
      if (key.first == stack) ours.push_back(w);
    }
  }
  for (const auto& w : ours) {
    // The flags are set under the worker's lock, so a worker about to wait on the condition
    // variable cannot miss them.
    std::lock_guard l(w->mu);
    w->stop_request = true;
    w->delete_volumes = volumes;
    w->cv.notify_all();
  }
  // No wait: the workers are told and retire the replicas on their own;
  // the caller watches for that itself.
  if (wait <= clock::Duration::zero()) return;
  auto start = clk.now();
  for (;;) {
    {
      std::lock_guard lock(inner_->workers_mu);
      bool left = false;
      for (const auto& [key, _] : inner_->workers) left = left || key.first == stack;
      if (!left) return;
    }
    // Tested after looking at the workers, so even a very short wait gets one look. The error
    // reports only that time ran out; the stop requests stay in force.
    if (clk.now() - start >= wait) {
      throw error::Error::invalid(fmt::format("stack {}: still removing after {}; it carries on in the background",
                                              stack, error::format_duration(wait)));
    }
    clk.sleep_for(std::chrono::milliseconds(200));
  }
}

// Takes the thread names from the workers map, so it waits only for workers still listed when it
// is called. With none listed it returns true at once.
bool wait_workers_ended(const Controller& controller, const std::string& stack, clock::Duration limit) {
  Inner& inner = *controller.inner();
  // The workers lock is taken alone: a deploy takes the threads lock under
  // it to start a worker.
  std::vector<std::string> names;
  {
    std::lock_guard lock(inner.workers_mu);
    for (const auto& [key, _] : inner.workers) {
      if (key.first == stack) names.push_back(worker_thread_name(key.first, key.second));
    }
  }
  if (names.empty()) return true;
  return inner.owned_threads.join_for(
      std::chrono::duration_cast<std::chrono::milliseconds>(limit),
      [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); });
}

// Wakes workers that are failing because of a quota or limit, so they retry now that the org's
// limits have changed. Returns how many were woken.
std::size_t Controller::org_limits_changed(const org::OrgId& org) const {
  // The org's stacks first, so the definitions lock is never taken under
  // the workers lock.
  std::set<std::string> stacks;
  {
    std::lock_guard lock(inner_->defs_mu);
    for (const auto& [name, def] : inner_->defs) {
      if (def->org == org) stacks.insert(name);
    }
  }
  std::size_t woken = 0;
  // The order is workers_mu, then status_mu, then the worker's own lock. Code that takes more than
  // one of them must keep to it, or two threads can block each other.
  std::lock_guard wl(inner_->workers_mu);
  std::lock_guard sl(inner_->status_mu);
  for (const auto& [key, w] : inner_->workers) {
    if (stacks.count(key.first) == 0) continue;
    auto st = inner_->statuses.find(key);
    if (st == inner_->statuses.end() || st->second.state != "failing" || !st->second.message) continue;
    const auto& m = *st->second.message;
    // The cause is recognised by the message text alone, so the wording of quota and limit errors
    // must keep " quota (" or " limit (" for the wake-up to work.
    if (m.find(" quota (") == std::string::npos && m.find(" limit (") == std::string::npos) continue;
    // Set before the notify, so the worker finds the request when it wakes.
    w->retry_now.store(true);
    std::lock_guard ml(w->mu);
    w->cv.notify_all();
    ++woken;
  }
  return woken;
}

}  // namespace kyv_core::stack::controller
