// The worker's record of one replica: its restarts, its init process, its
// address and whether it receives traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "kyv_core/clock.h"
#include "kyv_core/spec/restart.h"

namespace kyv_core::stack::controller::health {

struct InstRt {
  std::string output;
  std::deque<clock::TimePoint> restarts;  // oldest first
  std::optional<clock::TimePoint> since;
  std::optional<clock::TimePoint> next_probe;
  std::uint64_t pid = 0;
  // A restart whose set-up failed: the pid went back to 0 for a retry, and
  // the set-up that succeeds then still counts as the restart's.
  bool restart_pending = false;
  std::map<std::string, std::uint64_t> applied;
  std::uint32_t failures = 0;
  std::uint32_t app_restarts = 0;
  bool passed = false;
  bool in_rotation = false;
  std::optional<std::string> ip;
  std::optional<bool> healthy;
};

// Whether the replica used up its restarts: `max_attempts` within
// `window` (restarts older than the window drop out; no readable window:
// they never do). No policy or no `max_attempts`: never.
bool restart_budget_spent(InstRt& rt, const std::optional<spec::RestartPolicy>& policy, clock::TimePoint now);

}  // namespace kyv_core::stack::controller::health
