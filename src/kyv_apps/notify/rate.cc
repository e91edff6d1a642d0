/*
 * Holds job starts to a limit per minute by waiting for the oldest counted start to expire.
 */
#include "kyv_apps/notify/rate.h"

#include <chrono>

namespace kyv_apps::notify::rate {

using kyv_core::clock::Duration;

Duration RateLimit::wait(kyv_core::clock::TimePoint now, std::size_t limit) {
  constexpr auto kWindow = std::chrono::seconds(60);
  while (!window_.empty() && std::chrono::duration_cast<std::chrono::seconds>(now - window_.front()) >= kWindow) {
    window_.pop_front();
  }
  if (window_.size() < limit) return Duration::zero();
  // With a full window, an oldest start at 0 s and now at 45 s, the wait is 15 s.
  auto left = window_.front() + kWindow - now;
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

}  // namespace kyv_apps::notify::rate
