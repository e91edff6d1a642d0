#include "kyv_tui/tui/model.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kyv_core/error.h"

namespace {

using nlohmann::json;
using namespace kyv_tui::tui::model;

std::string read_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const kyv_core::error::Error& e) {
    return e.message();
  }
  return "";
}

json overview_with_replica(const json& replica) {
  return json{{"stacks", {{{"name", "web"}, {"services", {{{"service", "api"}, {"instances", {replica}}}}}}}}};
}

json overview_with_service(const json& service) {
  return json{{"stacks", {{{"name", "web"}, {"services", {service}}}}}};
}

// Every failing read: the value, then the error text it must give (the
// value found is written the way the JSON library writes it).
TEST(ModelRead, FailuresEndTheWholeReadWithTheInnermostText) {
  struct Case {
    const char* name;
    json value;
    std::string error;
  } cases[] = {
      {"last_probe null", overview_with_replica({{"last_probe", nullptr}}), "invalid type: null, expected a string"},
      {"replicas -1", overview_with_service({{"replicas", -1}}), "invalid value: -1, expected u32"},
      {"replicas 2^32", overview_with_service({{"replicas", 4294967296ull}}),
       "invalid value: 4294967296, expected u32"},
      {"replicas 1.5", overview_with_service({{"replicas", 1.5}}), "invalid type: 1.5, expected u32"},
      {"services null", json{{"stacks", {{{"name", "web"}, {"services", nullptr}}}}},
       "invalid type: null, expected a sequence"},
      {"stack of 8", json{{"stacks", {json::array({"a", "b", 0, "c", false, false, json::array(), 1})}}},
       "invalid length 8, expected fewer elements in array"},
      {"overview a string", json("x"), "invalid type: \"x\", expected struct Overview"},
      {"overview null", json(nullptr), "invalid type: null, expected struct Overview"},
      {"load1 null", json{{"host", {{"load1", nullptr}}}}, "invalid type: null, expected f32"},
      {"labels null", json{{"sandboxes", {{{"labels", nullptr}}}}}, "invalid type: null, expected a map"},
      {"numeric label", json{{"sandboxes", {{{"labels", {{"a", 1}}}}}}}, "invalid type: 1, expected a string"},
      {"mem_bytes -1", json{{"sandboxes", {{{"mem_bytes", -1}}}}}, "invalid value: -1, expected u64"},
      {"port target 65536", overview_with_service({{"ports", {{{"target", 65536}}}}}),
       "invalid value: 65536, expected u16"},
      {"rollout slots null", overview_with_service({{"rollout", {{"slots", nullptr}}}}),
       "invalid type: null, expected a sequence"},
      {"old_state null", overview_with_service({{"rollout", {{"slots", {{{"old_state", nullptr}}}}}}}),
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error([&] { read_overview(c.value); }), c.error) << c.name;
  }
}

