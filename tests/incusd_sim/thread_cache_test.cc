// The simulator's task threads when a thread cannot be started: each
// caller hears about its own task, not another's.
#include "thread_cache.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using incusd_sim::ThreadCache;
using namespace std::chrono_literals;

// What became of the tasks: the names of those run, and of those
// destroyed unrun.
struct Log {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> ran, dropped;

  bool wait_ran(std::size_t n) {
    std::unique_lock l(mu);
    return changed.wait_for(l, 30s, [&] { return ran.size() >= n; });
  }
};

// A task that notes its run, or its end unrun.
ThreadCache::Task task(std::shared_ptr<Log> log, std::string name) {
  struct Probe {
    std::shared_ptr<Log> log;
    std::string name;
    bool ran = false;
    ~Probe() {
      if (ran || !log) return;
      std::lock_guard l(log->mu);
      log->dropped.push_back(name);
      log->changed.notify_all();
    }
  };
  auto probe = std::make_unique<Probe>();
  probe->log = std::move(log);
  probe->name = std::move(name);
  return [probe = std::move(probe)] {
    probe->ran = true;
    std::lock_guard l(probe->log->mu);
    probe->log->ran.push_back(probe->name);
    probe->log->changed.notify_all();
  };
}

TEST(ThreadCache, AFailedStartGivesUpTheCallersOwnTask) {
  // The first start fails only once the second has failed; from the third
  // on, threads start.
  struct Starts {
    std::mutex mu;
    std::condition_variable changed;
    int calls = 0;
    bool second_failed = false;
  };
  auto starts = std::make_shared<Starts>();
  // Never destroyed: the thread it starts at the end outlives the test.
  auto* cache = new ThreadCache([starts](std::function<void()> f) {
    std::unique_lock l(starts->mu);
    const int call = starts->calls++;
    starts->changed.notify_all();
    if (call == 0) {
      starts->changed.wait(l, [&] { return starts->second_failed; });
    } else if (call == 1) {
      starts->second_failed = true;
      starts->changed.notify_all();
    } else {
      l.unlock();
      std::thread(std::move(f)).detach();
      return;
    }
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto log = std::make_shared<Log>();

  bool first_threw = false;
  std::thread first([&] {
    try {
      cache->run(task(log, "first"));
    } catch (const std::system_error&) {
      first_threw = true;
    }
  });
  {
    std::unique_lock l(starts->mu);
    starts->changed.wait(l, [&] { return starts->calls == 1; });
  }
  // The first start is under way: this one fails while the other still
  // counts as a thread, so its task waits in the queue.
  EXPECT_NO_THROW(cache->run(task(log, "second")));
  first.join();
  EXPECT_TRUE(first_threw);
  {
    std::lock_guard l(log->mu);
    EXPECT_EQ(log->dropped, std::vector<std::string>{"first"});
    EXPECT_TRUE(log->ran.empty());
  }

  // The next thread started takes the task left waiting, then its own.
  cache->run(task(log, "third"));
  ASSERT_TRUE(log->wait_ran(2));
  std::lock_guard l(log->mu);
  EXPECT_EQ(log->ran, (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(log->dropped, std::vector<std::string>{"first"});
}

}  // namespace
