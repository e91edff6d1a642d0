// The per-org metrics history fed synthetic samples on a fake clock: tiers
// and steps, means and aggregates, retention, forgetting an org, the writer
// thread; the org list against the simulated incusd.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/clock.h"
#include "kyv_core/metrics_history.h"
#include "kyv_core/metrics_history/orgs.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_core::metrics_history {
namespace {

namespace fs = std::filesystem;
using kyv_test::message_of;
using org::OrgId;
using orgs::Sample;

constexpr std::uint64_t kStart = 1'700'000'000;

metrics::InstanceSample inst(const std::string& org, const std::string& name, std::optional<float> cpu,
                             const std::string& service = "web") {
  metrics::InstanceSample s;
  s.project = "kyv-" + org;
  s.name = name;
  s.cpu_pct = cpu;
  s.mem_bytes = 1000;
  s.labels = {{"kyv.stack", "shop"}, {"kyv.service", service}};
  return s;
}

class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest() : clock_(static_cast<long long>(kStart)), history_(tmp_.path(), clock_) {}

  std::uint64_t now() { return static_cast<std::uint64_t>(clock_.unix_seconds()); }
  Sample sample(std::vector<metrics::InstanceSample> instances, std::uint64_t at,
                std::vector<std::string> orgs = {"default", "acme", "beta"}) {
    Sample s;
    s.instances = std::move(instances);
    s.orgs.emplace();
    for (const auto& o : orgs) s.orgs->push_back(OrgId::parse(o));
    s.orgs_read_ms = static_cast<std::uint64_t>(clock_.unix_seconds()) * 1000;
    s.time_ms = at * 1000;
    return s;
  }
  Answer ask(const std::string& org, Query q) { return history_.query(OrgId::parse(org), q); }
  static std::vector<std::pair<std::uint64_t, double>> pts(const Answer& a, std::size_t i = 0) {
    return a.series.at(i).points;
  }

  kyv_test::TempDir tmp_;
  clock::FakeClock clock_;
  History history_;
  OrgId acme = OrgId::parse("acme");
};

TEST_F(HistoryTest, AnOrgWithoutAFileAnswersEmptyAndMakesNone) {
  Answer a = ask("acme", {"nonsense", {}, {}, {}, std::string("median"), kStart - 100, kStart, 3});
  EXPECT_EQ(a.to_json(), nlohmann::json::parse(R"({"metric":"nonsense","from":1699999900,"to":1700000000,
      "step":10,"tier_step":10,"series":[]})"));
  EXPECT_EQ(ask("acme", {"cpu", {}, {}, {}, {}, kStart - 100, kStart, 30}).step, 30u);
  EXPECT_FALSE(fs::exists(History::db_path(tmp_.path(), acme)));
  EXPECT_FALSE(fs::exists(tmp_.path() / "orgs"));
}

