// The hashing gate: how many run at once, how many wait, and that a caller
// past both is turned away at once rather than queued without bound.
#include "kyv_server/auth/limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/poll.h"

namespace {

using kyv_server::auth::limit::HashGate;
using namespace std::chrono_literals;

TEST(HashGate, RunsItsSlotsQueuesAFewAndRefusesTheRest) {
  HashGate gate(2, 1);
  auto a = gate.enter();
  auto b = gate.enter();
  ASSERT_TRUE(a && b);
  // The third waits for a slot; once it does, the queue is full.
  auto third = std::async(std::launch::async, [&] { return gate.enter().has_value(); });
  ASSERT_TRUE(kyv_test::eventually([&] { return gate.waiting() == 1; }, 10s));
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(gate.enter().has_value());
  a.reset();
  EXPECT_TRUE(third.get());
  // Every slot back: two at once again.
  b.reset();
  auto c = gate.enter();
  auto d = gate.enter();
  EXPECT_TRUE(c && d);
}

TEST(HashGate, NeverRunsMoreThanItsSlots) {
  HashGate gate(3, 100);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      auto p = gate.enter();
      ASSERT_TRUE(p);
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

}  // namespace
