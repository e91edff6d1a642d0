// Fault switches for the engine's edge cases: late creations, refused and
// stale updates, creations and deletions, starts that fail although the
// instance runs, instances that stop by themselves; and the request log
// they are asserted on.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/sim.h"

namespace {

using kyv_test::HttpResponse;
using kyv_test::Sim;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The source names no server, so the image comes from the local store and no remote pull adds to
// the times measured below.
Json create_body(const std::string& name) {
  return Json{{"name", name}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}};
}

// The status code of an operation read without waiting.
int op_status(const Sim& sim, const std::string& op) { return sim.get(op)["status_code"]; }

TEST(SimInstanceFaults, DelayedOperationShowsItsWorkBeforeItEnds) {
  Sim sim;
  // The fault matches by method and path, and times 1 lets it act on one request.
  sim.add_fault({{"kind", "op_delay"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"delay_ms", 700}, {"times", 1}});
  auto start = Clock::now();
  HttpResponse r = sim.request("POST", "/1.0/instances", create_body("late").dump());
  ASSERT_EQ(r.status, 202);
  std::string op = r.json()["operation"];
  // The instance exists (a cleanup can find and delete it) while the
  // operation still runs; a short long poll sees it running.
  for (int i = 0; i < 50 && sim.request("GET", "/1.0/instances/late").status != 200; ++i) {
    // At most 50 tries of 10 ms each. The sleeps add up to 500 ms, less than the 700 ms delay,
    // which leaves time to see the operation still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sim.request("GET", "/1.0/instances/late").status, 200);
  // 103 is the running state. The instance is already there, so the delay falls between the work
  // and the end of the operation.
  EXPECT_EQ(op_status(sim, op), 103);
  Json done = sim.wait(op);
  EXPECT_EQ(done["status_code"], 200);
  // start was taken before the request was sent, so the measured time covers the whole delay.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(700));

  // Used up: the next creation ends at once.
  r = sim.request("POST", "/1.0/instances", create_body("quick").dump());
  start = Clock::now();
  EXPECT_EQ(sim.wait(r.json()["operation"])["status_code"], 200);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(700));

  // A delayed creation whose instance was deleted meanwhile still ends.
  sim.add_fault({{"kind", "op_delay"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"delay_ms", 500}, {"times", 1}});
  r = sim.request("POST", "/1.0/instances", create_body("gone").dump());
  op = r.json()["operation"];
  for (int i = 0; i < 50 && sim.request("GET", "/1.0/instances/gone").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Deletes the instance while its creation is still held back by the delay. Both operations must
  // end with 200, and the late end of the creation must not bring the instance back.
  HttpResponse del = sim.request("DELETE", "/1.0/instances/gone");
  ASSERT_EQ(del.status, 202);
  EXPECT_EQ(sim.wait(del.json()["operation"])["status_code"], 200);
  EXPECT_EQ(sim.wait(op)["status_code"], 200);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/gone").status, 404);
}

TEST(SimInstanceFaults, AFailedCreationMayLeaveItsInstance) {
  struct Case {
    const char* what;
    // Decides whether the creation is carried out before the operation is made to fail. Either way
    // the client sees the same error, so it has to look for the instance to know.
    bool work;
    int left;  // GET status of the instance afterwards
  };
  for (const Case& c : {Case{"nothing done", false, 404}, Case{"half done", true, 200}}) {
    SCOPED_TRACE(c.what);
    Sim sim;
    sim.add_fault({{"kind", "op_fail"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"work", c.work},
                   {"message", "Failed creating instance record"}, {"times", 1}});
    Json body = create_body("half");
    // The key lets the test check that a leftover instance holds the configuration from the
    // request and is not just a bare name.
    body["config"] = {{"user.kyv.create-token", "abc"}};
    HttpResponse r = sim.request("POST", "/1.0/instances", body.dump());
    ASSERT_EQ(r.status, 202);
    Json op = sim.wait(r.json()["operation"]);
    EXPECT_EQ(op["status_code"], 400);
    EXPECT_EQ(op["err"], "Failed creating instance record");
    HttpResponse got = sim.request("GET", "/1.0/instances/half");
    EXPECT_EQ(got.status, c.left);
    if (c.left == 200) {
      EXPECT_EQ(got.json()["metadata"]["config"]["user.kyv.create-token"], "abc");
    }
  }
}

TEST(SimInstanceFaults, RefusalsFireNTimesAndShowInTheLog) {
  struct Case {
    const char* what;
    Json fault;
    std::string method;
    std::string path;
    std::string body;
    bool if_match;
    int refused_status;
    int times;
    int ok_status;
  };
  const std::vector<Case> cases = {
      {"stale PUT", {{"kind", "etag"}, {"method", "PUT"}, {"path", "/1.0/instances/web"}}, "PUT",
       "/1.0/instances/web", R"({"config":{"limits.cpu":"2"},"devices":{},"profiles":["default"]})", true, 412, 2, 202},
      {"create conflict",
       {{"kind", "error"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"status", 409},
        {"message", "Instance \"new\" already exists"}},
       "POST", "/1.0/instances", create_body("new").dump(), false, 409, 1, 202},
      {"refused delete",
       {{"kind", "error"}, {"method", "DELETE"}, {"path", "/1.0/instances/web"}, {"status", 400},
        {"message", "Instance is busy"}},
       "DELETE", "/1.0/instances/web", "", false, 400, 3, 202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim;
    sim.add_instance("web");
    Json fault = c.fault;
    // times is set here from the same number that drives the loop, so the refusals expected and
    // the refusals armed cannot drift apart.
    fault["times"] = c.times;
    sim.add_fault(fault);
    kyv_test::HttpHeaders headers;
    // The ETag is read once and sent with each attempt. The last PUT succeeds with it, so the 412
    // answers before came from the switch and not from a real mismatch.
    if (c.if_match) headers.emplace_back("If-Match", *sim.request("GET", "/1.0/instances/web").header("ETag"));
    // Clears away the requests made during set-up, so that the count at the end covers the
    // attempts alone.
    sim.clear_log();
    for (int i = 0; i < c.times; ++i) {
      HttpResponse r = sim.request(c.method, c.path, c.body, headers);
      EXPECT_EQ(r.status, c.refused_status) << r.body;
      EXPECT_EQ(r.json()["error_code"], c.refused_status);
    }
    HttpResponse ok = sim.request(c.method, c.path, c.body, headers);
    ASSERT_EQ(ok.status, c.ok_status) << ok.body;
    EXPECT_EQ(sim.wait(ok.json()["operation"])["status_code"], 200);
    // Every attempt is in the log, nothing else of that method.
    EXPECT_EQ(sim.requests(c.method).size(), static_cast<std::size_t>(c.times + 1));
  }
}

TEST(SimInstanceFaults, StartErrorLeavesTheInstanceRunning) {
  Sim sim;
  sim.add_instance("web");
  sim.add_fault({{"kind", "start_error_running"}, {"path", "/1.0/instances/web/state"}, {"times", 1},
                 {"message", "Failed to run: forkstart"}});
  // A stop does not use the switch up.
  sim.add_instance("other", "default", "Running");
  HttpResponse r = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})");
  ASSERT_EQ(r.status, 202);
  Json op = sim.wait(r.json()["operation"]);
  EXPECT_EQ(op["status_code"], 400);
  EXPECT_EQ(op["err"], "Failed to run: forkstart");
  // The operation reports a failure and yet the instance runs, so a caller cannot take a start
  // error to mean that it is stopped.
  EXPECT_EQ(sim.get("/1.0/instances/web")["status"], "Running");
  // Used up: a stop and a second start behave normally.
  r = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"stop","force":true})");
  EXPECT_EQ(sim.wait(r.json()["operation"])["status_code"], 200);
  r = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})");
  EXPECT_EQ(sim.wait(r.json()["operation"])["status_code"], 200);

  // A stop request matching the switch leaves it in place.
  sim.add_fault({{"kind", "start_error_running"}, {"path", "/1.0/instances/other/state"}, {"times", 1}});
  r = sim.request("PUT", "/1.0/instances/other/state", R"({"action":"stop","force":true})");
  EXPECT_EQ(sim.wait(r.json()["operation"])["status_code"], 200);
  // The fault is still listed after the stop, although it had times 1 and its path matched: a
  // start is what uses it up.
  EXPECT_EQ(sim.get("/sim/faults").size(), 1u);
}

