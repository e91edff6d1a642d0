/*
 * Drives the monitor state machine with hand-written check results and compares what it announces,
 * with no clock or network: times are plain millisecond numbers passed to observe. One test
 * replays tables of steps through a shared runner, each table carrying one state from step to
 * step, so the order of its rows matters. The other pokes fields directly to cover counter limits,
 * resets and the JSON form.
 */
#include "kyv_apps/monitor/state.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_core/record.h"

namespace {

using namespace kyv_apps::monitor::state;
namespace record = kyv_core::record;

constexpr std::uint64_t kMin = 60000;

struct Step {
  bool ok;
  std::uint64_t at;
  Event event;
  Status status;
  std::uint64_t since = 0;     // checked when an event is announced
  std::uint64_t downtime = 0;  // checked for up
  // Compared at every step, so a row that omits it asserts that flapping is off.
  bool flapping = false;
};

// The state is taken by value: observe changes this copy, and each step builds on the ones before
// it.
void run(const std::string& name, State s, std::uint32_t f, std::uint32_t r, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    auto o = s.observe(st.ok, st.at, f, r);
    SCOPED_TRACE(name + " step " + std::to_string(i));
    EXPECT_EQ(o.event, st.event);
    EXPECT_EQ(s.status, st.status);
    EXPECT_EQ(o.flapping, st.flapping);
    if (st.event != Event::None) {
      EXPECT_EQ(o.since, st.since);
    }
    if (st.event == Event::Up) {
      EXPECT_EQ(o.downtime_ms, st.downtime);
    }
  }
}

// One success is enough to leave pending, even with both thresholds at 2.
State up_at(std::uint64_t t) {
  State s;
  s.observe(true, t, 2, 2);
  return s;
}

TEST(MonitorState, Sequences) {
  const std::uint64_t t = 10 * kMin;
  // An outage is dated from its first failure, not from the check that reached the threshold: down
  // is announced at t + 1 min with since t, and the recovery at t + 3 min reports 3 minutes.
  run("down and up at thresholds 2", up_at(0), 2, 2,
      {{false, t, Event::None, Status::Up},
       {false, t + kMin, Event::Down, Status::Down, t},
       {true, t + 2 * kMin, Event::None, Status::Down},
       {true, t + 3 * kMin, Event::Up, Status::Up, t, 3 * kMin}});
  run("first success unannounced, then an outage", State{}, 1, 1,
      {{true, t, Event::None, Status::Up}, {false, t + kMin, Event::Down, Status::Down, t + kMin}});
  // The never-up event fires once and the status stays pending. The later first success is then
  // announced, with downtime counted from the first failed check.
  run("never up", State{}, 2, 2,
      {{false, t, Event::None, Status::Pending},
       {false, t + 29 * kMin, Event::None, Status::Pending},
       {false, t + kWindowMs, Event::NeverUp, Status::Pending, t},
       {false, t + 31 * kMin, Event::None, Status::Pending},
       {true, t + 40 * kMin, Event::Up, Status::Up, t, 40 * kMin}});
  // Thresholds 1: every failure after a success is an outage.
  run("flapping", up_at(0), 1, 1,
      {{false, t, Event::Down, Status::Down, t},
       {true, t + kMin, Event::Up, Status::Up, t, kMin},
       {false, t + 2 * kMin, Event::Down, Status::Down, t + 2 * kMin},
       {true, t + 3 * kMin, Event::Up, Status::Up, t + 2 * kMin, kMin},
       {false, t + 4 * kMin, Event::Down, Status::Down, t + 4 * kMin, 0, true},
       {true, t + 5 * kMin, Event::None, Status::Up, 0, 0, true},
       {false, t + 6 * kMin, Event::None, Status::Down, 0, 0, true},
       {false, t + 20 * kMin, Event::None, Status::Down, 0, 0, true},
       // Stable for 30 minutes since the last change: already told down.
       {false, t + 36 * kMin, Event::None, Status::Down},
       {true, t + 37 * kMin, Event::Up, Status::Up, t + 4 * kMin, 33 * kMin}});
  // The recovery at t + 5 min is held while flapping. The check 30 minutes later announces it, and
  // downtime runs up to that check: 35 - 4 = 31 minutes.
  run("held change announced once stable", up_at(0), 1, 1,
      {{false, t, Event::Down, Status::Down, t},
       {true, t + kMin, Event::Up, Status::Up, t, kMin},
       {false, t + 2 * kMin, Event::Down, Status::Down, t + 2 * kMin},
       {true, t + 3 * kMin, Event::Up, Status::Up, t + 2 * kMin, kMin},
       {false, t + 4 * kMin, Event::Down, Status::Down, t + 4 * kMin, 0, true},
       {true, t + 5 * kMin, Event::None, Status::Up, 0, 0, true},
       {true, t + 35 * kMin, Event::Up, Status::Up, t + 4 * kMin, 31 * kMin}});
}

TEST(MonitorState, SaturationResetAndJson) {
  State s = up_at(0);
  s.fails = std::numeric_limits<std::uint32_t>::max();
  s.status = Status::Down;
  s.notified = Status::Down;
  // A wrapping counter would fall to 0 here and lose the failure streak.
  s.observe(false, 1, 2, 2);
  EXPECT_EQ(s.fails, 4294967295u);
  s.oks = std::numeric_limits<std::uint32_t>::max();
  s.fails = 0;
  s.observe(true, 2, 2, 2);
  EXPECT_EQ(s.oks, 4294967295u);

  State p;
  p.observe(false, 0, 2, 2);
  // The check was at time 0, which must still count as set.
  ASSERT_TRUE(p.first_check);
  p.reset_counts();
  EXPECT_FALSE(p.first_check);
  EXPECT_EQ(p.fails, 0u);
  // The never-up delay starts again from the next failure.
  EXPECT_EQ(p.observe(false, kWindowMs, 2, 2).event, Event::None);
  // A full window after the failure that followed the reset.
  EXPECT_EQ(p.observe(false, 2 * kWindowMs, 2, 2).event, Event::NeverUp);

  State d = up_at(0);
  d.observe(false, 1, 1, 1);
  ASSERT_EQ(d.status, Status::Down);
  // A reset clears the running streak but keeps the outage already announced, including its start.
  d.reset_counts();
  EXPECT_EQ(d.status, Status::Down);
  EXPECT_EQ(d.notified, Status::Down);
  EXPECT_TRUE(d.down_since);
  EXPECT_FALSE(d.failing_since);

  // Unset times and a false never_up are left out of the JSON.
  EXPECT_EQ(record::to_json(State{}),
            R"({"status":"pending","since":0,"fails":0,"oks":0,"notified":"pending","flapping":false})");
  EXPECT_EQ(record::from_json<State>("{}"), State{});
  EXPECT_EQ(record::from_json<State>(record::to_json(d)), d);
  // Unknown keys are ignored and missing ones take their defaults, but an unknown status or a
  // repeated key throws.
  EXPECT_EQ(record::from_json<State>(R"({"status":"up","extra":1})").status, Status::Up);
  EXPECT_THROW(record::from_json<State>(R"({"status":"sideways"})"), kyv_core::error::Error);
  EXPECT_THROW(record::from_json<State>(R"({"oks":1,"oks":2})"), kyv_core::error::Error);
  State never;
  never.never_up = true;
  EXPECT_NE(record::to_json(never).find("\"never_up\":true"), std::string::npos);
}

}  // namespace
