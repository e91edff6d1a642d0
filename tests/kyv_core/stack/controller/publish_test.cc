// Status publication: per-port connection rates, the health alarm, and
// replica figures taken from the metrics snapshot.
#include <gtest/gtest.h>

#include <chrono>

#include "kyv_core/stack/controller/metrics_thread.h"
#include "kyv_core/stack/controller/publish.h"
#include "fixture.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SimController;
using testing::stack_of;

TEST(ControllerPublishRates, OneRateASecondAtMostFortyAndNeverNegative) {
  Clock::time_point t0{};
  RateHistory h{100, t0, {}};
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t accepted;
    std::vector<float> want;
  } steps[] = {
      {500ms, 150, {}},         // under a second: no value, the count waits
      {1000ms, 200, {100.0f}},  // 100 more in one second
      {1500ms, 900, {100.0f}},
      {3000ms, 50, {100.0f, 0.0f}},  // the count went down
      {5000ms, 60, {100.0f, 0.0f, 5.0f}},
  };
  for (const auto& s : steps) {
    h.sample(s.accepted, t0 + s.at);
    EXPECT_EQ(h.rates, s.want) << s.at.count();
  }
  auto at = t0 + 5s;
  for (int i = 0; i < 60; ++i) {
    at += 1s;
    h.sample(60 + static_cast<std::uint64_t>(i + 1) * 2, at);
  }
  EXPECT_EQ(h.rates.size(), kRateHistory);
  EXPECT_FLOAT_EQ(h.rates.back(), 2.0f);
}

TEST(ControllerPublishAlarm, UnhealthyOnceAfterTwentySecondsThenRecoveredOnce) {
  struct Pub {
    std::chrono::seconds at;
    std::uint32_t healthy, wanted;
    bool rolling;
    std::string kind;  // "" for no event
    std::string message;
  };
  struct Case {
    std::string name;
    std::vector<Pub> pubs;
  } cases[] = {
      {"raised and answered",
       {{0s, 2, 2, false, "", ""},
        {1s, 0, 2, false, "", ""},
        {20s, 0, 2, false, "", ""},
        {21s, 0, 2, false, "health.unhealthy", "no healthy replica (of 2) for 20s"},
        {40s, 0, 2, false, "", ""},
        {41s, 1, 2, false, "health.recovered", "1 of 2 replicas healthy again"},
        {42s, 2, 2, false, "", ""}}},
      {"never healthy", {{0s, 0, 2, false, "", ""}, {30s, 0, 2, false, "", ""}}},
      {"nothing wanted", {{0s, 1, 1, false, "", ""}, {1s, 0, 0, false, "", ""}, {30s, 0, 0, false, "", ""}}},
      // A rollout restarts the clock.
      {"rollout",
       {{0s, 1, 1, false, "", ""},
        {1s, 0, 1, false, "", ""},
        {15s, 0, 1, true, "", ""},
        {30s, 0, 1, false, "", ""},
        {49s, 0, 1, false, "", ""},
        {50s, 0, 1, false, "health.unhealthy", "no healthy replica (of 1) for 20s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthAlarm alarm;
    Clock::time_point t0{};
    for (const auto& p : c.pubs) {
      auto n = alarm.step(p.healthy, p.wanted, p.rolling, t0 + p.at);
      EXPECT_EQ(n ? n->kind : "", p.kind) << p.at.count();
      if (n) {
        EXPECT_EQ(n->message, p.message);
        EXPECT_EQ(n->level, p.kind == "health.unhealthy" ? "error" : "info");
      }
    }
  }
}

class ControllerPublish : public SimController {};

TEST_F(ControllerPublish, ReplicaFiguresComeFromTheSnapshotAndInstancesBySlot) {
  // The test writes the snapshot itself.
  stop_metrics(*c->inner());
  c->deploy(stack_of({{"app", {{"image", "base"}, {"deploy", {{"replicas", 2}}}}}}));
  auto st = wait_until("web", "app", [](const ServiceStatus& s) { return s.state == "converged" && s.running == 2; });
  ASSERT_EQ(st.instances.size(), 2u);
  EXPECT_EQ(st.instances[0].slot, 1u);
  EXPECT_EQ(st.instances[1].slot, 2u);
  EXPECT_FALSE(st.instances[0].cpu_pct);
  EXPECT_EQ(st.instances[0].health, "none");

  auto name = st.instances[1].name;
  {
    std::lock_guard lock(c->inner()->snapshot_mu);
    kyv_core::metrics::InstanceSample s;
    s.project = "kyv-default";
    s.name = name;
    s.status = "Running";
    s.cpu_pct = 12.5f;
    s.cpu_history = {10.0f, 12.5f};
    s.mem_bytes = 1u << 20;
    s.disk_bytes = 1u << 30;
    c->inner()->snapshot.instances["kyv-default/" + name] = s;
    // The same name in another project is another instance.
    s.project = "default";
    s.cpu_pct = 99.0f;
    c->inner()->snapshot.instances["default/" + name] = s;
  }
  st = wait_until("web", "app", [&](const ServiceStatus& s) {
    return s.instances.size() == 2 && s.instances[1].cpu_pct.has_value();
  });
  EXPECT_EQ(st.instances[1].cpu_pct, 12.5f);
  EXPECT_EQ(st.instances[1].cpu_history, (std::vector<float>{10.0f, 12.5f}));
  EXPECT_EQ(st.instances[1].mem_bytes, 1u << 20);
  EXPECT_EQ(st.instances[1].disk_bytes, 1u << 30);
  EXPECT_FALSE(st.instances[0].cpu_pct);
}

}  // namespace
}  // namespace kyv_core::stack::controller
