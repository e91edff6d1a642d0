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
