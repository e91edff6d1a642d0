#include "kyv_apps/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

using kyv_apps::threads::ThreadSet;
using namespace std::chrono_literals;

TEST(ThreadSet, JoinsWhatEndsAndLeavesWhatOutlivesTheBound) {
  ThreadSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) set.spawn([&] { ++ran; });
  EXPECT_TRUE(set.join_for(10s));
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(set.size(), 0u);

  // One that outlives the bound is detached; the set can be used again.
  auto release = std::make_shared<std::promise<void>>();
  auto held = release->get_future().share();
  set.spawn([held] { held.wait(); });
  set.spawn([] { throw 1; });  // nothing escapes a thread
  EXPECT_FALSE(set.join_for(50ms));
  EXPECT_EQ(set.size(), 0u);
  release->set_value();
}

// A thread that holds the last reference to the set's owner destroys the
// set itself, which must not join (or terminate on) that thread.
TEST(ThreadSet, TheLastThreadMayDestroyItsOwner) {
  struct Owner {
    ThreadSet threads;
  };
  // Shared with the thread, which may still be inside set_value when the
  // wait below returns.
  auto gone = std::make_shared<std::promise<void>>();
  auto finished = gone->get_future();
  {
    auto owner = std::make_shared<Owner>();
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      ~Signal() { p->set_value(); }
    };
    auto signal = std::make_shared<Signal>();
    signal->p = gone;
    owner->threads.spawn([owner, signal] {});
  }
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

}  // namespace
