#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "kyv_core/error.h"
#include "kyv_core/stack/controller/worker.h"
#include "fixture.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::SimController;
using testing::stack_of;

TEST(ControllerRolloutPlan, BatchesOfTheParallelism) {
  struct Case {
    std::size_t slots;
    std::uint32_t parallelism;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {7, 3, {3, 3, 1}}, {7, 1, {1, 1, 1, 1, 1, 1, 1}}, {2, 5, {2}}, {4, 0, {4}}, {0, 3, {}},
  };
  for (const auto& c : cases) {
    std::vector<SlotPlan> slots;
    for (std::uint32_t s = 1; s <= c.slots; ++s) slots.push_back({s, std::nullopt});
    std::vector<std::size_t> sizes;
    std::uint32_t next = 1;
    for (const auto& b : batches(slots, c.parallelism)) {
      sizes.push_back(b.size());
      for (const auto& s : b) EXPECT_EQ(s.slot, next++);  // in the worker's order
    }
    EXPECT_EQ(sizes, c.sizes) << c.slots << " by " << c.parallelism;
  }
}

TEST(ControllerRolloutPlan, SettingsFromTheUpdateConfig) {
  auto spec_of = [](const json& update) {
    return stack_of({{"app", {{"image", "base"}, {"deploy", {{"update_config", update}}}}}}).file.services.at("app");
  };
  auto d = RollSettings::of(stack_of({{"app", {{"image", "base"}}}}).file.services.at("app"), 3);
  EXPECT_EQ(d.parallelism, 1u);
  EXPECT_EQ(d.delay, 0s);
  EXPECT_EQ(d.monitor, 5s);
  EXPECT_FALSE(d.start_first);
  EXPECT_EQ(d.action, spec::FailureAction::Pause);

  auto s = RollSettings::of(spec_of({{"parallelism", 0},
                                     {"delay", "1.5s"},
                                     {"monitor", "0s"},
                                     {"order", "start-first"},
                                     {"failure_action", "rollback"}}),
                            4);
  EXPECT_EQ(s.parallelism, 4u);
  EXPECT_EQ(s.delay, 1500ms);
  EXPECT_EQ(s.monitor, 0s);
  EXPECT_TRUE(s.start_first);
  EXPECT_EQ(s.action, spec::FailureAction::Rollback);

  try {
    RollSettings::of(spec_of({{"monitor", "soon"}}), 1);
    ADD_FAILURE() << "an unreadable monitor was taken";
  } catch (const error::Error& e) {
    EXPECT_NE(e.message().find("monitor"), std::string::npos) << e.message();
  }
}

TEST(ControllerRolloutPlan, ServingDeadlines) {
  auto probe = [](clock::Duration grace, clock::Duration start_period, clock::Duration interval,
                  std::uint32_t retries) {
    spec::HealthProbe p;
    p.grace = grace;
    p.start_period = start_period;
    p.interval = interval;
    p.retries = retries;
    return std::optional<spec::HealthProbe>(p);
  };
  EXPECT_EQ(serving_deadline(std::nullopt), 60s);
  EXPECT_EQ(serving_deadline(probe(180s, 0s, 30s, 3)), 300s);  // the defaults
  EXPECT_EQ(serving_deadline(probe(0s, 0s, 1s, 1)), 60s);      // never below a minute
  EXPECT_EQ(serving_deadline(probe(10s, 100s, 10s, 2)), 150s);
}

TEST(ControllerRolloutPlan, RotationOrder) {
  std::vector<std::string> a = {"fd00::2", "10.0.0.10", "10.0.0.9", "::1", "192.168.1.1"};
  sort_addresses(a);
  EXPECT_EQ(a, (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "192.168.1.1", "::1", "fd00::2"}));
}

json service(const json& update, const json& env = json::object(), int replicas = 1) {
  return {{"image", "base"},
          {"environment", env},
          {"deploy", {{"replicas", replicas}, {"update_config", update}}}};
}

class ControllerRollout : public SimController {};

