#include "kyv_daemon/host_monitor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kyv_core/error.h"
#include "kyv_core/metrics.h"

namespace kyv_daemon::daemon::host_monitor {
namespace {

using kyv_core::error::Error;
using nlohmann::json;
namespace metrics = kyv_core::metrics;
namespace ctl = kyv_core::stack::controller;

TEST(Downsample, BucketsEdgesStepAndMeans) {
  std::vector<metrics::HostPoint> pts;
  for (std::uint64_t t = 90; t <= 110; t += 2) pts.push_back({t, static_cast<float>(t), t * 10, 1.0f, std::nullopt});
  struct Row {
    const char* what;
    std::uint64_t window, end;
    std::size_t buckets;
    std::uint64_t step;
    std::vector<std::uint64_t> ts;
  } rows[] = {
      {"no buckets count as one", 10, 100, 0, 10, {90, 100}},
      {"start excluded, end included", 10, 100, 5, 2, {92, 94, 96, 98, 100}},
      {"step at least 2", 3, 100, 300, 2, {98, 100}},
      {"window before the epoch", 1000, 10, 10, 100, {}},
  };
  for (const auto& r : rows) {
    const auto [step, out] = metrics::downsample(pts, r.window, r.end, r.buckets);
    EXPECT_EQ(step, r.step) << r.what;
    std::vector<std::uint64_t> ts;
    for (const auto& p : out) ts.push_back(p.t);
    EXPECT_EQ(ts, r.ts) << r.what;
  }
  // The means: 92..98 fall in the bucket of 90 (step 10), 100 in its own.
  const auto [step, out] = metrics::downsample(pts, 10, 100, 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(*out[0].cpu, 95.0f);
  EXPECT_EQ(*out[0].mem_used, 950u);
  EXPECT_FLOAT_EQ(*out[0].net_rx, 1.0f);
  EXPECT_FALSE(out[0].net_tx);
}

TEST(HostMonitor, Range) {
  const std::vector<std::pair<json, std::uint64_t>> rows = {
      {{{"range", 10}}, 60}, {{{"range", 5000}}, 3600}, {{{"range", -5}}, 300}, {{{"range", 2.5}}, 300},
      {{{"range", "300"}}, 300}, {json::object(), 300}, {json("x"), 300}, {{{"range", 120}}, 120}};
  for (const auto& [v, want] : rows) EXPECT_EQ(range(v), want) << v.dump();
  // The tool's own argument, read as an integer.
  const std::vector<std::pair<std::optional<std::int64_t>, std::uint64_t>> asked = {
      {std::nullopt, 300}, {-5, 300}, {10, 60}, {5000, 3600}, {120, 120}};
  for (const auto& [v, want] : asked) EXPECT_EQ(history_secs(v), want) << v.value_or(-1);
}

ctl::Snapshot snapshot() {
  ctl::Snapshot s;
  s.host.hostname = "box";
  s.host.cpus = 4;
  s.host.cpu_pct = 12.5f;
  s.sampled_at = 1'700'000'000'000;
  std::vector<metrics::HostPoint> pts;
  for (std::uint64_t t = 1'700'000'000 - 3600; t <= 1'700'000'000; t += 2) pts.push_back({t, 1.0f, 5, 0, 0});
  s.points = std::make_shared<const std::vector<metrics::HostPoint>>(std::move(pts));
  for (std::string project : {"kyv-shop", "default", "kyv-Bad"}) {
    metrics::InstanceSample i;
    i.name = "c1";
    i.project = project;
    i.labels = {{"kyv.stack", "web"}};
    i.cpu_pct = std::numeric_limits<float>::quiet_NaN();
    s.instances[project + "/c1"] = i;
  }
  return s;
}

TEST(HostMonitor, LocalDetail) {
  const auto snap = snapshot();
  json m = local(snap, 300);
  EXPECT_EQ(m["history"]["step"], 2);
  EXPECT_EQ(local(snap, 3600)["history"]["step"], 12);
  EXPECT_EQ(m["at"], snap.sampled_at);
  EXPECT_EQ(m["host"]["kyv"], KYV_VERSION);
  EXPECT_EQ(m["host"]["hostname"], "box");
  std::map<std::string, json> orgs;
  for (const auto& i : m["instances"]) orgs[i["project"]] = i["org"];
  EXPECT_EQ(orgs["kyv-shop"], "shop");
  EXPECT_TRUE(orgs["default"].is_null());
  EXPECT_TRUE(orgs["kyv-Bad"].is_null());
  EXPECT_TRUE(m["instances"][0]["cpu_pct"].is_null());
  EXPECT_EQ(m["instances"][0]["stack"], "web");
  const json a = answer(snap, nullptr, {});
  EXPECT_EQ(a["server"], "box");
  EXPECT_EQ(a["servers"].size(), 1u);
  EXPECT_EQ(a["servers"][0]["host"], card(snap.host.to_json()));
  EXPECT_EQ(a["servers"][0]["host"].size(), 11u);
  EXPECT_EQ(answer(snap, nullptr, {.server = ""})["server"], "box");
  EXPECT_EQ(answer(snap, nullptr, {.server = "box"})["partial"], false);
  try {
    answer(snap, nullptr, {.server = "far"});
    ADD_FAILURE() << "answered";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_not_found());
    EXPECT_EQ(e.message(), "server far not found");
  }
}

// Records what was asked; each server answers its own way.
class FakeFleet final : public Fleet {
 public:
  mutable std::vector<json> bodies;
  std::vector<Record> records() const override { return {{"new", std::nullopt}, {"old", "acme"}, {"off", std::nullopt}}; }
  Health health(const std::string& name) const override {
    if (name == "old") return {"up", 1'700'000'000, {{"kyv", "1.7.0"}, {"host", {{"hostname", "old"}, {"cpus", 2}}}}};
    if (name == "off") return {"unreachable", std::nullopt, nullptr};
    return {"up", 1'699'999'999, {{"host", {{"hostname", "new"}}}}};
  }
  json call(const std::string& name, const std::string& path, const json& body,
            std::chrono::milliseconds limit) const override {
    EXPECT_EQ(path, "/internal/v1/monitor");
    EXPECT_EQ(limit, std::chrono::seconds(4));
    bodies.push_back(body);
    if (name == "old") throw Error::not_found("route /internal/v1/monitor");
    if (name == "off") throw Error::invalid("connect off: connection refused");
    return {{"live", true}};
  }
};

TEST(HostMonitor, FleetServers) {
  const auto snap = snapshot();
  FakeFleet fleet;
  const json live = answer(snap, &fleet, {.server = "new", .range = 10});
  EXPECT_EQ(live["monitor"], (json{{"live", true}}));
  EXPECT_EQ(fleet.bodies.back(), (json{{"range", 60}}));
  EXPECT_EQ(live["servers"].size(), 4u);
  EXPECT_EQ(live["servers"][2]["kind"], "vm");
  EXPECT_EQ(live["servers"][2]["vm_org"], "acme");
  EXPECT_TRUE(live["servers"][3]["last_ok"].is_null());
  EXPECT_TRUE(live["servers"][3]["host"].is_null());
  EXPECT_EQ(live["servers"][3]["state"], "unreachable");

  const json old = answer(snap, &fleet, {.server = "old"});
  EXPECT_EQ(old["partial"], true);
  EXPECT_EQ(old["error"], "this server's kyv is too old for live detail: upgrade it to see it");
  EXPECT_EQ(old["monitor"]["at"], 1'700'000'000'000);
  EXPECT_EQ(old["monitor"]["host"]["cpus"], 2);
  EXPECT_EQ(old["monitor"]["host"]["kyv"], "1.7.0");
  EXPECT_TRUE(old["monitor"]["host"].contains("swap_total"));
  EXPECT_EQ(old["monitor"]["history"], (json{{"step", 0}, {"points", json::array()}}));

  const json off = answer(snap, &fleet, {.server = "off"});
  EXPECT_TRUE(off["monitor"].is_null());
  EXPECT_EQ(off["error"], "connect off: connection refused");
  EXPECT_EQ(off["server"], "off");
  EXPECT_EQ(off["servers"].size(), 4u);
}

}  // namespace
}  // namespace kyv_daemon::daemon::host_monitor
