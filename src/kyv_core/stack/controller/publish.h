// What only a worker's status publication keeps: each published port's
// recent connection rates and the no-healthy-replica alarm.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyv_core::stack::controller {

inline constexpr std::size_t kRateHistory = 40;
inline constexpr auto kAlarmAfter = std::chrono::seconds(20);

// One port's accepted connections per second, one value a second at most.
struct RateHistory {
  std::uint64_t accepted = 0;
  std::chrono::steady_clock::time_point at;
  std::vector<float> rates;  // oldest first

  // Takes a value when a second or more passed since the last one; a
  // count that went down gives 0.
  void sample(std::uint64_t accepted_now, std::chrono::steady_clock::time_point now);
};

// The alarm of one service.
struct HealthAlarm {
  struct Notice {
    std::string kind, level, message;
  };
  std::optional<std::chrono::steady_clock::time_point> unhealthy_since;
  bool was_healthy = false;
  bool raised = false;

  // The event this publication raises, if any: "health.unhealthy" once
  // after 20 s without a healthy replica (not during a rollout, at 0
  // wanted, or before any replica was healthy), then "health.recovered".
  std::optional<Notice> step(std::uint32_t healthy, std::uint32_t wanted, bool rolling,
                             std::chrono::steady_clock::time_point now);
};

}  // namespace kyv_core::stack::controller
