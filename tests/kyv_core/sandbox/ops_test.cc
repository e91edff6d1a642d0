/*
 * Exercises the operations that change an instance: start, stop, update and forced delete, against
 * a simulated incusd. Each test seeds instances, injects faults for chosen requests, calls the
 * operation and then reads the request log and the instance's state. The operations differ in what
 * they forgive: start accepts an error if the instance runs, update repeats after a stale write,
 * and force_delete repeats after a refusal but not after a timeout. is_timeout_kind draws that
 * last line. Retry waits go through a fake clock, so they take no real time.
 */
#include "kyv_core/sandbox/ops.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kyv_core/clock.h"
#include "support/errors.h"

namespace kyv_core::sandbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The base fixture supplies the simulator, a client for it, and the helpers that read back request
// bodies and an instance's state.
class InstanceOps : public kyv_test::EngineTest {};

TEST(TimeoutKind, TheFourKindsAndNothingElse) {
  struct Case {
    error::Error e;
    bool timeout;
  };
  // A timeout counts whether it was raised locally or reported by a remote under its kind string.
  // ExecTimeout does not count, although its name suggests it: there a guest command ran too long,
  // not a request or an operation.
  const Case cases[] = {
      {error::Error(error::RequestTimeout{"GET", "/1.0", 1s}), true},
      {error::Error(error::OperationTimeout{"start web", "/1.0/operations/x", "Running", 1s, false}), true},
      {error::Error(error::Remote{"request_timeout", "late", nullptr}), true},
      {error::Error(error::Remote{"operation_timeout", "late", nullptr}), true},
      {error::Error(error::Remote{"not_found", "gone", nullptr}), false},
      {error::Error(error::OperationFailed{"start web", "boom"}), false},
      {error::Error(error::ExecTimeout{"true", 1s}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_timeout_kind(c.e), c.timeout) << c.e.debug();
}

TEST_F(InstanceOps, StartForgivesAFailureOnlyWhileTheInstanceRuns) {
  sim.add_instance("up", "default", "Running");
  sim.add_instance("down");
  // Starting a running instance fails incusd's operation, yet it runs.
  EXPECT_NO_THROW(start_instance(client, "up"));
  EXPECT_EQ(bodies("PUT", "/1.0/instances/up/state"), (std::vector<json>{{{"action", "start"}, {"timeout", 30}}}));

  // This fault fails the operation and leaves the instance stopped, so the state looked at after
  // the failure gives no reason to forgive it.
  sim.add_fault(json{{"kind", "op_fail"}, {"method", "PUT"}, {"path", "/1.0/instances/down/state"},
                     {"message", "boom"}});
  auto e = kyv_test::error_of([&] { start_instance(client, "down"); });
  EXPECT_EQ(e.kind(), error::Kind::OperationFailed) << e.debug();
  EXPECT_EQ(instance("down")["status"], "Stopped");

  // With no such instance there is no running state to excuse the failure, and the not-found error
  // reaches the caller.
  auto gone = kyv_test::error_of([&] { start_instance(client, "gone"); });
  EXPECT_TRUE(gone.is_not_found()) << gone.debug();

  sim.clear_faults();
  // incusd reporting a failed start of an instance that came up anyway.
  sim.add_fault(json{{"kind", "start_error_running"}, {"path", "/1.0/instances/down/state"}, {"times", 1}});
  start_instance(client, "down");
  EXPECT_EQ(instance("down")["status"], "Running");
}

TEST_F(InstanceOps, StopSendsWholeSecondsOfAtLeastOne) {
  sim.add_instance("web", "default", "Running");
  struct Case {
    std::chrono::nanoseconds timeout;
    bool force;
    int sent;
  };
  // Fractions are cut off, not rounded, so 1999ms is sent as 1, and 0s is raised to 1. The force
  // flag does not affect the number.
  const Case cases[] = {{0s, false, 1}, {1s, true, 1}, {1999ms, false, 1}, {30s, false, 30}, {300s, true, 300}};
  for (const auto& c : cases) {
    sim.clear_log();
    // The instance is stopped already after the first; incusd's refusal is
    // returned unchanged and the body is what matters here.
    try {
      stop_instance(client, "web", c.force, c.timeout);
    } catch (const error::Error&) {
    }
    EXPECT_EQ(bodies("PUT", "/1.0/instances/web/state"),
              (std::vector<json>{{{"action", "stop"}, {"force", c.force}, {"timeout", c.sent}}}))
        << error::format_duration(c.timeout);
  }
}

TEST_F(InstanceOps, UpdateRereadsAfterAConcurrentWriter) {
  sim.add_instance("web", "default", "Stopped", "container",
                   json{{"config", {{"limits.cpu", "1"}}}, {"description", "mine"}});
  // The fault makes the first PUT fail as if another client had written in between. It is limited
  // to one time, so the second round succeeds.
  sim.add_fault(json{{"kind", "etag"}, {"method", "PUT"}, {"path", "/1.0/instances/web"}, {"times", 1}});
  int calls = 0;
  // The change is applied afresh to the newly read config and devices in each round. A callback
  // therefore has to bear being run more than once, and side effects such as this counter add up.
  update_instance(client, "web", "update web", [&](json& config, json& devices) {
    ++calls;
    config["limits.cpu"] = "2";
    devices["data"] = {{"type", "disk"}, {"path", "/data"}, {"source", "/srv"}};
  });
  EXPECT_EQ(calls, 2);
  auto puts = sim.requests("PUT", "/1.0/instances/web");
  ASSERT_EQ(puts.size(), 2u);
  // The retry still sends an If-Match header, so a further concurrent write would be caught as
  // well.
  EXPECT_FALSE(puts[1]["if_match"].is_null());
  auto body = json::parse(puts[1]["body"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // The body holds just these seven members, not everything the GET returned, such as the name or
  // status. They appear in alphabetical order because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "config", "description", "devices", "ephemeral",
                                            "profiles", "stateful"}));
  // A PUT replaces the object, so members the callback never sees have to be copied over from the
  // read or they would be lost.
  EXPECT_EQ(body["description"], "mine");
  auto now = instance("web");
  EXPECT_EQ(now["config"]["limits.cpu"], "2");
  EXPECT_EQ(now["devices"]["data"]["path"], "/data");
}

TEST_F(InstanceOps, UpdateOfAnObjectWithoutDevicesStartsFromNone) {
  sim.add_instance("web");
  // The canned reply has a string where the devices object belongs, lacks most other members and
  // carries no ETag. The callback must still be given an empty object that it can add to.
  sim.add_fault(json{{"kind", "raw_body"}, {"method", "GET"}, {"path", "/1.0/instances/web"}, {"status", 200},
                     {"times", 1},
                     {"message", R"({"type":"sync","status":"Success","status_code":200,)"
                                 R"("metadata":{"name":"web","config":{"limits.cpu":"1"},"devices":"odd"}})"}});
  json seen;
  update_instance(client, "web", "update web", [&](json& config, json& devices) {
    seen = devices;
    config["limits.cpu"] = "2";
    devices["data"] = {{"type", "disk"}, {"path", "/data"}, {"source", "/srv"}};
  });
  EXPECT_EQ(seen, json::object());
  auto body = bodies("PUT", "/1.0/instances/web").at(0);
  EXPECT_EQ(body["devices"], (json{{"data", {{"type", "disk"}, {"path", "/data"}, {"source", "/srv"}}}}));
  EXPECT_TRUE(body["architecture"].is_null());  // missing members go as null
  EXPECT_TRUE(sim.requests("PUT").at(0)["if_match"].is_null());  // no ETag read, none sent
}

TEST_F(InstanceOps, UpdateGivesUpAfterFiveStaleWrites) {
  sim.add_instance("web");
  // Without a times limit the fault hits each PUT, so the retries have to end by themselves. After
  // the fifth stale write the 412 goes to the caller as an Api error.
  sim.add_fault(json{{"kind", "etag"}, {"method", "PUT"}, {"path", "/1.0/instances/web"}});
  auto e = kyv_test::error_of([&] { update_instance(client, "web", "update web", [](json&, json&) {}); });
  const auto* api = e.get<error::Api>();
  ASSERT_NE(api, nullptr) << e.debug();
  EXPECT_EQ(api->status, 412);
  EXPECT_EQ(sim.requests("PUT", "/1.0/instances/web").size(), 5u);
}

TEST_F(InstanceOps, UpdateWritesNothingWhenTheChangeRefuses) {
  sim.add_instance("web");
  auto e = kyv_test::error_of([&] {
    // The callback runs between the read and the write, so throwing from it is a way to cancel the
    // update with nothing sent.
    update_instance(client, "web", "update web", [](json&, json&) { throw error::Error::invalid("no"); });
  });
  EXPECT_EQ(e.message(), "no");
  EXPECT_TRUE(sim.requests("PUT").empty());
  EXPECT_TRUE(kyv_test::error_of([&] { update_instance(client, "gone", "update gone", [](json&, json&) {}); })
                  .is_not_found());
}

TEST_F(InstanceOps, ForceDeleteStopsARunningInstanceFirst) {
  sim.add_instance("web", "default", "Running");
  clock::FakeClock clk;
  // The result tells whether this call deleted the instance: true here, false in the repeat below,
  // where it was gone already.
  EXPECT_TRUE(force_delete(client, "web", clk));
  EXPECT_EQ(bodies("PUT", "/1.0/instances/web/state"),
            (std::vector<json>{{{"action", "stop"}, {"force", true}, {"timeout", 5}}}));
  EXPECT_EQ(sim.requests("DELETE", "/1.0/instances/web").size(), 1u);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web").status, 404);

  sim.clear_log();
  // Already gone: no stop, the delete's 404 is success, and says so.
  EXPECT_FALSE(force_delete(client, "web", clk));
  EXPECT_TRUE(sim.requests("PUT").empty());
  EXPECT_EQ(sim.requests("DELETE").size(), 1u);
}

TEST_F(InstanceOps, ForceDeleteRetriesRefusalsForAMinute) {
  sim.add_instance("web");
  // Two refusals and then a success make three DELETEs with two waits between them. The 4s slept
  // shows that each wait is 2s.
  sim.add_fault(json{{"kind", "error"}, {"method", "DELETE"}, {"path", "/1.0/instances/web"}, {"status", 400},
                     {"message", "busy"}, {"times", 2}});
  clock::FakeClock clk;
  force_delete(client, "web", clk);
  EXPECT_EQ(sim.requests("DELETE", "/1.0/instances/web").size(), 3u);
  EXPECT_EQ(clk.slept(), 4s);

  sim.add_instance("stuck");
  sim.add_fault(json{{"kind", "error"}, {"method", "DELETE"}, {"path", "/1.0/instances/stuck"}, {"status", 400},
                     {"message", "busy"}});
  clock::FakeClock clk2;
  auto e = kyv_test::error_of([&] { force_delete(client, "stuck", clk2); });
  EXPECT_NE(e.message().find("busy"), std::string::npos) << e.message();
  // A minute of 2s waits gives 30 retries after the first attempt, hence 31. The last refusal is
  // what the caller gets.
  EXPECT_EQ(sim.requests("DELETE", "/1.0/instances/stuck").size(), 31u);
}

TEST_F(InstanceOps, ForceDeleteEndsAtOnceOnATimeout) {
  sim.add_instance("web");
  sim.add_fault(json{{"kind", "op_hang"}, {"method", "DELETE"}, {"path", "/1.0/instances/web"}});
  // The operation's own timeout runs in real time, not on the fake clock, so it is kept short to
  // end the hang quickly.
  client.op_timeout = 300ms;
  clock::FakeClock clk;
  auto e = kyv_test::error_of([&] { force_delete(client, "web", clk); });
  EXPECT_TRUE(is_timeout_kind(e)) << e.debug();
  // A refusal would have been retried, but a timeout ends the call after one DELETE.
  EXPECT_EQ(sim.requests("DELETE", "/1.0/instances/web").size(), 1u);
}

}  // namespace
}  // namespace kyv_core::sandbox
