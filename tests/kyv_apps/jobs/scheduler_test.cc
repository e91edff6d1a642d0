// The scheduler's passes and waits, on a fake clock with a recording
// service, and the run registry.
#include "kyv_apps/jobs/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kyv_apps/jobs.h"
#include "kyv_core/cron.h"

namespace kyv_apps::jobs::scheduler {
namespace {

using namespace std::chrono_literals;
using kyv_core::cron::days_from_civil;
using kyv_core::cron::Schedule;

std::int64_t utc(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

struct Call {
  std::string what;  // "fire" or "advance"
  std::string name;
  std::int64_t at = 0;  // due, or now
  bool late = false;
  bool operator==(const Call&) const = default;
};

// A service with fixed entries that records what the scheduler asks; a
// fired or advanced entry moves its anchor as a real service would.
class Recording : public Scheduled {
 public:
  std::vector<Entry> list;
  std::vector<Call> calls;
  std::function<void()> on_entries;  // on the scheduler thread, each pass
  int passes = 0;
  std::mutex mu;

  std::vector<Entry> entries() override {
    std::function<void()> hook;
    std::vector<Entry> out;
    {
      std::lock_guard l(mu);
      ++passes;
      hook = on_entries;
      out = list;
    }
    if (hook) hook();
    return out;
  }
  void fire(const Entry& e, std::int64_t due, bool late) override {
    std::lock_guard l(mu);
    calls.push_back({"fire", e.name, due, late});
    for (auto& x : list) {
      if (x.name == e.name) x.anchor = due;
    }
  }
  void advance(const Entry& e, std::int64_t now) override {
    std::lock_guard l(mu);
    calls.push_back({"advance", e.name, now, false});
    for (auto& x : list) {
      if (x.name == e.name) x.anchor = now;
    }
  }
};

Entry entry(const std::string& name, const std::string& expr, std::int64_t anchor, std::int64_t grace) {
  return Entry{kyv_core::org::OrgId::default_org(), name, Schedule::parse_in(expr, 0), anchor, grace};
}

TEST(SchedulerPass, DueMissedAndGrace) {
  struct Case {
    const char* what;
    Entry e;
    std::int64_t now;
    std::vector<Call> want;
  };
  const Case cases[] = {
      {"on time", entry("a", "0 * * * *", utc(2026, 1, 5, 9), 3600), utc(2026, 1, 5, 10), {{"fire", "a", utc(2026, 1, 5, 10), false}}},
      // Down from 06:30 to 10:20: one late run of 10:00; 07:00 to 09:00 never run.
      {"down, within grace", entry("a", "0 * * * *", utc(2026, 1, 5, 6), 3600), utc(2026, 1, 5, 10, 20),
       {{"fire", "a", utc(2026, 1, 5, 10), true}}},
      {"down, beyond grace", entry("a", "0 * * * *", utc(2026, 1, 5, 6), 600), utc(2026, 1, 5, 10, 20),
       {{"advance", "a", utc(2026, 1, 5, 10, 20), false}}},
      {"grace 0 in the due second", entry("a", "0 * * * *", utc(2026, 1, 5, 9), 0), utc(2026, 1, 5, 10),
       {{"fire", "a", utc(2026, 1, 5, 10), false}}},
      {"grace 0 a second late", entry("a", "0 * * * *", utc(2026, 1, 5, 9), 0), utc(2026, 1, 5, 10, 0, 1),
       {{"advance", "a", utc(2026, 1, 5, 10, 0, 1), false}}},
      {"exactly 60 s is not late", entry("a", "0 * * * *", utc(2026, 1, 5, 9), 3600), utc(2026, 1, 5, 10, 1),
       {{"fire", "a", utc(2026, 1, 5, 10), false}}},
      {"not due", entry("a", "0 * * * *", utc(2026, 1, 5, 10), 3600), utc(2026, 1, 5, 10, 30), {}},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<Recording>();
    r->list = {c.e};
    (void)Scheduler::pass({r}, c.now);
    EXPECT_EQ(r->calls, c.want) << c.what;
  }
}

TEST(SchedulerPass, EveryMinuteWithAMonthOfGraceStaysShort) {
  auto r = std::make_shared<Recording>();
  const std::int64_t now = utc(2026, 3, 1, 12);
  r->list = {entry("m", "* * * * *", now - 40 * 86400, 2678400)};
  auto began = std::chrono::steady_clock::now();
  (void)Scheduler::pass({r}, now);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(r->calls.size(), 1u);
  EXPECT_EQ(r->calls[0], (Call{"fire", "m", now, false}));
  // About 44640 steps of next_after; far below a second even sanitized.
  EXPECT_LT(took, 5s);
}

TEST(SchedulerWait, Table) {
  const std::int64_t now = 1'000'000;
  struct Case {
    std::optional<std::int64_t> earliest;
    std::int64_t now_ms;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {std::nullopt, now * 1000, 15000ms},
      {now + 3, now * 1000, 3050ms},
      {now, now * 1000, 200ms},  // due in this very second
      {now - 5, now * 1000, 200ms},
      {now + 7200, now * 1000, 15000ms},
      {now + 14, now * 1000, 14050ms},
      // Milliseconds count where the clock has them: just after the due second.
      {now + 1, now * 1000 + 400, 650ms},
      {now + 1, now * 1000 + 900, 200ms},
  };
  for (const auto& c : cases) EXPECT_EQ(Scheduler::wait_after(c.earliest, c.now_ms), c.wait) << c.now_ms;
}

// The thread on a fake clock: each wait moves the clock at once, so passes
// follow each other as fast as the test lets them.
TEST(SchedulerThread, PassesWaitAndStop) {
  kyv_core::clock::FakeClock clk(utc(2026, 1, 5, 9, 59, 57));
  auto r = std::make_shared<Recording>();
  r->list = {entry("a", "0 * * * *", utc(2026, 1, 5, 9), 3600)};
  std::vector<kyv_core::clock::Duration> slept;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Scheduler s;
  r->on_entries = [&] {
    std::lock_guard l(mu);
    slept.push_back(clk.slept());
    if (slept.size() == 4) {
      s.stop();
      done = true;
      cv.notify_all();
    }
  };
  std::thread th;
  {
    // The first pass waits here until the handle is in place.
    std::lock_guard l(mu);
    s = Scheduler::start({r}, clk, [&](const std::string& name, std::function<void()> body) {
      EXPECT_EQ(name, "kyv-scheduler");
      th = std::thread(std::move(body));
    });
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return done; }));
  }
  th.join();
  // 09:59:57: 3 s to 10:00 gives 3050 ms; the pass at 10:00:00 fires; the
  // next occurrence is an hour away: 15 s.
  ASSERT_EQ(slept.size(), 4u);
  EXPECT_EQ(slept[0], 0ms);
  EXPECT_EQ(slept[1], 3050ms);
  EXPECT_EQ(slept[2], 3050ms + 15000ms);
  // The thread ended without another pass.
  std::lock_guard l(r->mu);
  EXPECT_EQ(r->calls, (std::vector<Call>{{"fire", "a", utc(2026, 1, 5, 10), false}}));
  EXPECT_LE(r->passes, 4);
}

