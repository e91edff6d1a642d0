// The controller's sampling thread: every two seconds the host and every
// instance are sampled, offered to the metrics history and kept as the
// snapshot callers copy.
#pragma once

#include <memory>

#include "kyv_core/metrics.h"
#include "kyv_core/metrics_history/orgs.h"
#include "kyv_core/stack/controller/controller.h"

namespace kyv_core::stack::controller {

// One cycle over the controller's state; false when sampling failed (the
// snapshot and the history get nothing then).
bool metrics_cycle(Inner& inner, kyv_core::metrics::Sampler& sampler,
                   kyv_core::metrics_history::orgs::OrgSet& orgs);

// Starts "kyv-metrics"; it holds the state weakly. Throws Io when the
// thread cannot start.
void start_metrics(const std::shared_ptr<Inner>& inner);
// Asks the thread to end and joins it within the shutdown bound (unless
// called on it); false, the thread named, past it.
bool stop_metrics(Inner& inner);

}  // namespace kyv_core::stack::controller
