// Giving up on a running command from another thread, and the cancellable
// waits of the clocks that end the threads around it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/exec.h"
#include "support/sim.h"

namespace kyv_core::exec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Request sh(const std::string& script) {
  Request r;
  r.argv = {"sh", "-c", script};
  return r;
}

class ExecCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.add_instance("web", "default", "Running");
    client.socket = sim.socket();
  }
  kyv_test::Sim sim;
  client::Client client;
};

// A command that ignores signals and whose operation never ends: without
// the cut, the output would stay open and the waiter would long-poll for
// ever. Both end at once, through the controller, and `finish` fails.
TEST_F(ExecCancel, CutsACommandThatNeverEnds) {
  sim.add_fault({{"kind", "exec_hang"}, {"path", "/1.0/instances/web/exec"}, {"times", 1}});
  ExecStream s = start_with_timeout(client, "web", sh("echo never"), ExecStdin::null(), std::nullopt);
  ExecController handle = s.controller();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    handle.cancel();
  });
  auto start = Clock::now();
  EXPECT_EQ(s.next_event(), std::nullopt);
  try {
    s.finish();
    ADD_FAILURE() << "a cut command has no exit code";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message().find("exec sh -c echo never: cancelled"), 0u) << e.message();
  }
  // Well inside the waiter's 30-second poll.
  EXPECT_LT(Clock::now() - start, 10s);
  canceller.join();
}

// A command that has ended keeps its exit code; a cut after that, or a
// second one, changes nothing.
TEST_F(ExecCancel, AnEndedCommandKeepsItsCode) {
  ExecStream s = start_with_timeout(client, "web", sh("echo hi; exit 4"), ExecStdin::null(), std::nullopt);
  std::string out;
  while (auto ev = s.next_event()) out += ev->bytes;
  EXPECT_EQ(out, "hi\n");
  EXPECT_EQ(s.finish(), 4);
  s.cancel();
  s.controller().cancel();
}

TEST(CancellableSleep, EndsAtTheRaise) {
  // The system clock: an hour's sleep ends when another thread raises.
  clock::Cancel cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    cancel.raise();
  });
  auto start = Clock::now();
  EXPECT_TRUE(clock::system().sleep_unless(1h, cancel));
  EXPECT_LT(Clock::now() - start, 30s);
  raiser.join();
  EXPECT_TRUE(clock::system().sleep_unless(1h, cancel));  // raised stays raised

  // A fake clock moves on while not raised, and not once raised.
  clock::FakeClock fake;
  clock::Cancel later;
  EXPECT_FALSE(fake.sleep_unless(5s, later));
  EXPECT_EQ(fake.slept(), 5s);
  later.raise();
  EXPECT_TRUE(fake.sleep_unless(5s, later));
  EXPECT_EQ(fake.slept(), 5s);
  EXPECT_FALSE(clock::system().sleep_unless(1ms, clock::Cancel{}));
}

}  // namespace
}  // namespace kyv_core::exec