TEST_F(HistoryTest, MeansPerTierBucketAndPerInstance) {
  // Samples every 2 s: 10 s buckets hold five of them.
  for (std::uint64_t t = kStart; t < kStart + 20; t += 2) {
    history_.write(sample({inst("acme", "web-1", static_cast<float>(t - kStart)), inst("acme", "web-2", 50.0f)}, t));
  }
  clock_.advance(std::chrono::seconds(30));
  Answer a = ask("acme", {"cpu", {}, {}, {}, {}, kStart, kStart + 30, 0});
  EXPECT_EQ(a.tier_step, 10u);
  EXPECT_EQ(a.step, 10u);
  ASSERT_EQ(a.series.size(), 2u);
  EXPECT_EQ(a.series[0].name, "web-1");
  EXPECT_EQ(a.series[0].stack, "shop");
  EXPECT_EQ(a.series[0].service, "web");
  EXPECT_FALSE(a.series[0].replicas);
  using P = std::vector<std::pair<std::uint64_t, double>>;
  EXPECT_EQ(pts(a, 0), (P{{kStart, 4.0}, {kStart + 10, 14.0}}));
  EXPECT_EQ(pts(a, 1), (P{{kStart, 50.0}, {kStart + 10, 50.0}}));
  // A wider asked step is rounded up to the tier's and groups buckets.
  Answer wide = ask("acme", {"cpu", {}, {}, std::string("web-1"), {}, kStart, kStart + 30, 15});
  EXPECT_EQ(wide.step, 20u);
  ASSERT_EQ(wide.series.size(), 1u);
  EXPECT_EQ(pts(wide), (P{{kStart, 9.0}}));
  // The roll-up tiers hold the same samples, as one 60 s mean.
  clock_.advance(std::chrono::hours(2 * 24));
  Answer week = ask("acme", {"cpu", {}, {}, std::string("web-1"), {}, kStart, kStart + 30, 0});
  EXPECT_EQ(week.tier_step, 60u);
  EXPECT_EQ(pts(week), (P{{kStart - kStart % 60, 9.0}}));
  clock_.advance(std::chrono::hours(10 * 24));
  Answer month = ask("acme", {"memory", {}, {}, std::string("web-2"), {}, kStart, kStart + 30, 0});
  EXPECT_EQ(month.tier_step, 600u);
  EXPECT_EQ(pts(month), (P{{kStart - kStart % 600, 1000.0}}));
  // A long window makes the step at least window / 2000.
  Answer long_window = ask("acme", {"cpu", {}, {}, {}, {}, now() - 2'000'000, now(), 0});
  EXPECT_EQ(long_window.step, 1200u);
}

TEST_F(HistoryTest, AggregatesCombineAServicesReplicas) {
  history_.write(sample({inst("acme", "web-1", 10.0f), inst("acme", "web-2", 30.0f), inst("acme", "db-1", 5.0f, "db")},
                        kStart));
  history_.write(sample({inst("acme", "web-1", 20.0f)}, kStart + 10));
  using P = std::vector<std::pair<std::uint64_t, double>>;
  struct Case {
    std::string aggregate;
    P web;
  } cases[] = {
      {"sum", {{kStart, 40.0}, {kStart + 10, 20.0}}},
      {"avg", {{kStart, 20.0}, {kStart + 10, 20.0}}},
      {"max", {{kStart, 30.0}, {kStart + 10, 20.0}}},
      {"min", {{kStart, 10.0}, {kStart + 10, 20.0}}},
  };
  for (const auto& c : cases) {
    Answer a = ask("acme", {"cpu", std::string("shop"), {}, {}, c.aggregate, kStart, kStart + 20, 0});
    ASSERT_EQ(a.series.size(), 2u) << c.aggregate;
    EXPECT_EQ(a.series[1].service, "web");
    EXPECT_EQ(a.series[1].replicas, 2u);
    EXPECT_EQ(a.series[1].points, c.web) << c.aggregate;
    EXPECT_EQ(a.series[0].replicas, 1u);
  }
  Answer only = ask("acme", {"cpu", {}, std::string("db"), {}, std::string("sum"), kStart, kStart + 20, 0});
  ASSERT_EQ(only.series.size(), 1u);
  EXPECT_EQ(only.series[0].to_json(), nlohmann::json::parse(
                                          R"({"name":"db","stack":"shop","service":"db","replicas":1,
                                              "points":[[1700000000,5.0]]})"));
  EXPECT_TRUE(ask("acme", {"cpu", std::string("other"), {}, {}, {}, kStart, kStart + 20, 0}).series.empty());
}