TEST(SimInstanceFaults, SelfStopEndsTheRunItWasArmedFor) {
  Sim sim;
  sim.add_instance("web");
  // Despite its name this sends whichever action it is given and returns the status code of the
  // finished operation. force lets stop and restart go ahead without a clean shutdown.
  auto start = [&](const std::string& name, const char* action = "start") {
    HttpResponse r = sim.request("PUT", "/1.0/instances/" + name + "/state",
                                 Json{{"action", action}, {"force", true}}.dump());
    return sim.wait(r.json()["operation"])["status_code"].get<int>();
  };
  auto status = [&](const std::string& name) { return sim.get("/1.0/instances/" + name)["status"].get<std::string>(); };

  sim.add_fault({{"kind", "self_stop"}, {"path", "/1.0/instances/web/state"}, {"delay_ms", 300}, {"times", 1}});
  auto t0 = Clock::now();
  ASSERT_EQ(start("web"), 200);
  EXPECT_EQ(status("web"), "Running");
  // The 5 second limit turns a switch that does not fire into a failed check below instead of an
  // endless loop.
  while (status("web") == "Running" && Clock::now() - t0 < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status("web"), "Stopped");
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
  // Used up: the next run lasts.
  ASSERT_EQ(start("web"), 200);
  // Waits longer than the 300 ms delay, so a switch that fired again for this run would be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(status("web"), "Running");

  // A run stopped and started again before the delay is not the one armed.
  ASSERT_EQ(start("web", "stop"), 200);
  sim.add_fault({{"kind", "self_stop"}, {"path", "/1.0/instances/web/state"}, {"delay_ms", 400}, {"times", 1}});
  ASSERT_EQ(start("web"), 200);
  // The start used up the switch and armed the first run; the restart begins a second one. The 600
  // ms wait passes the 400 ms delay, so a timer that went by the instance's name and not by its
  // run would stop it.
  ASSERT_EQ(start("web", "restart"), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(status("web"), "Running");
}

TEST(SimInstanceFaults, ProxyRefusalsAreListedWithTheirPort) {
  Sim sim;
  // The test covers how the switch is stored and listed; no proxy device is added to set it off.
  sim.add_fault({{"kind", "proxy_refuse"}, {"path", "/1.0/instances/web"}, {"port", 8080}, {"times", 2}});
  Json faults = sim.get("/sim/faults");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]["port"], 8080);
  // Refused in turn for a missing port, a port above 65535 and a negative delay. The check is made
  // when the fault is posted, so a bad switch does not wait unnoticed.
  for (const char* bad : {R"({"kind":"proxy_refuse","path":"/1.0/instances/web"})",
                          R"({"kind":"proxy_refuse","path":"/1.0/instances/web","port":70000})",
                          R"({"kind":"op_delay","path":"/1.0/instances","delay_ms":-1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(sim.request("POST", "/sim/faults", bad).status, 400);
  }
}

}  // namespace
