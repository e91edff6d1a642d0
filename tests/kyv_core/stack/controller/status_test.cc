/*
 * Checks the status records of a controller, first as plain JSON and then for stacks deployed on
 * the simulator. The record test fills a ServiceStatus by hand and looks at which keys are left
 * out and which are null. The fixture tests deploy, wait for a known state and only then read,
 * because a status taken earlier could show any step on the way. They cover failed attempts,
 * listing, removal and the wake-up of a waiting reader.
 */
#include "kyv_core/stack/controller/status.h"

#include <gtest/gtest.h>

#include <thread>

#include "kyv_core/error.h"
#include "fixture.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using testing::SimController;
using testing::stack_of;

// Objects of this json type hold their keys sorted, so the names come out in byte order however
// they were added.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, _] : j.items()) out.push_back(k);
  return out;
}

TEST(ControllerStatusRecords, OptionalKeysAreLeftOutOrNull) {
  ServiceStatus bare;
  bare.service = "app";
  auto j = bare.to_json();
  // The unset message, rollout, domains and last_failed_attempt have no key, while instances and
  // ports are written even when empty.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"checked_at", "healthy", "image", "instances", "ports", "replicas",
                                               "rev", "running", "service", "state"}));
  EXPECT_EQ(j["state"], "starting");

  ServiceStatus full = bare;
  full.message = "some replicas are not healthy";
  full.rollout = RolloutStatus{"abcd0123", "start-first", 2, 1, 3, 10, {SlotRollout{}}};
  full.domains = {json{{"domain", "example.test"}}};
  full.last_failed_attempt = json{{"instance", "web-app-1-x"}};
  InstanceStatus inst;
  inst.name = "web-app-1-x";
  full.instances = {inst};
  PortStatus port;
  port.listen = "8080";
  port.error = "address in use";
  full.ports = {port};
  j = full.to_json();
  EXPECT_EQ(j["message"], "some replicas are not healthy");
  // A default slot writes its missing replicas as null and does not drop the keys, so a reader
  // finds the same six keys in it.
  EXPECT_EQ(j["rollout"]["slots"][0], json({{"slot", 0}, {"old", nullptr}, {"old_rev", nullptr},
                                            {"old_state", "none"}, {"new", nullptr}, {"new_state", "waiting"}}));
  EXPECT_EQ(j["domains"].size(), 1u);
  EXPECT_TRUE(j.contains("last_failed_attempt"));
  EXPECT_EQ(j["ports"][0]["error"], "address in use");

  auto i = j["instances"][0];
  // Two rules meet in one record: an unset address or CPU figure is null, but an unset probe or
  // stale secret list has no key.
  EXPECT_TRUE(i.contains("ip") && i["ip"].is_null());
  EXPECT_TRUE(i["cpu_pct"].is_null());
  EXPECT_FALSE(i.contains("last_probe"));
  EXPECT_FALSE(i.contains("stale_secrets"));
  EXPECT_EQ(i["health"], "none");
  // Written in ascending byte order.
  auto dumped = json::parse(j.dump());
  auto ks = keys(dumped);
  EXPECT_TRUE(std::is_sorted(ks.begin(), ks.end()));
  // The text itself is searched, so this sees the order as written. checked_at is 0 because
  // nothing here sets it.
  EXPECT_NE(j.dump().find(R"("checked_at":0,"domains")"), std::string::npos) << j.dump();
}

class ControllerStatus : public SimController {};

TEST_F(ControllerStatus, TheLastAttemptShowsOnlyWhileAServiceIsUnsettled) {
  c->deploy(stack_of({{"app", {{"image", "base"}}}, {"broken", {{"image", "missing-image"}}}}));
  wait_state("web", "app", "converged", 1);
  wait_state("web", "broken", "failing");
  auto& failures = c->inner()->failures;
  // Put in by hand after both services have settled into their states, with fixed times 5 and 6,
  // so that the JSON can be compared whole. app gets a record too, to show that a converged
  // service hides it.
  failures.record("web", "app", failure::FailedAttempt{"web-app-1-a", 5, "gone", "one\ntwo", std::nullopt});
  failures.record("web", "broken", failure::FailedAttempt{"web-broken-1-a", 6, "bad", "", "quiet"});

  auto st = c->status("web");
  EXPECT_EQ(st.name, "web");
  EXPECT_EQ(st.org, "default");
  EXPECT_EQ(st.deployed_at, 1u);
  EXPECT_FALSE(st.has_previous);
  EXPECT_FALSE(st.converged);
  ASSERT_EQ(st.services.size(), 2u);
  EXPECT_EQ(st.services[0].service, "app");
  EXPECT_EQ(st.services[0].image, "base");
  EXPECT_EQ(st.services[0].rev, c->definition("web").revision("app"));
  EXPECT_FALSE(st.services[0].last_failed_attempt);
  ASSERT_EQ(st.services[0].instances.size(), 1u);
  EXPECT_TRUE(st.services[0].instances[0].in_rotation);
  EXPECT_EQ(st.services[0].healthy, 1u);
  EXPECT_GT(st.services[0].checked_at, 0u);
  ASSERT_TRUE(st.services[1].last_failed_attempt);
  // The empty output counts as 0 lines, and the record's last field, "quiet", has no key here.
  EXPECT_EQ(*st.services[1].last_failed_attempt,
            json({{"instance", "web-broken-1-a"}, {"at_ms", 6}, {"reason", "bad"}, {"output_lines", 0}}));

  struct Case {
    const char* service;
    bool even_if_converged;
    bool some;
  };
  // app has a record but is converged, so it shows only when the flag is true. broken needs no
  // flag, and a service the stack does not have gives an empty result.
  const Case cases[] = {{"app", false, false}, {"app", true, true}, {"broken", false, true}, {"nothing", false, false}};
  for (const auto& k : cases) {
    EXPECT_EQ(c->last_failure("web", k.service, k.even_if_converged).has_value(), k.some) << k.service;
  }

  // A stack without services is settled; list gives every stack by name.
  c->apply(std::make_shared<const StackDef>(stack_of(json::object(), "empty")));
  EXPECT_TRUE(c->status("empty").converged);
  auto all = c->list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "empty");
  EXPECT_EQ(all[1].name, "web");
  try {
    c->status("nope");
    // Reached only if the call did not throw; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "a stack that is not deployed has a status";
  } catch (const error::Error& e) {
    EXPECT_TRUE(e.is_not_found());
  }

  // A removed stack leaves no attempt for the next one of its name.
  c->remove("web", false, std::chrono::seconds(120));
  EXPECT_FALSE(failures.last("web", "broken"));
}

TEST_F(ControllerStatus, AWaitForAStatusEndsWhenOneIsPublished) {
  c->deploy(stack_of({{"app", {{"image", "base"}}}}));
  wait_state("web", "app", "converged", 1);
  // Read before the thread starts and before the second deploy, so a status published ahead of the
  // wait still differs from this number.
  const auto before = c->status_generation();
  // No time-out to fall back on: only a published status ends this wait.
  std::thread waiter([&] { c->wait_status_change(before, std::chrono::hours(24)); });
  c->deploy(stack_of({{"app", {{"image", "base"}, {"deploy", {{"replicas", 2}}}}}}));
  // Returns only once the wait is over; a missed change would hold the test here.
  waiter.join();
  EXPECT_NE(c->status_generation(), before);
  c->remove("web", false, std::chrono::seconds(120));
}

}  // namespace
}  // namespace kyv_core::stack::controller
