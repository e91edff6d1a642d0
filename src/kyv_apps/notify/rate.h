// The per-channel rate window: the instants of the jobs a sender started
// within the last minute.
#pragma once

#include <cstddef>
#include <deque>

#include "kyv_core/clock.h"

namespace kyv_apps::notify::rate {

inline constexpr std::size_t kPerMinute = 20;

class RateLimit {
 public:
  // How long until the next job may start (zero: now). Entries a minute old
  // or more are dropped first.
  kyv_core::clock::Duration wait(kyv_core::clock::TimePoint now, std::size_t limit);
  // A job started now.
  void push(kyv_core::clock::TimePoint now) { window_.push_back(now); }
  std::size_t size() const { return window_.size(); }

 private:
  std::deque<kyv_core::clock::TimePoint> window_;
};

}  // namespace kyv_apps::notify::rate
