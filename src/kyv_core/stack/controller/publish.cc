// A worker's status publication: the service's record rebuilt from the
// worker's own tables, the last metrics snapshot and the balancer, with
// per-port connection rates and the no-healthy-replica alarm.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/balance.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/controller/publish.h"
#include "kyv_core/stack/controller/worker.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/secrets.h"

namespace kyv_core::stack::controller {

namespace {

bool is_running(const std::string& status) {
  std::string s = status;
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s == "running";
}

}  // namespace

void RateHistory::sample(std::uint64_t accepted_now, std::chrono::steady_clock::time_point now) {
  float elapsed = std::chrono::duration<float>(now - at).count();
  if (elapsed < 1.0f) return;
  float rate = accepted_now >= accepted ? static_cast<float>(accepted_now - accepted) / elapsed : 0.0f;
  if (rates.size() >= kRateHistory) rates.erase(rates.begin());
  rates.push_back(rate);
  accepted = accepted_now;
  at = now;
}

std::optional<HealthAlarm::Notice> HealthAlarm::step(std::uint32_t healthy, std::uint32_t wanted, bool rolling,
                                                     std::chrono::steady_clock::time_point now) {
  if (healthy > 0) {
    was_healthy = true;
    unhealthy_since.reset();
    if (!raised) return std::nullopt;
    raised = false;
    return Notice{"health.recovered", "info", fmt::format("{} of {} replicas healthy again", healthy, wanted)};
  }
  if (rolling || wanted == 0 || !was_healthy) {
    unhealthy_since.reset();
    return std::nullopt;
  }
  if (!unhealthy_since) unhealthy_since = now;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *unhealthy_since);
  if (raised || secs < kAlarmAfter) return std::nullopt;
  raised = true;
  return Notice{"health.unhealthy", "error",
                fmt::format("no healthy replica (of {}) for {}s", wanted, secs.count())};
}

void Worker::publish_status(const std::shared_ptr<const StackDef>& def) {
  sync_observer();
  sync_dns();
  if (!def) return;
  auto svc = def->file.services.find(service_);
  if (svc == def->file.services.end()) return;
  const auto& spec = svc->second;

  std::string rev;
  try {
    rev = revision_in(def);
  } catch (const error::Error&) {
    // Shown as an empty revision.
  }
  bool has_probe = false;
  if (spec.healthcheck) {
    auto p = spec.healthcheck->probe();
    has_probe = p && p->has_value();
  }
  auto want_versions = live_versions(*def, service_);

  const std::string project = client_.project.value_or("default");
  // Only this service's samples: the snapshot holds every instance of the
  // host, and a copy of it each publication cost as much as the host has
  // instances.
  std::map<std::string, kyv_core::metrics::InstanceSample> samples;
  {
    std::lock_guard lock(inner_->snapshot_mu);
    for (const auto& i : replicas_) {
      auto key = project + "/" + i.name;
      if (auto it = inner_->snapshot.instances.find(key); it != inner_->snapshot.instances.end()) {
        samples.insert_or_assign(std::move(key), it->second);
      }
    }
  }

  ServiceStatus st;
  st.service = service_;
  st.image = image_.empty() ? spec.image : image_;
  st.state = state_;
  st.message = message_;
  st.rev = rev;
  st.replicas = def->wanted_replicas(service_);
  if (rollout_) st.rollout = rollout_;
  for (const auto& i : replicas_) {
    InstanceStatus is;
    is.name = i.name;
    is.slot = i.slot;
    is.rev = i.rev;
    auto sample = samples.find(project + "/" + i.name);
    const kyv_core::metrics::InstanceSample* sm = sample != samples.end() ? &sample->second : nullptr;
    is.status = sm ? sm->status : i.status;
    auto h = health_.find(i.name);
    if (h != health_.end()) {
      const auto& rt = h->second;
      is.health = !has_probe ? "none" : !rt.healthy ? "starting" : *rt.healthy ? "healthy" : "unhealthy";
      is.ip = rt.ip;
      is.in_rotation = rt.in_rotation;
      is.restarts = static_cast<std::uint32_t>(rt.restarts.size());
      is.last_probe = rt.output;
    } else {
      is.health = has_probe ? "starting" : "none";
    }
    if (sm) {
      is.cpu_pct = sm->cpu_pct;
      is.cpu_history = sm->cpu_history;
      is.mem_bytes = sm->mem_bytes;
      is.disk_bytes = sm->disk_bytes;
    }
    if (i.versions) is.stale_secrets = secrets::stale(*i.versions, want_versions);
    if (is_running(is.status)) ++st.running;
    if (is.in_rotation) ++st.healthy;
    st.instances.push_back(std::move(is));
  }
  std::stable_sort(st.instances.begin(), st.instances.end(), [](const auto& a, const auto& b) {
    return a.slot != b.slot ? a.slot < b.slot : a.name < b.name;
  });

  // Every route of the host, read only by a service that publishes ports.
  const auto routes = ports_.empty() ? std::vector<kyv_core::balance::RouteStatus>{} : inner_->balancer->routes();
  auto now = std::chrono::steady_clock::now();
  for (const auto& [key, p] : ports_) {
    const kyv_core::balance::RouteStatus* route = nullptr;
    for (const auto& r : routes) {
      if (r.route == key) route = &r;
    }
    const std::uint64_t accepted = route ? route->accepted : 0;
    auto [hist, fresh] = rates_.try_emplace(key, RateHistory{accepted, now, {}});
    if (!fresh) hist->second.sample(accepted, now);
    PortStatus ps;
    ps.listen = p.display();
    ps.target = p.target;
    if (!p.udp) {
      if (route) {
        for (const auto& b : route->backends) ps.backends.push_back(b.addr.text());
        ps.accepted = route->accepted;
        for (const auto& b : route->backends) ps.active += b.active;
        for (const auto& b : route->draining) ps.active += b.active;
      }
    } else {
      for (const auto& [name, rt] : health_) {
        if (!rt.ip) continue;
        if (auto a = kyv_core::balance::SocketAddr::from(*rt.ip, p.target)) ps.backends.push_back(a->text());
      }
    }
    if (auto e = port_errors_.find(key); e != port_errors_.end()) ps.error = e->second;
    ps.rate_history = hist->second.rates;
    st.ports.push_back(std::move(ps));
  }
  std::erase_if(rates_, [&](const auto& r) { return !ports_.count(r.first); });

  if (auto n = alarm_.step(st.healthy, st.replicas, rollout_.has_value(), now)) {
    std::fprintf(stderr, "kyv serve: %s/%s: %s\n", qualified_.c_str(), service_.c_str(), n->message.c_str());
    inner_->emit_kind(n->kind, n->level, qualified_, service_, std::nullopt, n->message);
  }

  st.checked_at = now_secs();
  {
    std::lock_guard lock(inner_->status_mu);
    inner_->statuses[{qualified_, service_}] = std::move(st);
    ++inner_->status_gen;
  }
  inner_->status_cv.notify_all();
}

}  // namespace kyv_core::stack::controller
