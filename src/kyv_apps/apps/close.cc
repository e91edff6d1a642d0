// Rollbacks (a new deployment of an earlier one's exact settings) and the
// cancellation of a waiting deployment.
#include <fmt/format.h>

#include "kyv_apps/apps.h"
#include "kyv_core/error.h"

namespace kyv_apps::apps {

using kyv_core::error::Error;

Deployment Apps::rollback(const OrgId& org, std::string_view a, std::optional<std::uint64_t> target, Trigger trigger,
                          std::string_view by) const {
  app::App rec = get(org, a);
  Deployment chosen;
  if (target) {
    chosen = deployment(org, a, *target);
  } else {
    bool found = false;
    for (auto& d : deployments(org, a)) {
      if (d.status == Status::Done && (!rec.current || d.id != *rec.current)) {
        chosen = std::move(d);
        found = true;
        break;
      }
    }
    if (!found) throw Error::invalid(fmt::format("app {} has no earlier successful deployment to roll back to", a));
  }
  if (chosen.status != Status::Done || !chosen.rendered) {
    throw Error::invalid(fmt::format("deployment {} did not finish done; only those can be rolled back to", chosen.id));
  }
  return enqueue(org, a, trigger, by, std::nullopt, chosen.id);
}

bool Apps::cancel_queued(const OrgId& org, std::string_view a, std::uint64_t id, std::string_view reason) const {
  {
    std::lock_guard lock(inner_->queues_mu);
    auto it = inner_->queues.find({org.str(), std::string(a)});
    if (it != inner_->queues.end() && it->second.pending == id) it->second.pending.reset();
  }
  {
    // The worker's first step (queued to building) reads and writes under
    // the same lock, so only one of the two wins.
    std::lock_guard lock(inner_->projects_lock);
    Deployment d = deployment(org, a, id);
    if (d.status != Status::Queued) return false;
    d.status = Status::Cancelled;
    d.finished_at = now_ms();
    d.error = std::string(reason);
    save_dep(org, d);
  }
  event(org, a, "info", fmt::format("deployment {} cancelled: {}", id, reason));
  return true;
}

}  // namespace kyv_apps::apps
