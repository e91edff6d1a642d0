#include <gtest/gtest.h>

#include <chrono>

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
