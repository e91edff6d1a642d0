#include "kyv_core/stack/controller/metrics_thread.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "kyv_core/error.h"
#include "kyv_core/stack/controller/instances.h"

namespace kyv_core::stack::controller {

bool metrics_cycle(Inner& inner, kyv_core::metrics::Sampler& sampler,
                   kyv_core::metrics_history::orgs::OrgSet& orgs) {
  kyv_core::metrics::Sampler::Sample s;
  try {
    s = sampler.sample(inner.client);
  } catch (const error::Error& e) {
    std::fprintf(stderr, "kyv serve: metrics: %s\n", e.message().c_str());
    return false;
  }
  {
    std::lock_guard lock(inner.metrics_sink_mu);
    if (inner.metrics_sink) {
      kyv_core::metrics_history::orgs::Sample h;
      h.time_ms = now_ms();
      h.orgs = orgs.current(inner.client, s.instances);
      h.orgs_read_ms = orgs.read_ms();
      h.instances = s.instances;
      kyv_core::metrics_history::offer(inner.metrics_sink, std::move(h));
    }
  }
  std::map<std::string, kyv_core::metrics::InstanceSample> by_key;
  for (auto& i : s.instances) {
    auto key = i.project + "/" + i.name;
    by_key.insert_or_assign(std::move(key), std::move(i));
  }
  Snapshot next;
  next.host = std::move(s.host);
  next.points = std::make_shared<const std::vector<kyv_core::metrics::HostPoint>>(sampler.points().begin(),
                                                                                  sampler.points().end());
  next.instances = std::move(by_key);
  next.sampled_at = now_ms();
  std::lock_guard lock(inner.snapshot_mu);
  inner.snapshot = std::move(next);
  return true;
}

void start_metrics(const std::shared_ptr<Inner>& inner) {
  std::weak_ptr<Inner> weak = inner;
  auto loop = inner->metrics;
  try {
    inner->metrics_thread = std::make_unique<threads::OwnedThread>("kyv-metrics", [weak, loop] {
      kyv_core::metrics::Sampler sampler;
      kyv_core::metrics_history::orgs::OrgSet orgs;
      for (;;) {
        {
          auto strong = weak.lock();
          if (!strong) break;
          metrics_cycle(*strong, sampler, orgs);
        }
        std::unique_lock lock(loop->mu);
        if (loop->cv.wait_for(lock, loop->period, [&] { return loop->stop; })) break;
      }
      loop->ended.store(true);
    });
  } catch (const std::system_error& e) {
    throw error::Error::io(error::IoError::from_errno(e.code().value()));
  }
}

bool stop_metrics(Inner& inner) {
  {
    std::lock_guard lock(inner.metrics->mu);
    inner.metrics->stop = true;
  }
  inner.metrics->cv.notify_all();
  if (!inner.metrics_thread) return true;
  // The last reference to the state may go on the thread itself: it ends
  // with the call then.
  if (!inner.metrics_thread->join_or_report(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownBound))) {
    return false;
  }
  inner.metrics_thread.reset();
  return true;
}

}  // namespace kyv_core::stack::controller
