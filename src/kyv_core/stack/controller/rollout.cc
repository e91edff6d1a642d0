// Rollouts and the hand-over of traffic: new replicas replace old ones slot
// by slot, and only replicas in rotation are told to the observer.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/worker.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/failure.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/supervise.h"

namespace kyv_core::stack::controller {

namespace {

constexpr int kNameDraws = 16;
constexpr clock::Duration kDrainLimit = std::chrono::seconds(10);

clock::Duration read_duration(const std::optional<std::string>& text, clock::Duration fallback,
                              std::string_view what) {
  if (!text) return fallback;
  auto d = flex::parse_duration(*text);
  if (!d) throw error::Error::invalid(fmt::format("update_config.{}: {}", what, d.error()));
  return d->to_nanos();
}

}  // namespace

RollSettings RollSettings::of(const spec::SandboxSpec& spec, std::size_t slots) {
  RollSettings s;
  if (!spec.deploy || !spec.deploy->update_config) return s;
  const auto& u = *spec.deploy->update_config;
  if (u.parallelism) {
    s.parallelism = *u.parallelism == 0 ? static_cast<std::uint32_t>(std::max<std::size_t>(slots, 1)) : *u.parallelism;
  }
  s.delay = read_duration(u.delay, clock::Duration{0}, "delay");
  s.monitor = read_duration(u.monitor, std::chrono::seconds(5), "monitor");
  s.start_first = u.order && *u.order == spec::UpdateOrder::StartFirst;
  s.action = u.failure_action.value_or(spec::FailureAction::Pause);
  return s;
}

std::vector<std::vector<SlotPlan>> batches(const std::vector<SlotPlan>& slots, std::uint32_t parallelism) {
  std::vector<std::vector<SlotPlan>> out;
  std::size_t n = parallelism == 0 ? std::max<std::size_t>(slots.size(), 1) : parallelism;
  for (std::size_t i = 0; i < slots.size(); i += n) {
    out.emplace_back(slots.begin() + static_cast<std::ptrdiff_t>(i),
                     slots.begin() + static_cast<std::ptrdiff_t>(std::min(slots.size(), i + n)));
  }
  return out;
}

clock::Duration serving_deadline(const std::optional<spec::HealthProbe>& probe) {
  clock::Duration least = std::chrono::seconds(60);
  if (!probe) return least;
  auto d = std::max(probe->grace, probe->start_period) + probe->interval * probe->retries + std::chrono::seconds(30);
  return std::max(d, least);
}

void sort_addresses(std::vector<std::string>& addresses) {
  // (family rank, bytes), so every IPv4 address comes before every IPv6 one.
  auto key = [](const std::string& a) {
    std::array<unsigned char, 16> b{};
    if (inet_pton(AF_INET, a.c_str(), b.data()) == 1) return std::make_pair(4, b);
    if (inet_pton(AF_INET6, a.c_str(), b.data()) == 1) return std::make_pair(6, b);
    return std::make_pair(9, b);
  };
  std::stable_sort(addresses.begin(), addresses.end(), [&](const std::string& x, const std::string& y) {
    auto kx = key(x), ky = key(y);
    return kx != ky ? kx < ky : x < y;
  });
}

void Worker::sync_observer() {
  if (!inner_->observer) return;
  std::vector<std::string> ips;
  for (const auto& [_, rt] : health_) {
    if (rt.in_rotation && rt.ip) ips.push_back(*rt.ip);
  }
  sort_addresses(ips);
  if (last_rotation_ == ips) return;
  last_rotation_ = ips;
  inner_->observer->rotation(qualified_, service_, ips);
}

void Worker::sync_routes() {
  std::map<std::string, std::string> errors;
  for (const auto& [key, port] : ports_) {
    if (port.udp) continue;  // a NAT device on the replica, not a route
    // Once the daemon stops no route is published again.
    if (shared_->stop.load()) break;
    std::vector<kyv_core::balance::SocketAddr> backends;
    for (const auto& [_, rt] : health_) {
      if (!rt.in_rotation || !rt.ip) continue;
      if (auto a = kyv_core::balance::SocketAddr::from(*rt.ip, port.target)) backends.push_back(*a);
    }
    try {
      inner_->balancer->set_route(key, port.addr, std::move(backends));
    } catch (const error::Error& e) {
      errors[key] = e.message();
    }
  }
  for (const auto& [key, text] : errors) {
    auto old = port_errors_.find(key);
    if (old == port_errors_.end() || old->second != text) {
      event("info", std::nullopt, fmt::format("cannot publish {}: {}", key, text));
    }
  }
  port_errors_ = std::move(errors);
  sync_observer();
  sync_dns();
}

void Worker::set_routes(const spec::SandboxSpec& spec) {
  std::map<std::string, kyv_core::stack::ports::Published> next;
  try {
    for (const auto& p : kyv_core::stack::ports::published(spec)) {
      next.insert_or_assign(fmt::format("{}/{}/{}", qualified_, service_, p.display()), p);
    }
  } catch (const error::Error& e) {
    next.clear();
    message_ = e.message();
  }
  for (auto it = ports_.begin(); it != ports_.end();) {
    if (next.count(it->first)) {
      ++it;
      continue;
    }
    inner_->balancer->remove_route(it->first);
    port_errors_.erase(it->first);
    it = ports_.erase(it);
  }
  for (auto& [key, p] : next) ports_.emplace(key, p);
  sync_routes();
}

void Worker::drop_routes() {
  for (const auto& [key, _] : ports_) inner_->balancer->remove_route(key);
  ports_.clear();
  port_errors_.clear();
}

void Worker::drain(const std::string& name) {
  health_[name].in_rotation = false;
  sync_routes();
  auto ip = health_[name].ip;
  if (!ip) return;
  auto start = std::chrono::steady_clock::now();
  if (inner_->observer) inner_->observer->drain(qualified_, service_, *ip, kDrainLimit);
  auto took = std::chrono::steady_clock::now() - start;
  auto left = took >= kDrainLimit ? clock::Duration{0}
                                  : std::chrono::duration_cast<clock::Duration>(kDrainLimit - took);
  for (const auto& [key, port] : ports_) {
    if (auto a = kyv_core::balance::SocketAddr::from(*ip, port.target)) inner_->balancer->wait_drained(key, *a, left);
  }
}

void Worker::retire(const std::string& name) {
  drain(name);
  try {
    kyv_core::sandbox::Sandbox::get(client_, name).stop(false, std::chrono::seconds(10));
  } catch (const error::Error&) {
    // It is removed by force next.
  }
  health_.erase(name);
  std::erase_if(replicas_, [&](const Inst& i) { return i.name == name; });
  try {
    kyv_core::sandbox::Sandbox::remove(client_, name, true);
  } catch (const error::Error& e) {
    if (!gone(e)) throw;
  }
}

std::string Worker::draw_name(std::uint32_t slot) {
  for (int draw = 0; draw < kNameDraws; ++draw) {
    auto name = instance_name(stack_, service_, slot, inner_->new_id());
    bool taken = false;
    for (const auto& i : replicas_) taken = taken || i.name == name;
    if (taken) continue;
    if (!client_.get_opt("/1.0/instances/" + kyv_core::client::encode_query(name))) return name;
  }
  throw error::Error::invalid(fmt::format("no free instance name after {} draws", kNameDraws));
}

bool Worker::roll(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec, const std::string& rev,
                  const std::vector<SlotPlan>& slots, const RollSettings& settings) {
  bool first = true;
  for (const auto& batch : batches(slots, settings.parallelism)) {
    if (!first && settings.delay > clock::Duration{0}) {
      if (sleep_unless_superseded(def, settings.delay)) return false;
    }
    first = false;
    if (superseded(*shared_, def) || shared_->retry_now.load()) return false;
    for (const auto& slot : batch) {
      std::optional<error::Error> failure;
      auto outcome = replace(def, spec, rev, slot, settings, failure);
      if (outcome == Outcome::Superseded) return false;
      if (outcome == Outcome::Failed && !slot_failed(def, spec, rev, slot, settings, *failure)) return false;
    }
  }
  return true;
}

Worker::Outcome Worker::replace(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec,
                                const std::string& rev, const SlotPlan& slot, const RollSettings& settings,
                                std::optional<error::Error>& failure) {
  const auto n = slot.slot;
  // Secrets are read before anything is touched.
  std::map<std::string, std::string> env;
  std::shared_ptr<const kyv_core::plan::CreateHook> hook;
  try {
    auto keys_set = spec.secret_keys();
    if (!keys_set.empty()) {
      if (!inner_->secrets) throw error::Error::invalid("no secrets store to read the service's secrets from");
      std::vector<std::string> keys(keys_set.begin(), keys_set.end());
      auto values = secrets::values(*inner_->secrets, def->org, def->secrets, keys);
      if (app_ && !spec.environment.env_secrets.empty()) env = supervise::secret_env(spec, values);
      hook = std::make_shared<const kyv_core::plan::CreateHook>(
          [spec, values](const kyv_core::client::Client& c, const std::string& instance) {
            supervise::push_secret_files(c, instance, spec, values);
          });
    }
  } catch (const error::Error& e) {
    failure = e;
    return Outcome::Failed;
  }
  if (!settings.start_first && slot.old) {
    event("info", std::nullopt, fmt::format("slot {}: replacing {} (stop-first)", n, *slot.old));
    slot_state(n, "draining", std::nullopt, std::nullopt);
    try {
      retire(*slot.old);
    } catch (const error::Error& e) {
      failure = e;
      return Outcome::Failed;
    }
    slot_state(n, "retired", std::nullopt, std::nullopt);
  }
  std::string name;
  kyv_core::plan::Desired desired;
  try {
    name = draw_name(n);
    event("info", std::nullopt, fmt::format("slot {}: creating {} (rev {})", n, name, rev));
    slot_state(n, std::nullopt, name, "creating");
    auto one = instance_spec(*def, service_, spec, n, rev);
    for (const auto& [var, value] : env) {
      one.environment.env_secrets.erase(var);
      one.environment.vars[var] = value;
    }
    one.container_name = name;
    auto facts = kyv_core::sandbox::host_facts(client_);
    desired = kyv_core::plan::resolve(one, def->file.volumes, facts, def->base_dir);
    desired.hook = hook;
  } catch (const error::Error& e) {
    failure = e;
    return Outcome::Failed;
  }

  // The new replica did not come up.
  auto attempt_failed = [&](const error::Error& e) {
    auto [explained, attempt] =
        failure::explain(client_, name, service_, app_, e, now_ms(), inner_->output_wait);
    inner_->failures.record(qualified_, service_, std::move(attempt));
    event("error", name, fmt::format("{} did not come up: {}", name, explained.message()));
    slot_state(n, std::nullopt, std::nullopt, "failed");
    try {
      retire(name);
    } catch (const error::Error&) {
      // What is left of it goes with the next pass's leftovers.
    }
    failure = explained;
    return Outcome::Failed;
  };

  try {
    kyv_core::sandbox::EnsureOptions opts;
    opts.lock_wait = std::chrono::seconds(900);
    opts.prune_devices = false;
    opts.wait_ready = true;
    std::string q = qualified_;
    kyv_core::sandbox::ensure(client_, desired, opts, [q](std::string_view line) {
      std::fprintf(stderr, "kyv serve: %s: %.*s\n", q.c_str(), static_cast<int>(line.size()), line.data());
    });
  } catch (const error::Error& e) {
    if (superseded(*shared_, def)) return Outcome::Superseded;
    return attempt_failed(e);
  }
  Inst inst{name, n, rev, "Running", live_versions(*def, service_), std::nullopt, std::nullopt};
  replicas_.push_back(inst);
  slot_state(n, std::nullopt, std::nullopt, "probing");
  try {
    wait_serving(def, inst, spec, settings.monitor);
  } catch (const Superseded&) {
    return Outcome::Superseded;
  } catch (const error::Error& e) {
    return attempt_failed(e);
  }
  if (settings.start_first && slot.old) {
    event("info", std::nullopt, fmt::format("slot {}: {} is serving; retiring {}", n, name, *slot.old));
    slot_state(n, "draining", std::nullopt, std::nullopt);
    try {
      retire(*slot.old);
    } catch (const error::Error& e) {
      failure = e;
      return Outcome::Failed;
    }
    slot_state(n, "retired", std::nullopt, std::nullopt);
  }
  slot_state(n, std::nullopt, std::nullopt, "serving");
  return Outcome::Done;
}

bool Worker::slot_failed(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec,
                         const std::string& rev, const SlotPlan& slot, const RollSettings& settings,
                         const error::Error& e) {
  auto m = fmt::format("slot {}: {}", slot.slot, e.message());
  event("error", std::nullopt, m);
  if (!slot.old) {
    auto [delay, message] =
        failure::retry(retry_ ? std::optional<clock::Duration>(retry_->second) : std::nullopt, spec.image, m, e);
    retry_ = std::make_pair(clock::system().now(), delay);
    state_ = "failing";
    message_ = message;
    publish();
    return false;
  }
  auto action = settings.action;
  // A rollout the last failure's rollback started does not roll back
  // again: two broken revisions would take turns for ever.
  if (action == spec::FailureAction::Rollback && inner_->is_auto_rollback(qualified_, def)) {
    action = spec::FailureAction::Pause;
  }
  switch (action) {
    case spec::FailureAction::Continue:
      return true;
    case spec::FailureAction::Rollback: {
      halted_ = std::make_pair(rev, fmt::format("rolled back: {}", m));
      event("warn", std::nullopt, fmt::format("rollout of rev {} failed; rolling back", rev));
      try {
        Controller::attach(inner_).rollback_after_failure(qualified_);
      } catch (const error::Error& err) {
        event("error", std::nullopt, fmt::format("rollback failed: {}", err.message()));
        state_ = "paused";
        message_ = halted_->second;
      }
      return false;
    }
    case spec::FailureAction::Pause:
      break;
  }
  event("warn", std::nullopt, fmt::format("rollout of rev {} paused", rev));
  halted_ = std::make_pair(rev, fmt::format("rollout paused: {}", m));
  state_ = "paused";
  message_ = halted_->second;
  return false;
}

void Worker::wait_serving(const std::shared_ptr<const StackDef>& def, const Inst& inst,
                          const spec::SandboxSpec& spec, clock::Duration monitor) {
  auto& clk = clock::system();
  auto deadline = serving_deadline(probe_);
  auto start = clk.now();
  for (;;) {
    if (superseded(*shared_, def)) throw Superseded{};
    maintain(def, inst, spec);
    auto& rt = health_[inst.name];
    if (rt.in_rotation) break;
    if (rt.healthy && !*rt.healthy) throw error::Error::invalid(fmt::format("unhealthy: {}", rt.output));
    auto waited = clk.now() - start;
    if (waited > deadline) {
      throw error::Error::invalid(fmt::format("not serving after {}: {}", error::format_duration(waited),
                                              rt.output.empty() ? "its app is not running" : rt.output));
    }
    rt.next_probe.reset();
    clock::Duration pause = std::chrono::seconds(1);
    if (probe_) pause = probe_->start_interval < std::chrono::seconds(2) ? probe_->start_interval
                                                                      : std::chrono::seconds(2);
    if (pause > clock::Duration{0} && sleep_unless_superseded(def, pause)) throw Superseded{};
  }
  sync_routes();
  slot_state(inst.slot, std::nullopt, std::nullopt, "monitoring");
  auto since = clk.now();
  for (;;) {
    auto elapsed = clk.now() - since;
    if (elapsed >= monitor) return;
    clock::Duration pause = std::min<clock::Duration>(std::chrono::seconds(1), monitor - elapsed);
    if (sleep_unless_superseded(def, pause)) throw Superseded{};
    if (auto h = health_.find(inst.name); h != health_.end()) h->second.next_probe.reset();
    maintain(def, inst, spec);
    auto h = health_.find(inst.name);
    if (h == health_.end() || !h->second.in_rotation) {
      throw error::Error::invalid(
          fmt::format("failed within the {} monitor period", error::format_duration(monitor)));
    }
  }
}

}  // namespace kyv_core::stack::controller