TEST(ModelRead, DefaultsNullsSkippedKeysAndArrayForms) {
  Overview empty = read_overview(json::object());
  EXPECT_EQ(empty.kyv, "");
  EXPECT_EQ(empty.host.hostname, "");
  EXPECT_FALSE(empty.host.cpu_pct);
  EXPECT_EQ(empty.host.load1, 0.0f);
  EXPECT_TRUE(empty.stacks.empty());
  EXPECT_TRUE(empty.sandboxes.empty());
  EXPECT_EQ(empty.events_seq, 0u);

  json o = {
      {"kyv", "1.8.0"},
      {"sampled_at", {{"anything", true}}},
      {"host", {{"hostname", "h"}, {"cpu_pct", 7}, {"load1", 0.5}}},
      {"events_seq", 9},
      {"stacks",
       {{{"name", "web"},
         {"org", "acme"},
         {"services",
          {{{"service", "api"},
            {"message", nullptr},
            {"checked_at", 1},
            {"domains", {"a"}},
            {"last_failed_attempt", {{"x", 1}}},
            {"ports", {{{"error", nullptr}, {"target", 65535}}}},
            {"rollout", {{"total", 0}, {"slots", {{{"old", nullptr}, {"slot", 2}}}}}},
            {"instances",
             {{{"name", "web-api-1"}, {"ip", nullptr}, {"cpu_pct", 12}, {"cpu_history", {1, 2.5}},
               {"stale_secrets", {"s"}}}}}}}}},
        json::array({"db", "acme"})}},
      {"sandboxes", {{{"name", "dev1"}, {"labels", {{"b", "2"}, {"a", "1"}}}, {"mem_bytes", nullptr}, {"net_rx_bytes", 5}}}},
  };
  Overview r = read_overview(o);
  EXPECT_EQ(r.kyv, "1.8.0");
  EXPECT_EQ(r.host.cpu_pct, 7.0f);
  EXPECT_EQ(r.events_seq, 9u);
  ASSERT_EQ(r.stacks.size(), 2u);
  const auto& api = r.stacks[0].services.at(0);
  EXPECT_FALSE(api.message);
  EXPECT_FALSE(api.ports.at(0).error);
  EXPECT_EQ(api.ports.at(0).target, 65535);
  ASSERT_TRUE(api.rollout);
  EXPECT_FALSE(api.rollout->slots.at(0).old);
  EXPECT_EQ(api.rollout->slots.at(0).slot, 2u);
  const auto& rep = api.instances.at(0);
  EXPECT_FALSE(rep.ip);
  EXPECT_EQ(rep.cpu_pct, 12.0f);
  EXPECT_EQ(rep.cpu_history, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(rep.last_probe, "");
  // A stack as two strings: name and org.
  EXPECT_EQ(r.stacks[1].name, "db");
  EXPECT_EQ(r.stacks[1].org, "acme");
  EXPECT_TRUE(r.stacks[1].services.empty());
  EXPECT_EQ(r.stacks[1].state(), "starting");
  ASSERT_EQ(r.sandboxes.size(), 1u);
  EXPECT_FALSE(r.sandboxes[0].mem_bytes);
  auto it = r.sandboxes[0].labels.begin();
  EXPECT_EQ(it->first, "a");
  EXPECT_EQ((++it)->first, "b");
}

TEST(ModelRead, EventAndChangeLists) {
  auto events = read_events(json::array({{{"seq", 3}, {"kind", "x"}, {"message", "m"}}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 3u);
  EXPECT_EQ(events[0].at, 0u);
  EXPECT_FALSE(events[0].instance);
  EXPECT_EQ(read_error([] { read_events(json::array({"boom"})); }),
            "invalid type: \"boom\", expected struct Event");
  EXPECT_EQ(read_error([] { read_events(json(nullptr)); }), "invalid type: null, expected a sequence");

  auto changes = read_changes(json::array({json::array({"web", "create", "", 2}), json::array({"only"}),
                                           {{"service", "old"}, {"change", "remove"}}}));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].service, "web");
  EXPECT_EQ(changes[0].change, "create");
  EXPECT_EQ(changes[0].replicas, 2u);
  EXPECT_EQ(changes[1].service, "only");
  EXPECT_EQ(changes[1].change, "");
  EXPECT_EQ(changes[2].change, "remove");
  EXPECT_EQ(changes[2].rev, "");
  EXPECT_EQ(read_error([] { read_changes(json::array({json::array({"a", "b", "c", 1, 2})})); }),
            "invalid length 5, expected fewer elements in array");
}

TEST(ModelNames, StackStateAndQualifiedNames) {
  auto stack = [](std::vector<std::string> states) {
    Stack s;
    for (auto& st : states) s.services.push_back(kyv_tui_test::service("s", 1, 1, st));
    return s;
  };
  EXPECT_EQ(stack({"converged", "failing", "updating"}).state(), "failing");
  EXPECT_EQ(stack({"updating", "waiting"}).state(), "updating");
  EXPECT_EQ(stack({"ready", ""}).state(), "converged");
  EXPECT_EQ(stack({}).state(), "starting");

  EXPECT_EQ(kyv_tui_test::stack("web", "default").qualified(), "web");
  EXPECT_EQ(kyv_tui_test::stack("web", "").qualified(), "web");
  EXPECT_EQ(kyv_tui_test::stack("web", "acme").qualified(), "acme/web");

  struct Case {
    const char* project;
    const char* org;
    const char* qualified;
  } cases[] = {{"default", "", "dev1"},      {"kyv-", "", "dev1"},          {"kyv-Bad", "", "dev1"},
               {"kyv-default", "default", "dev1"}, {"kyv-acme", "acme", "acme/dev1"}};
  for (const auto& c : cases) {
    Sandbox s = kyv_tui_test::sandbox("dev1", "Running", c.project);
    EXPECT_EQ(s.org(), c.org) << c.project;
    EXPECT_EQ(s.qualified(), c.qualified) << c.project;
  }
}

}  // namespace