// A clock whose sleeps block in real time until woken or long: for the wake
// cases, where a wait must really be in progress.
class BlockingClock : public kyv_core::clock::Clock {
 public:
  kyv_core::clock::TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(kyv_core::clock::Duration d) override { std::this_thread::sleep_for(d); }
  bool sleep_unless(kyv_core::clock::Duration d, const kyv_core::clock::Cancel& cancel) override {
    {
      std::lock_guard l(mu);
      ++sleeping;
    }
    cv.notify_all();
    bool raised = cancel.wait_for(d);
    return raised;
  }
  long long unix_seconds() override { return 1'800'000'000; }
  // Waits until `n` sleeps have begun.
  bool wait_sleeps(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return sleeping >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int sleeping = 0;
};

TEST(SchedulerThread, WakeWhileWaitingAndWhilePassing) {
  BlockingClock clk;
  auto r = std::make_shared<Recording>();  // no entries: 15 s waits
  std::thread th;
  Scheduler s = Scheduler::start({r}, clk, [&](const std::string&, std::function<void()> body) {
    th = std::thread(std::move(body));
  });
  struct Join {
    Scheduler& s;
    std::thread& th;
    ~Join() {
      s.stop();
      if (th.joinable()) th.join();
    }
  } join{s, th};
  ASSERT_TRUE(clk.wait_sleeps(1));
  s.wake();  // while waiting: a pass at once
  ASSERT_TRUE(clk.wait_sleeps(2));
  {
    std::lock_guard l(r->mu);
    EXPECT_EQ(r->passes, 2);
  }
  // While passing: the wake is kept, so the wait after that pass returns at
  // once and one more pass follows.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool in_pass = false, release = false;
  {
    std::lock_guard l(r->mu);
    r->on_entries = [&] {
      std::unique_lock g(gate_mu);
      in_pass = true;
      gate_cv.notify_all();
      gate_cv.wait(g, [&] { return release; });
    };
  }
  s.wake();
  {
    std::unique_lock g(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(g, 30s, [&] { return in_pass; }));
  }
  {
    std::lock_guard l(r->mu);
    r->on_entries = nullptr;  // later passes run free
  }
  s.wake();  // during the pass
  {
    std::lock_guard g(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  // The wait after pass 3 ended at once, pass 4 ran and its wait began.
  ASSERT_TRUE(clk.wait_sleeps(4));
  std::lock_guard l(r->mu);
  EXPECT_EQ(r->passes, 4);
}

}  // namespace
}  // namespace kyv_apps::jobs::scheduler

namespace kyv_apps::jobs {
namespace {

TEST(Running, Table) {
  auto reg = std::make_shared<Running>();
  const auto def = OrgId::default_org(), acme = OrgId::parse("acme");
  // Exclusive, then refused until released.
  {
    auto a = Running::enter(reg, def, "job", "x", true);
    ASSERT_TRUE(a);
    EXPECT_FALSE(Running::enter(reg, def, "job", "x", true));
    EXPECT_TRUE(reg->is_running(def, "job", "x"));  // a refusal leaves the count
    // Shared beside an exclusive run: granted.
    auto b = Running::enter(reg, def, "job", "x", false);
    EXPECT_TRUE(b);
    // Keys differing in org, kind or name are independent.
    EXPECT_TRUE(Running::enter(reg, acme, "job", "x", true));
    EXPECT_TRUE(Running::enter(reg, def, "backup", "x", true));
    EXPECT_TRUE(Running::enter(reg, def, "job", "y", true));
    b.reset();
    EXPECT_TRUE(reg->is_running(def, "job", "x"));
  }
  EXPECT_FALSE(reg->is_running(def, "job", "x"));
  EXPECT_TRUE(Running::enter(reg, def, "job", "x", true));
  // Two shared: both granted; an exclusive one then refused; all gone after.
  {
    auto a = Running::enter(reg, def, "job", "s", false);
    auto b = Running::enter(reg, def, "job", "s", false);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(Running::enter(reg, def, "job", "s", true));
    a.reset();
    EXPECT_FALSE(Running::enter(reg, def, "job", "s", true));
  }
  EXPECT_FALSE(reg->is_running(def, "job", "s"));
  // A guard moved to another thread counts out there.
  auto g = Running::enter(reg, def, "job", "t", true);
  std::thread([g = std::move(*g)]() mutable { RunGuard mine = std::move(g); }).join();
  EXPECT_FALSE(reg->is_running(def, "job", "t"));
}

}  // namespace
}  // namespace kyv_apps::jobs
