#include "kyv_core/threads.h"

#include <pthread.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kyv_core::threads::OwnedThread;
using kyv_core::threads::OwnedThreads;
using namespace std::chrono_literals;

std::string own_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// One thread alone and one in a group beside threads that end: each runs
// under its name (cut to the 15 bytes Linux keeps), a stop past the bound
// names only the one still running, and once it returns a later stop joins
// it.
TEST(OwnedThread, JoinsWithinItsBoundAndNamesOneThatOverstays) {
  struct Owner {
    std::function<void(std::string, std::function<void()>)> start;
    std::function<bool(std::chrono::milliseconds)> stop;
  };
  struct Case {
    const char* what;
    std::function<Owner()> make;
  };
  const std::vector<Case> cases = {
      {"a thread of its own",
       [] {
         auto t = std::make_shared<std::unique_ptr<OwnedThread>>();
         return Owner{[t](std::string n, std::function<void()> b) {
                        *t = std::make_unique<OwnedThread>(std::move(n), std::move(b));
                      },
                      [t](std::chrono::milliseconds l) { return (*t)->join_or_report(l); }};
       }},
      {"a group with two that end",
       [] {
         auto g = std::make_shared<OwnedThreads>();
         g->start("kyv-quick-1", [] {});
         g->start("kyv-quick-2", [] {});
         return Owner{[g](std::string n, std::function<void()> b) { g->start(std::move(n), std::move(b)); },
                      [g](std::chrono::milliseconds l) { return g->join_or_report(l); }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Owner owner = c.make();
    std::promise<void> release;
    auto held = release.get_future().share();
    std::promise<std::string> seen;
    auto name = seen.get_future();
    owner.start("kyv-metrics-history", [&seen, held] {
      seen.set_value(own_name());
      held.wait();
    });
    EXPECT_EQ(name.get(), "kyv-metrics-his");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(owner.stop(20ms));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kyv serve: thread kyv-metrics-history did not stop within 20ms\n");

    release.set_value();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(owner.stop(10s));
    EXPECT_TRUE(owner.stop(0ms));  // joined already
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(OwnedThreads, JoinsThoseNamedAndRefusesAfterClose) {
  OwnedThreads group;
  std::promise<void> release;
  auto held = release.get_future().share();
  group.start("kyv-web-app", [held] { held.wait(); });
  group.start("kyv-web-db", [] {});
  group.start("kyv-shop-app", [] {});
  // Only the named ones are waited for: the held one is not among them.
  EXPECT_TRUE(group.join_for(10s, [](const std::string& n) { return n != "kyv-web-app"; }));
  EXPECT_EQ(group.size(), 1u);
  EXPECT_FALSE(group.join_for(10ms, [](const std::string& n) { return n.starts_with("kyv-web-"); }));
  EXPECT_EQ(group.size(), 1u);  // still owned

  group.close();
  EXPECT_FALSE(group.start("kyv-late", [] { ADD_FAILURE() << "started after close"; }));
  release.set_value();
  EXPECT_TRUE(group.join_for(10s));
  EXPECT_EQ(group.size(), 0u);
}

// An owner whose last reference goes on its own thread: the stop there
// cannot wait for itself, and neither may the destructor, alone or in a
// group.
TEST(OwnedThread, ItsOwnBodyMayDropTheLastReference) {
  struct Owner {
    std::unique_ptr<OwnedThread> thread;
    OwnedThreads group;
  };
  for (bool in_group : {false, true}) {
    SCOPED_TRACE(in_group ? "in a group" : "alone");
    auto owner = std::make_shared<Owner>();
    std::promise<bool> joined_from_inside;
    auto result = joined_from_inside.get_future();
    std::promise<void> go;
    auto started = go.get_future().share();
    auto gone = std::make_shared<std::promise<void>>();
    auto finished = gone->get_future();
    // Set when the captures go, the owner with them.
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      ~Signal() { p->set_value(); }
    };
    auto signal = std::make_shared<Signal>();
    signal->p = gone;
    auto body = [owner, started, &joined_from_inside, in_group, signal]() mutable {
      started.wait();
      joined_from_inside.set_value(in_group ? owner->group.join_for(1h) : owner->thread->join_for(1h));
    };
    if (in_group) {
      owner->group.start("kyv-owner", std::move(body));
    } else {
      owner->thread = std::make_unique<OwnedThread>("kyv-owner", std::move(body));
    }
    std::weak_ptr<Owner> weak = owner;
    owner.reset();
    signal.reset();
    go.set_value();
    EXPECT_TRUE(result.get());
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
    while (!weak.expired()) std::this_thread::yield();
  }
}

TEST(OwnedThreadDeathTest, AnExceptionIsNamedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OwnedThreads group;
        group.start("kyv-boom", [] { throw std::runtime_error("boom"); });
        group.join_for(10s);
      },
      "kyv serve: thread kyv-boom ended by an exception: boom");
}

}  // namespace
