#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/metrics_history.h"
#include "kyv_daemon/notify_tools.h"
#include "callers.h"
#include "support/paths.h"

namespace kyv_daemon::daemon::notify {
namespace {

using kyv_core::error::Error;
using nlohmann::json;
namespace mh = kyv_core::metrics_history;
namespace t = kyv_daemon::testing;
namespace mcp = kyv_server::server::mcp;

// One app, "web" of project "shop" in its "production" environment.
class OneApp final : public AppsPort {
 public:
  std::optional<std::string> managed_by(const OrgId&, std::string_view) const override { return std::nullopt; }
  std::optional<std::pair<std::string, std::string>> compose_owner(const OrgId&, std::string_view) const override {
    return std::nullopt;
  }
  StackOwner default_owner(const OrgId&, std::string_view stack) const override {
    return StackOwner{std::string(stack), "production", true};
  }
  ProjectInfo project_get(const OrgId&, std::string_view project) const override {
    return ProjectInfo{std::string(project), {"production"}};
  }
  void compose_check(const OrgId&, std::string_view, std::string_view, std::string_view,
                     const std::vector<std::string>&) const override {}
  void compose_attach(const OrgId&, std::string_view, std::string_view, std::string_view, bool) const override {}
  void compose_detach(const OrgId&, std::string_view) const override {}
  void project_delete(const OrgId&, std::string_view) const override {}
  AppInfo get(const OrgId& org, std::string_view app) const override {
    if (app != "web") throw Error::not_found(fmt::format("app {} in org {}", app, org.str()));
    AppInfo a;
    a.name = "web";
    a.project = "shop";
    a.environment = "production";
    return a;
  }
  std::vector<AppInfo> list(const OrgId& org) const override { return {get(org, "web")}; }
  AppInfo update(const OrgId& org, std::string_view app, const json&) const override { return get(org, app); }
};

class MetricsQuery : public ::testing::Test {
 protected:
  json call(json args) { return (*tools_.find("metrics_query")->handler)(std::move(args), t::local()); }
  std::string refusal(json args) {
    try {
      call(std::move(args));
    } catch (const Error& e) {
      return e.message();
    }
    return "(answered)";
  }
  // Samples of three instances of org acme: two replicas of shop-production's
  // web, one of another stack.
  void sample(std::uint64_t unix_secs, float cpu) {
    mh::orgs::Sample s;
    s.orgs = std::vector<kyv_core::org::OrgId>{kyv_core::org::OrgId::parse("acme")};
    s.time_ms = unix_secs * 1000;
    auto add = [&](std::string name, std::string stack, std::string service) {
      kyv_core::metrics::InstanceSample i;
      i.name = std::move(name);
      i.project = "kyv-acme";
      i.status = "Running";
      i.labels = {{"kyv.stack", std::move(stack)}, {"kyv.service", std::move(service)}};
      i.cpu_pct = cpu;
      i.mem_bytes = 1000;
      s.instances.push_back(std::move(i));
    };
    add("shop-production-web-1", "shop-production", "web");
    add("shop-production-web-2", "shop-production", "web");
    add("blog-db-1", "blog", "db");
    history_.write(s);
  }
  std::vector<std::string> names(const json& answer) {
    std::vector<std::string> out;
    for (const auto& s : answer["series"]) out.push_back(s["name"]);
    return out;
  }

