#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "fixture.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using testing::SimController;
using testing::stack_of;

class ControllerPass : public SimController {};

TEST_F(ControllerPass, PlacedReplicasAreTidiedSlotBySlot) {
  auto def = stack_of({{"app", {{"image", "base"}, {"deploy", {{"replicas", 3}, {"update_config", {{"monitor", "0s"}}}}}}}});
  auto rev = def.revision("app");
  place("web-app-1-aaaa", 1, rev);
  place("web-app-2-bbbb", 2, rev);
  place("web-app-2-cccc", 2, rev);       // a duplicate of slot 2
  place("web-app-2-0old", 2, "old00000");  // left over beside a serving replica
  place("web-app-4-dddd", 4, rev);       // above the replica count
  place("web-app-0-eeee", 0, rev);       // no slot
  place("web2-app-1-ffff", 1, rev, "Running", "web2");  // another stack's
  c->deploy(def);
  auto st = wait_until("web", "app", [&](const ServiceStatus& s) {
    return s.state == "converged" && s.instances.size() == 3 && s.running == 3;
  });
  std::vector<std::string> names;
  for (const auto& i : st.instances) names.push_back(i.name);
  EXPECT_EQ(names[0], "web-app-1-aaaa");
  EXPECT_EQ(names[1], "web-app-2-bbbb");
  EXPECT_EQ(names[2].rfind("web-app-3-", 0), 0u) << names[2];

  // The highest surplus slot goes first, then the slotless one.
  auto four = index_of("scaling down: removing web-app-4-dddd");
  auto zero = index_of("scaling down: removing web-app-0-eeee");
  EXPECT_GE(four, 0);
  EXPECT_GT(zero, four);
  EXPECT_GE(index_of("removing leftover web-app-2-0old"), 0);
  EXPECT_GE(index_of("removing duplicate web-app-2-cccc"), 0);
  EXPECT_EQ(index_of("removing duplicate web-app-2-bbbb"), -1);
  // Slot 3 had no replica: created, nothing replaced.
  EXPECT_GE(index_of("rolling out rev " + rev + " to 1 slot(s), stop-first"), 0);
  EXPECT_EQ(index_of("slot 3: replacing"), -1);
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(replicas("web2").size(), 1u);
}

}  // namespace
}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using testing::SimController;
using testing::stack_of;

class ControllerSteadyPass : public SimController {};

// A pass over converged replicas with no probe due reads the replicas and
// their states in one listing and, per replica, the unit's state with one
// command run without websockets: nothing else goes to incusd or the guest.
TEST_F(ControllerSteadyPass, CostsOneListingAndOneCommandPerReplica) {
  c->deploy(stack_of({{"app",
                       {{"image", "base"},
                        {"command", json::array({"sleep", "infinity"})},
                        {"deploy", {{"replicas", 2}, {"update_config", {{"monitor", "0s"}}}}}}}}));
  auto st = wait_state("web", "app", "converged", 2);
  ASSERT_EQ(st.instances.size(), 2u);
  // Two listings begun after the log was cleared bound one whole pass.
  sim.clear_log();
  std::vector<json> log;
  // The metrics thread's own listing (every project) is not the pass's.
  auto sampler = [](const json& r) { return r["path"].get<std::string>().find("all-projects=true") != std::string::npos; };
  auto listing = [&](const json& r) {
    return r["method"] == "GET" && r["path"].get<std::string>().rfind("/1.0/instances?", 0) == 0 && !sampler(r);
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::size_t> at;
  while (at.size() < 3 && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, std::chrono::milliseconds(250));
    log.clear();
    for (const auto& r : sim.log()) log.push_back(r);
    at.clear();
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (listing(log[i])) at.push_back(i);
    }
  }
  ASSERT_GE(at.size(), 3u) << json(log).dump();
  std::map<std::string, int> kinds;
  std::size_t websockets = 0;
  for (std::size_t i = at[1]; i < at[2]; ++i) {
    if (sampler(log[i])) continue;
    std::string path = log[i]["path"];
    websockets += path.find("/websocket") != std::string::npos;
    if (listing(log[i])) {
      EXPECT_NE(path.find("recursion=2"), std::string::npos) << path;
    }
    path = path.substr(0, path.find('?'));
    for (const auto& inst : st.instances) {
      if (auto p = path.find(inst.name); p != std::string::npos) path.replace(p, inst.name.size(), "NAME");
    }
    if (auto op = path.find("/1.0/operations/"); op != std::string::npos) path = path.substr(0, op) + "/1.0/operations/ID";
    ++kinds[log[i]["method"].get<std::string>() + " " + path];
  }
  std::map<std::string, int> want = {
      {"GET /1.0/instances", 1},
      {"POST /1.0/instances/NAME/exec", 2},
  };
  std::map<std::string, int> execs_and_reads;
  for (const auto& [k, n] : kinds) {
    if (k.starts_with("GET /1.0/instances") || k.starts_with("POST /1.0/instances")) execs_and_reads[k] = n;
  }
  EXPECT_EQ(execs_and_reads, want) << json(kinds).dump();
  EXPECT_EQ(websockets, 0u) << json(kinds).dump();
}

}  // namespace
}  // namespace kyv_core::stack::controller
