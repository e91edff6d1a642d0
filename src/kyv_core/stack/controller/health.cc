/*
 * Decides whether a replica has spent its allowed restarts, dropping expired ones from its record
 * as it counts.
 */
#include "kyv_core/stack/controller/health.h"

#include "kyv_core/flex.h"

namespace kyv_core::stack::controller::health {

bool restart_budget_spent(InstRt& rt, const std::optional<spec::RestartPolicy>& policy, clock::TimePoint now) {
  if (!policy || !policy->max_attempts) return false;
  std::optional<clock::Duration> window;
  if (policy->window) {
    auto d = flex::parse_duration(*policy->window);
    if (d) window = d->to_nanos();
  }
  // Oldest come first, so this stops at the first recent one; a restart exactly `window` old
  // stays.
  if (window) {
    while (!rt.restarts.empty() && now - rt.restarts.front() > *window) rt.restarts.pop_front();
  }
  return rt.restarts.size() >= *policy->max_attempts;
}

}  // namespace kyv_core::stack::controller::health
