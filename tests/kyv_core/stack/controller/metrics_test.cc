// The sampler's rates, the metrics cycle against the simulator, the
// snapshot and the sampling thread's life.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kyv_core/metrics.h"
#include "kyv_core/metrics_history.h"
#include "kyv_core/stack/controller/metrics_thread.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/sim.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Time = kyv_core::metrics::Sampler::Time;

// One entry of incusd's recursion=2 listing.
json listed(const std::string& project, const std::string& name, std::optional<std::uint64_t> cpu_ns,
            std::uint64_t rx = 0) {
  json st = {{"memory", {{"usage", 4096}}}, {"disk", {{"root", {{"usage", 8192}}}}}};
  if (cpu_ns) st["cpu"] = {{"usage", *cpu_ns}};
  st["network"] = {{"lo", {{"addresses", json::array({{{"family", "inet"}, {"address", "127.0.0.1"}, {"scope", "local"}}})},
                           {"counters", {{"bytes_received", 999}, {"bytes_sent", 999}}}}},
                   {"eth0",
                    {{"addresses", json::array({{{"family", "inet6"}, {"address", "fd00::5"}, {"scope", "global"}},
                                                {{"family", "inet"}, {"address", "10.0.0.5"}, {"scope", "global"}}})},
                     {"counters", {{"bytes_received", rx}, {"bytes_sent", 10}}}}}};
  return {{"name", name},
          {"project", project},
          {"status", "Running"},
          {"type", "container"},
          {"config", {{"user.kyv.stack", "web"}, {"user.kyv.create-token", "secret"}, {"user.n", 3}}},
          {"state", st}};
}

