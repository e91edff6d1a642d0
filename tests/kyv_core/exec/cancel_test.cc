// The cancellable waits of the clocks, which end the threads that sleep on
// them at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kyv_core/clock.h"

namespace kyv_core::clock {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(CancellableSleep, EndsAtTheRaise) {
  // The system clock: an hour's sleep ends when another thread raises.
  Cancel cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    cancel.raise();
  });
  auto start = Steady::now();
  EXPECT_TRUE(system().sleep_unless(1h, cancel));
  EXPECT_LT(Steady::now() - start, 30s);
  raiser.join();
  EXPECT_TRUE(system().sleep_unless(1h, cancel));  // raised stays raised

  // A fake clock moves on while not raised, and not once raised.
  FakeClock fake;
  Cancel later;
  EXPECT_FALSE(fake.sleep_unless(5s, later));
  EXPECT_EQ(fake.slept(), 5s);
  later.raise();
  EXPECT_TRUE(fake.sleep_unless(5s, later));
  EXPECT_EQ(fake.slept(), 5s);
  EXPECT_FALSE(system().sleep_unless(1ms, Cancel{}));
}

}  // namespace
}  // namespace kyv_core::clock