TEST_F(ControllerRollout, StopFirstAndStartFirstOrderTheHandOver) {
  c->deploy(stack_of({{"app", service({{"monitor", "0s"}})}}));
  wait_state("web", "app", "converged", 1);
  struct Case {
    const char* order;
    const char* value;
    // Event prefixes in the order they must come; OLD and NEW are the names.
    std::vector<std::string> sequence;
  };
  const Case cases[] = {
      {"stop-first", "1",
       {"rolling out rev", "slot 1: replacing OLD (stop-first)", "slot 1: creating NEW", "rollout of rev"}},
      {"start-first", "2",
       {"rolling out rev", "slot 1: creating NEW", "slot 1: NEW is serving; retiring OLD", "rollout of rev"}},
  };
  for (const auto& k : cases) {
    auto old = replicas().at(0).name;
    auto from = c->events(0, 0).first;
    c->deploy(stack_of({{"app", service({{"monitor", "0s"}, {"order", k.order}}, {{"V", k.value}})}}));
    auto rev = c->definition("web").revision("app");
    wait_until("web", "app", [&](const ServiceStatus& s) { return s.state == "converged" && s.rev == rev; });
    auto now = replicas();
    ASSERT_EQ(now.size(), 1u) << k.order;
    auto fresh = now[0].name;
    EXPECT_NE(fresh, old);
    EXPECT_EQ(now[0].rev, rev);
    std::vector<std::string> seen;
    for (const auto& e : c->events(from, 1000).second) seen.push_back(e.message);
    std::size_t at = 0;
    for (auto want : k.sequence) {
      for (auto p = want.find("OLD"); p != std::string::npos; p = want.find("OLD")) want.replace(p, 3, old);
      for (auto p = want.find("NEW"); p != std::string::npos; p = want.find("NEW")) want.replace(p, 3, fresh);
      while (at < seen.size() && seen[at].rfind(want, 0) != 0) ++at;
      EXPECT_LT(at, seen.size()) << k.order << ": no " << want << " in its place";
    }
    EXPECT_EQ(index_of("rollout of rev " + rev + " complete: 1/1 slot(s) in "), index_of("rollout of rev " + rev));
    // Its time is read by people: to the millisecond, not the nanosecond.
    for (const auto& m : seen) {
      if (m.starts_with("rollout of rev " + rev + " complete")) {
        EXPECT_TRUE(std::regex_search(m, std::regex(R"( in [0-9]+(\.[0-9]{1,3})?[mn]?s$)"))) << m;
      }
    }
  }
}

TEST_F(ControllerRollout, TheDelayIsSleptBetweenBatchesOnly) {
  c->deploy(stack_of({{"app", service({{"monitor", "0s"}, {"parallelism", 2}, {"delay", "3s"}}, json::object(), 3)}}));
  wait_state("web", "app", "converged", 3);
  auto at = [&](const std::string& prefix) {
    for (const auto& e : all_events()) {
      if (e.message.rfind(prefix, 0) == 0) return static_cast<long long>(e.at);
    }
    ADD_FAILURE() << "no " << prefix;
    return 0LL;
  };
  // Slots 1 and 2 form the first batch, slot 3 the second.
  EXPECT_LT(at("slot 1: creating") - at("rolling out rev"), 3000);
  EXPECT_GE(at("slot 3: creating") - at("slot 2: creating"), 3000);
  EXPECT_EQ(creations(), 3u);
}

TEST_F(ControllerRollout, FailureActions) {
  const char* actions[] = {"pause", "continue", "rollback"};
  for (const auto* a : actions) {
    c->deploy(stack_of({{"app", service({{"monitor", "0s"}, {"order", "start-first"}, {"failure_action", a}})}}, a));
  }
  for (const auto* a : actions) wait_state(a, "app", "converged", 1);
  std::map<std::string, std::string> first_rev, old;
  for (const auto* a : actions) {
    first_rev[a] = c->definition(a).revision("app");
    old[a] = replicas(a).at(0).name;
  }
  sim.add_fault({{"kind", "error"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"status", 500},
                 {"message", "no room for another instance"}});
  for (const auto* a : actions) {
    c->deploy(stack_of(
        {{"app", service({{"monitor", "0s"}, {"order", "start-first"}, {"failure_action", a}}, {{"V", "2"}})}}, a));
  }

  auto paused = wait_state("pause", "app", "paused");
  ASSERT_TRUE(paused.message);
  EXPECT_EQ(paused.message->rfind("rollout paused: slot 1: ", 0), 0u) << *paused.message;
  EXPECT_NE(paused.message->find("no room for another instance"), std::string::npos);

  // continue: the failed slot is passed over and the rollout runs to its end.
  wait_event("rollout of rev " + c->definition("continue").revision("app") + " complete: 0/1 slot(s)");

  // rollback: the previous definition runs again on the replica that kept serving.
  auto back = wait_until("rollback", "app", [&](const ServiceStatus& s) {
    return s.state == "converged" && s.rev == first_rev["rollback"];
  });
  EXPECT_EQ(back.instances.size(), 1u);
  EXPECT_GE(index_of("rollout of rev"), 0);
  wait_event("rollout of rev " + c->definition("rollback").previous->revision("app") + " failed; rolling back");

  // Every old replica served throughout.
  for (const auto* a : actions) {
    auto r = replicas(a);
    ASSERT_EQ(r.size(), 1u) << a;
    EXPECT_EQ(r[0].name, old[a]) << a;
    EXPECT_EQ(r[0].status, "Running") << a;
  }
  // The failed attempts were kept, with the refusal as their reason.
  auto attempt = c->last_failure("pause", "app", true);
  ASSERT_TRUE(attempt);
  EXPECT_NE(attempt->reason.find("no room for another instance"), std::string::npos);
}

