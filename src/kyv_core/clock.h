// An injectable clock for every wait, so tests of timeouts take
// milliseconds: code that waits takes a Clock& (the system clock by
// default) and asks it for the time and for sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kyv_core::clock {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A one-way switch that ends waits at once: a thread that must stop when
// its owner says so sleeps on it instead of sleeping blindly.
class Cancel {
 public:
  // Raises the switch and wakes every wait on it; later waits return at once.
  void raise();
  bool raised() const;
  // Waits in real time up to `d` for the raise; true when raised.
  bool wait_for(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(Duration d) = 0;
  // Sleeps for `d` unless the cancel is raised first, returning at once
  // then; true when it was raised. The base form waits in real time;
  // clocks with a time of their own override it.
  virtual bool sleep_unless(Duration d, const Cancel& cancel);
  // Wall-clock seconds since the Unix epoch.
  virtual long long unix_seconds() = 0;
};

// The real monotonic clock and real sleeps.
Clock& system();

// A clock that only moves when slept on or advanced: a sleep returns at
// once after moving the time forward.
class FakeClock : public Clock {
 public:
  explicit FakeClock(long long unix_start = 1'700'000'000) : unix_start_(unix_start) {}
  TimePoint now() override;
  void sleep_for(Duration d) override;
  // A raised cancel returns at once without moving the time; otherwise
  // as sleep_for.
  bool sleep_unless(Duration d, const Cancel& cancel) override;
  long long unix_seconds() override;
  void advance(Duration d);
  // Total time slept through this clock.
  Duration slept() const;

 private:
  mutable std::mutex mu_;
  Duration offset_{0};
  Duration slept_{0};
  long long unix_start_;
};

}  // namespace kyv_core::clock