  kyv_test::TempDir dir_;
  kyv_core::clock::FakeClock clock_{1'700'000'000};
  mh::History history_{dir_.path(), clock_};
  mcp::Registry tools_ = [this] {
    mcp::Registry r;
    metrics_query_tool(r, history_, std::make_shared<OneApp>(), clock_);
    return r;
  }();
};

TEST_F(MetricsQuery, Window) {
  const std::uint64_t now = 1'700'000'000;
  struct Row {
    const char* what;
    json args;
    std::uint64_t from, to;
  } rows[] = {
      {"only metric", {{"metric", "cpu"}}, now + 1 - 3600, now + 1},
      {"from wins over an unreadable range", {{"metric", "cpu"}, {"from", 5}, {"range", "soon"}}, 5, now + 1},
      {"range longer than to", {{"metric", "cpu"}, {"to", 100}, {"range", "1h"}}, 0, 100},
      {"whole seconds of a range", {{"metric", "cpu"}, {"to", 100}, {"range", "1.5s"}}, 99, 100},
      {"to without range", {{"metric", "cpu"}, {"to", 10}}, 0, 10},
      {"null optionals", {{"metric", "cpu"}, {"app", nullptr}, {"from", nullptr}}, now + 1 - 3600, now + 1},
      {"the array form", json::array({nullptr, "cpu", nullptr, nullptr, nullptr, nullptr, "2h"}), now + 1 - 7200,
       now + 1},
  };
  for (const auto& r : rows) {
    // No metrics.db yet: an empty answer for any metric, the window as asked.
    const json a = call(r.args);
    EXPECT_EQ(a["from"], r.from) << r.what;
    EXPECT_EQ(a["to"], r.to) << r.what;
    EXPECT_EQ(a["series"], json::array()) << r.what;
  }
  EXPECT_EQ(call({{"metric", "no-such"}})["series"], json::array());
}

TEST_F(MetricsQuery, Refusals) {
  struct Row {
    const char* what;
    json args;
    std::string want;  // a prefix
  } rows[] = {
      {"zero range", {{"metric", "cpu"}, {"range", "0s"}}, "from must be before to"},
      {"from equal to to", {{"metric", "cpu"}, {"from", 50}, {"to", 50}}, "from must be before to"},
      {"unreadable range", {{"metric", "cpu"}, {"range", "soon"}}, "range: "},
      {"app and stack", {{"metric", "cpu"}, {"app", "web"}, {"stack", "s"}}, "app, or stack and service, not both"},
      {"app and service", {{"metric", "cpu"}, {"app", "web"}, {"service", "s"}},
       "app, or stack and service, not both"},
      {"null step", {{"metric", "cpu"}, {"step", nullptr}}, "bad arguments: "},
      {"no metric", json::object(), "bad arguments: "},
      {"negative from", {{"metric", "cpu"}, {"from", -5}}, "bad arguments: "},
      {"fractional step", {{"metric", "cpu"}, {"step", 2.5}}, "bad arguments: "},
      {"unknown member", {{"metric", "cpu"}, {"window", 5}}, "bad arguments: unknown argument `window`"},
      {"unknown app", {{"metric", "cpu"}, {"app", "nope"}}, "app nope in org default"},
  };
  for (const auto& r : rows) {
    const std::string got = refusal(r.args);
    EXPECT_TRUE(got.starts_with(r.want)) << r.what << ": " << got;
  }
}

TEST_F(MetricsQuery, FiltersAndAppsOverStoredSamples) {
  for (int i = 0; i < 6; ++i) sample(1'700'000'000 - 60 + i * 10, static_cast<float>(10 * (i + 1)));
  const json base = {{"org", "acme"}, {"metric", "cpu"}};
  auto with = [&](json extra) {
    json a = base;
    a.update(extra);
    return a;
  };
  EXPECT_EQ(names(call(base)).size(), 3u);
  EXPECT_EQ(names(call(with({{"stack", "shop-production"}, {"service", "web"}}))),
            (std::vector<std::string>{"shop-production-web-1", "shop-production-web-2"}));
  // An app reads as its stack and service; an instance narrows it further.
  EXPECT_EQ(names(call(with({{"app", "web"}}))), names(call(with({{"stack", "shop-production"}, {"service", "web"}}))));
  EXPECT_EQ(names(call(with({{"app", "web"}, {"instance", "shop-production-web-2"}}))),
            (std::vector<std::string>{"shop-production-web-2"}));
  EXPECT_EQ(names(call(with({{"app", "web"}, {"instance", "blog-db-1"}}))), std::vector<std::string>{});
  // Aggregated, the replicas become one series; the metric list is the history's.
  const json avg = call(with({{"app", "web"}, {"aggregate", "avg"}}));
  EXPECT_EQ(avg["series"].size(), 1u) << avg.dump();
  EXPECT_EQ(refusal(with({{"metric", "no-such"}})),
            "metric \"no-such\": one of cpu, memory, net_rx, net_tx, disk_read, disk_write");
  EXPECT_EQ(refusal(with({{"aggregate", "median"}})), "aggregate \"median\": sum, avg, max or min");
}

}  // namespace
}  // namespace kyv_daemon::daemon::notify