TEST(MetricsSampler, CpuPercentagesAndRatesFromTwoSamples) {
  kyv_core::metrics::Sampler s;
  Time t0{};
  auto first = s.instances(json::array({listed("default", "web", 1'000'000'000, 0),
                                        listed("kyv-acme", "web", 0, 0)}),
                           t0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(first[0].cpu_pct);  // nothing to compare with yet
  EXPECT_TRUE(first[0].cpu_history.empty());
  EXPECT_EQ(first[0].ip, "10.0.0.5");
  EXPECT_EQ(first[0].mem_bytes, 4096u);
  EXPECT_EQ(first[0].disk_bytes, 8192u);
  EXPECT_EQ(first[0].labels, (std::map<std::string, std::string>{{"kyv.stack", "web"}, {"n", ""}}));

  struct Step {
    std::uint64_t cpu_default, cpu_acme;
    std::chrono::seconds after;
    float pct_default, pct_acme;
  } steps[] = {
      {2'000'000'000, 4'000'000'000, 2s, 50.0f, 200.0f},
      {2'000'000'000, 4'000'000'000, 2s, 0.0f, 0.0f},
      {3'000'000'000, 2'000'000'000, 4s, 25.0f, 0.0f},  // a counter going back reads 0
  };
  Time at = t0;
  std::vector<float> hist;
  for (const auto& st : steps) {
    at += st.after;
    auto got = s.instances(
        json::array({listed("default", "web", st.cpu_default, 1000), listed("kyv-acme", "web", st.cpu_acme)}), at);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FLOAT_EQ(got[0].cpu_pct.value_or(-1), st.pct_default);
    EXPECT_FLOAT_EQ(got[1].cpu_pct.value_or(-1), st.pct_acme);
    hist.push_back(st.pct_default);
    EXPECT_EQ(got[0].cpu_history, hist);
  }
  // An instance without a CPU figure has no percentage; one that left is forgotten.
  auto later = s.instances(json::array({listed("default", "web", std::nullopt)}), at + 2s);
  EXPECT_FALSE(later[0].cpu_pct);
  later = s.instances(json::array({listed("kyv-acme", "web", 1)}), at + 4s);
  EXPECT_FALSE(later[0].cpu_pct);
}

TEST(MetricsSampler, HistoriesAreCapped) {
  kyv_core::metrics::Sampler s;
  Time at{};
  std::vector<kyv_core::metrics::InstanceSample> got;
  for (std::uint64_t i = 0; i <= 50; ++i) {
    got = s.instances(json::array({listed("default", "a", i * 1'000'000'000)}), at);
    at += 1s;
  }
  EXPECT_EQ(got[0].cpu_history.size(), kyv_core::metrics::kCpuHistory);
}

TEST(MetricsSampler, TheHostFromItsOwnFigures) {
  kyv_core::metrics::Sampler s;
  auto first = s.host(Time{});
  EXPECT_FALSE(first.hostname.empty());
  EXPECT_GT(first.cpus, 0u);
  EXPECT_GT(first.mem_total, 0u);
  EXPECT_LE(first.mem_used, first.mem_total);
  EXPECT_GT(first.disk_total, 0u);
  EXPECT_FALSE(first.cpu_pct);  // a rate needs two readings
  EXPECT_FALSE(first.net_rx_rate);
  bool lo = false;
  for (const auto& i : first.interfaces) lo = lo || i.name == "lo";
  EXPECT_TRUE(lo);

  // The host's CPU counters move in ticks: read until they did.
  kyv_core::metrics::HostSample second;
  Time at{};
  ASSERT_TRUE(kyv_test::eventually([&] {
    at += 2s;
    second = s.host(at);
    return second.cpu_pct.has_value();
  }));
  EXPECT_GE(*second.cpu_pct, 0.0f);
  EXPECT_LE(*second.cpu_pct, 100.0f);
  EXPECT_EQ(second.cpu_history.size(), 1u);
  EXPECT_FALSE(second.cpu_cores.empty());
  EXPECT_TRUE(second.net_rx_rate);
}

class ControllerMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.create_project("kyv-acme");
    sim.add_instance("web", "default");
    sim.add_instance("web", "kyv-acme");
    client.socket = sim.socket();
    inner = std::make_shared<Inner>(client, Store::open(dir.path()), 1s, nullptr, nullptr, nullptr);
  }
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_core::client::Client client;
  std::shared_ptr<Inner> inner;
  kyv_core::metrics::Sampler sampler;
  kyv_core::metrics_history::orgs::OrgSet orgs;
};

TEST_F(ControllerMetrics, ACycleKeysEveryProjectsInstancesAndOffersThem) {
  auto c = Controller::attach(inner);
  EXPECT_EQ(c.snapshot().sampled_at, 0u);
  EXPECT_TRUE(c.snapshot().instances.empty());

  // Without a sink the org list is never read.
  sim.clear_log();
  ASSERT_TRUE(metrics_cycle(*inner, sampler, orgs));
  EXPECT_TRUE(sim.requests("GET", "/1.0/projects").empty());
  auto snap = c.snapshot();
  EXPECT_GT(snap.sampled_at, 0u);
  ASSERT_EQ(snap.instances.size(), 2u);
  EXPECT_EQ(snap.instances.at("default/web").project, "default");
  EXPECT_EQ(snap.instances.at("kyv-acme/web").project, "kyv-acme");
  EXPECT_EQ(snap.points->size(), 1u);
  EXPECT_FALSE(snap.host.hostname.empty());
  EXPECT_GT(snap.host.mem_total, 0u);

  auto sink = std::make_shared<kyv_core::metrics_history::Channel>(1);
  c.set_metrics_sink(sink);
  ASSERT_TRUE(metrics_cycle(*inner, sampler, orgs));
  ASSERT_TRUE(metrics_cycle(*inner, sampler, orgs));  // the channel is full: dropped
  auto got = sink->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->instances.size(), 2u);
  EXPECT_TRUE(got->orgs);  // read once a sink wants them
  EXPECT_FALSE(sim.requests("GET", "/1.0/projects").empty());
  EXPECT_GT(got->time_ms, 0u);
  sink->close();
  EXPECT_FALSE(sink->receive());
  // Copies share the host points.
  EXPECT_EQ(c.snapshot().points.get(), c.snapshot().points.get());
  EXPECT_EQ(c.snapshot().points->size(), 3u);
}

TEST_F(ControllerMetrics, AFailingSamplerIsPrintedAndKeepsTheSnapshot) {
  auto c = Controller::attach(inner);
  ASSERT_TRUE(metrics_cycle(*inner, sampler, orgs));
  auto good = c.snapshot();
  sim.add_fault({{"kind", "error"}, {"path", "/1.0/instances"}, {"status", 500}, {"message", "boom"}});
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(metrics_cycle(*inner, sampler, orgs));
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("kyv serve: metrics: ", 0), 0u) << err;
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
  }
  auto kept = c.snapshot();
  EXPECT_EQ(kept.sampled_at, good.sampled_at);
  EXPECT_EQ(kept.instances.size(), 2u);
  EXPECT_EQ(kept.points.get(), good.points.get());
}

TEST_F(ControllerMetrics, TheThreadSamplesAndEndsWithTheController) {
  inner.reset();
  std::shared_ptr<Inner::MetricsLoop> loop;
  {
    auto c = Controller::start_with(client, Store::open(dir.path()), 1s, nullptr, nullptr);
    loop = c.inner()->metrics;
    ASSERT_TRUE(kyv_test::eventually([&] { return c.snapshot().instances.size() == 2; }));
    EXPECT_FALSE(loop->ended.load());
  }
  // Dropped without a shutdown: the thread does not keep the state alive.
  EXPECT_TRUE(kyv_test::eventually([&] { return loop->ended.load(); }, 10s));
}

}  // namespace
}  // namespace kyv_core::stack::controller