TEST_F(HistoryTest, RefusalsAndBadFigures) {
  history_.write(sample({inst("acme", "web-1", 1.0f)}, kStart));
  EXPECT_EQ(message_of([&] { ask("acme", {"load", {}, {}, {}, {}, kStart, kStart + 10, 0}); }),
            "metric \"load\": one of cpu, memory, net_rx, net_tx, disk_read, disk_write");
  EXPECT_EQ(message_of([&] { ask("acme", {"cpu", {}, {}, {}, std::string("p99"), kStart, kStart + 10, 0}); }),
            "aggregate \"p99\": sum, avg, max or min");
  // Rates that went negative or are no number are never kept.
  auto bad = inst("acme", "web-1", std::nullopt);
  bad.net_rx_rate = -5.0;
  bad.net_tx_rate = std::numeric_limits<double>::quiet_NaN();
  bad.disk_read_rate = std::numeric_limits<double>::infinity();
  bad.disk_write_rate = 7.0;
  history_.write(sample({bad}, kStart + 10));
  for (const char* m : {"net_rx", "net_tx", "disk_read"}) {
    EXPECT_TRUE(ask("acme", {m, {}, {}, {}, {}, kStart, kStart + 20, 0}).series.empty()) << m;
  }
  EXPECT_EQ(pts(ask("acme", {"disk_write", {}, {}, {}, {}, kStart, kStart + 20, 0})).size(), 1u);
  // A `from` whose retention sum would wrap stays in the finest tier.
  Answer wrapped = ask("acme", {"cpu", {}, {}, {}, {}, std::numeric_limits<std::uint64_t>::max() - 5, 1, 0});
  EXPECT_EQ(wrapped.tier_step, 10u);
  EXPECT_TRUE(wrapped.series.empty());
}

