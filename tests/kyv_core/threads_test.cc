#include "kyv_core/threads.h"

#include <pthread.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace {

using kyv_core::threads::OwnedThread;
using namespace std::chrono_literals;

TEST(OwnedThread, JoinsWithinItsBoundAndNamesOneThatOverstays) {
  // The body runs under its name (cut to the 15 bytes Linux keeps) and
  // holds until released.
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<std::string> seen;
  auto name = seen.get_future();
  OwnedThread t("kyv-metrics-history", [&seen, held] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen.set_value(buf);
    held.wait();
  });
  EXPECT_EQ(t.name(), "kyv-metrics-history");
  EXPECT_EQ(name.get(), "kyv-metrics-his");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.join_or_report(20ms));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kyv serve: thread kyv-metrics-history did not stop within 20ms\n");

  release.set_value();
  EXPECT_TRUE(t.join_for(10s));
  EXPECT_TRUE(t.join_for(0ms));  // joined already
}

TEST(OwnedThread, ItsOwnBodyMayDropTheLastReference) {
  // An owner whose last reference goes on its own thread: the stop there
  // cannot wait for itself, and neither may the destructor.
  struct Owner {
    std::unique_ptr<OwnedThread> thread;
  };
  auto owner = std::make_shared<Owner>();
  std::promise<bool> joined_from_inside;
  auto result = joined_from_inside.get_future();
  std::promise<void> go;
  auto started = go.get_future().share();
  std::atomic<bool> gone = false;
  owner->thread = std::make_unique<OwnedThread>("kyv-owner", [owner, started, &joined_from_inside, &gone]() mutable {
    started.wait();
    joined_from_inside.set_value(owner->thread->join_for(1h));
    owner.reset();  // the destructor runs here, on the thread itself
    gone = true;
  });
  std::weak_ptr<Owner> weak = owner;
  owner.reset();
  go.set_value();
  EXPECT_TRUE(result.get());
  while (!gone) std::this_thread::yield();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
