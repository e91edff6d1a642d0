#include "kyv_core/clock.h"

#include <thread>

namespace kyv_core::clock {

namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  long long unix_seconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

void Cancel::raise() {
  {
    std::lock_guard l(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool Cancel::raised() const {
  std::lock_guard l(mu_);
  return raised_;
}

bool Cancel::wait_for(Duration d) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return raised_; });
}

bool Clock::sleep_unless(Duration d, const Cancel& cancel) { return cancel.wait_for(d); }

Clock& system() {
  static SystemClock c;
  return c;
}

TimePoint FakeClock::now() {
  std::lock_guard l(mu_);
  return TimePoint{} + offset_;
}

void FakeClock::sleep_for(Duration d) {
  std::lock_guard l(mu_);
  offset_ += d;
  slept_ += d;
}

bool FakeClock::sleep_unless(Duration d, const Cancel& cancel) {
  if (cancel.raised()) return true;
  sleep_for(d);
  // Time moves at once here, so a sleeper in a loop would spin; let the
  // other threads run.
  std::this_thread::yield();
  return cancel.raised();
}

long long FakeClock::unix_seconds() {
  std::lock_guard l(mu_);
  return unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(offset_).count();
}

void FakeClock::advance(Duration d) {
  std::lock_guard l(mu_);
  offset_ += d;
}

Duration FakeClock::slept() const {
  std::lock_guard l(mu_);
  return slept_;
}

}  // namespace kyv_core::clock