TEST_F(HistoryTest, RetentionPerTierAtMostOnceAMinute) {
  history_.write(sample({inst("acme", "old", 1.0f)}, kStart));
  clock_.advance(std::chrono::seconds(86'400 + 100));
  // The first write of this history prunes; the old point is past tier 0's
  // day but inside tier 1's week.
  history_.write(sample({inst("acme", "new", 2.0f)}, now()));
  Answer day = ask("acme", {"cpu", {}, {}, std::string("old"), {}, now() - 86'400, now(), 0});
  EXPECT_TRUE(day.series.empty());
  Answer week = ask("acme", {"cpu", {}, {}, std::string("old"), {}, kStart - 60, now(), 0});
  EXPECT_EQ(week.tier_step, 60u);
  EXPECT_EQ(week.series.size(), 1u);
  // Past the month every tier let it go; within a minute nothing is pruned
  // again, after it is.
  clock_.advance(std::chrono::seconds(2'592'000));
  history_.write(sample({inst("acme", "new", 2.0f)}, now()));
  EXPECT_TRUE(ask("acme", {"cpu", {}, {}, std::string("old"), {}, kStart - 600, now(), 0}).series.empty());
  history_.write(sample({inst("acme", "late", 2.0f)}, now() - 2'592'000 - 1000));
  clock_.advance(std::chrono::seconds(30));
  history_.write(sample({inst("acme", "new", 2.0f)}, now()));
  EXPECT_EQ(ask("acme", {"cpu", {}, {}, std::string("late"), {}, kStart, now(), 0}).series.size(), 1u);
  clock_.advance(std::chrono::seconds(31));
  history_.write(sample({inst("acme", "new", 2.0f)}, now()));
  EXPECT_TRUE(ask("acme", {"cpu", {}, {}, std::string("late"), {}, kStart, now(), 0}).series.empty());
}

TEST_F(HistoryTest, FilesOnlyForListedOrgsAndNoneAfterForgetting) {
  history_.write(sample({inst("acme", "a", 1.0f), inst("gone", "g", 1.0f), inst("default", "d", 1.0f)}, kStart));
  EXPECT_TRUE(fs::exists(History::db_path(tmp_.path(), acme)));
  EXPECT_TRUE(fs::exists(tmp_.path() / "metrics.db"));  // the default org's, at the root
  EXPECT_FALSE(fs::exists(tmp_.path() / "orgs" / "gone"));
  // Projects that are no org are skipped.
  auto odd = inst("acme", "x", 1.0f);
  odd.project = "default";
  history_.write(sample({odd}, kStart));

  // A sample in flight whose org list was read before the org went does
  // not bring its file back; one read after it does.
  Sample in_flight = sample({inst("acme", "a", 1.0f)}, kStart + 2);
  clock_.advance(std::chrono::seconds(1));
  history_.forget_org(acme);
  EXPECT_FALSE(fs::exists(History::db_path(tmp_.path(), acme)));
  EXPECT_TRUE(ask("acme", {"cpu", {}, {}, {}, {}, kStart, kStart + 10, 0}).series.empty());
  history_.write(in_flight);
  EXPECT_FALSE(fs::exists(History::db_path(tmp_.path(), acme)));
  clock_.advance(std::chrono::seconds(1));
  history_.write(sample({inst("acme", "a", 3.0f)}, kStart + 4, {"beta"}));  // acme no longer listed
  EXPECT_FALSE(fs::exists(History::db_path(tmp_.path(), acme)));
  history_.write(sample({inst("acme", "a", 3.0f)}, kStart + 4));  // made again
  Answer a = ask("acme", {"cpu", {}, {}, {}, {}, kStart, kStart + 10, 0});
  ASSERT_EQ(a.series.size(), 1u);
  EXPECT_EQ(a.series[0].points.at(0).second, 3.0);

  // Before any org list, samples go only to files already there.
  Sample unlisted = sample({inst("beta", "b", 1.0f), inst("acme", "a", 1.0f)}, kStart + 6);
  unlisted.orgs.reset();
  history_.write(unlisted);
  EXPECT_FALSE(fs::exists(History::db_path(tmp_.path(), OrgId::parse("beta"))));
}

TEST_F(HistoryTest, TheWriterThreadDrainsItsSinkOnStop) {
  Sink sink = history_.start();
  EXPECT_EQ(history_.start(), sink);  // once
  for (std::uint64_t i = 0; i < 20; ++i) offer(sink, sample({inst("acme", "a", 1.0f)}, kStart + i * 2));
  history_.stop();
  Answer a = ask("acme", {"cpu", {}, {}, {}, {}, kStart, kStart + 40, 0});
  ASSERT_EQ(a.series.size(), 1u);
  EXPECT_EQ(a.series[0].points.size(), 4u);
  // Closed, a sink drops what it is offered.
  EXPECT_FALSE(sink->try_send(sample({}, kStart)));
  offer(sink, sample({}, kStart));
  offer(nullptr, sample({}, kStart));

  Channel small(1);
  EXPECT_TRUE(small.try_send(sample({}, kStart)));
  EXPECT_FALSE(small.try_send(sample({}, kStart)));  // full: dropped, never waited on
}

// The org list as the sampling thread keeps it.
TEST(OrgSetTest, ReadsAgainOnScheduleAndKeepsTheListWhenIncusdFails) {
  kyv_test::Sim sim;
  client::Client c;
  c.socket = sim.socket();
  auto make = [&](const std::string& org) {
    auto r = sim.request("POST", "/1.0/projects",
                         nlohmann::json{{"name", "kyv-" + org}, {"config", {{"user.kyv.org", org}}}}.dump());
    ASSERT_LT(r.status, 300) << r.body;
  };
  make("acme");
  // A project named like an org but not marked as one is no org.
  ASSERT_LT(sim.request("POST", "/1.0/projects", R"({"name":"kyv-fake"})").status, 300);
  clock::FakeClock clock;
  orgs::OrgSet set(clock);
  auto names = [](const std::optional<std::vector<OrgId>>& l) {
    std::vector<std::string> out;
    for (const auto& o : l.value()) out.push_back(o.str());
    return out;
  };
  EXPECT_EQ(names(set.current(c, {})), (std::vector<std::string>{"acme"}));
  EXPECT_EQ(set.read_ms(), static_cast<std::uint64_t>(clock.unix_seconds()) * 1000);
  make("beta");
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(names(set.current(c, {inst("beta", "b", 1.0f)})).size(), 1u);  // too soon
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(names(set.current(c, {})).size(), 1u);  // no unknown org seen
  EXPECT_EQ(names(set.current(c, {inst("beta", "b", 1.0f)})), (std::vector<std::string>{"acme", "beta"}));

  client::Client dead;
  dead.socket = sim.dir() / "nothing.sock";
  clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(names(set.current(dead, {})), (std::vector<std::string>{"acme", "beta"}));
  orgs::OrgSet never(clock);
  EXPECT_FALSE(never.current(dead, {}));
}

}  // namespace
}  // namespace kyv_core::metrics_history