TEST_F(ControllerRollout, ARollbackWhoseRevisionAlsoFailsPauses) {
  // A replica of a revision no definition has, serving all along.
  place("web-app-1-old0", 1, "old00000");
  sim.add_fault({{"kind", "error"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"status", 500},
                 {"message", "no room for another instance"}});
  auto update = json{{"monitor", "0s"}, {"order", "start-first"}, {"failure_action", "rollback"}};
  c->deploy(stack_of({{"app", service(update, {{"V", "1"}})}}));
  wait_event("rollback failed: stack web has no previous deployment");
  c->deploy(stack_of({{"app", service(update, {{"V", "2"}})}}));
  // The second revision rolls back to the first, which fails again and pauses.
  auto st = wait_until("web", "app", [&](const ServiceStatus& s) {
    return s.state == "paused" && s.message && s.message->rfind("rollout paused:", 0) == 0;
  });
  c->wait_events(c->events(0, 0).first, 1000, 2s);
  EXPECT_EQ(creations(), 3u);
  auto r = replicas();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "web-app-1-old0");
}

TEST_F(ControllerRollout, ARemovalEndsAServingWaitAtOnce) {
  // A unit that never stays active keeps the new replica out of service.
  c->deploy(stack_of({{"app", {{"image", "base"}, {"command", json::array({"false"})}}}}));
  wait_until("web", "app", [](const ServiceStatus& s) {
    return s.rollout && !s.rollout->slots.empty() && s.rollout->slots[0].new_state == "probing";
  });
  auto t0 = std::chrono::steady_clock::now();
  c->remove("web", false, 50s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(replicas().empty());
  EXPECT_EQ(index_of("not serving after"), -1);
}

// A scale or redeploy the stack tools make builds on a service at rest:
// while the service's last change rolls out it is refused, naming what
// runs; the apps' own changes and another service at rest go on.
TEST_F(ControllerRollout, AChangeOfAServiceStillRollingOutIsRefused) {
  c->deploy(stack_of({{"app", service({{"monitor", "0s"}})}, {"db", service({{"monitor", "0s"}})}}));
  wait_state("web", "app", "converged", 1);
  wait_state("web", "db", "converged", 1);
  // A unit that never stays active: app's rollout stays in flight.
  json stuck = service({{"monitor", "0s"}});
  stuck["command"] = json::array({"false"});
  c->deploy(stack_of({{"app", stuck}, {"db", service({{"monitor", "0s"}})}}));
  const auto rolling = c->definition("web");
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"scale", [&] { c->scale("web", "app", 2, WhileRolling::Refuse); }},
      {"redeploy", [&] { c->redeploy("web", "app", WhileRolling::Refuse); }},
  };
  for (const auto& [what, change] : refused) {
    try {
      change();
      ADD_FAILURE() << what << " was taken during the rollout";
    } catch (const error::Error& e) {
      EXPECT_TRUE(e.message().starts_with("stack web is still rolling out its last change (app: ")) << e.message();
      EXPECT_TRUE(e.message().ends_with(
          "); scale or redeploy it once that has settled (`kyv stack ps web` shows it), or roll it back"))
          << e.message();
    }
  }
  EXPECT_EQ(c->definition("web").revision("app"), rolling.revision("app")) << "nothing changed";
  EXPECT_EQ(c->definition("web").wanted_replicas("app"), 1u);

  c->scale("web", "db", 2, WhileRolling::Refuse);
  wait_state("web", "db", "converged", 2);
  c->scale("web", "app", 1, WhileRolling::Take);

  // Rolled back and settled, the service takes changes again.
  c->rollback("web");
  const auto back = c->definition("web").revision("app");
  wait_until("web", "app", [&](const ServiceStatus& s) { return s.state == "converged" && s.rev == back; });
  c->scale("web", "app", 2, WhileRolling::Refuse);
  wait_state("web", "app", "converged", 2);
}

TEST_F(ControllerRollout, AnIdInUseIsDrawnAgain) {
  std::vector<std::string> ids = {"aaaa", "aaaa", "bbbb"};
  auto next = std::make_shared<std::size_t>(0);
  c->inner()->new_id = [ids, next] { return ids.at(std::min(ids.size() - 1, (*next)++)); };
  sim.add_instance("web-app-1-aaaa", "kyv-default", "Stopped", "container", {{"image", "base"}});
  c->deploy(stack_of({{"app", service({{"monitor", "0s"}})}}));
  wait_state("web", "app", "converged", 1);
  auto r = replicas();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "web-app-1-bbbb");
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/web-app-1-aaaa").size(), 2u);
}

}  // namespace
}  // namespace kyv_core::stack::controller
