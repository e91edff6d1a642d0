// Provisioning runs: steps, the bounded log, finishing, and the registry's
// refusal of a second add and its forgetting of old runs.
#include "kyv_server/servers/provision.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace {

namespace p = kyv_server::servers::provision;
using kyv_core::error::Error;
using nlohmann::json;

// A clock moved by hand, starting at 1000. The value sits behind a shared pointer, so a run that
// took its time source earlier sees each later store.
struct Clock {
  std::shared_ptr<std::atomic<std::uint64_t>> t = std::make_shared<std::atomic<std::uint64_t>>(1000);
  p::Now now() const {
    // Captures the pointer by value, so the function stays valid after the Clock is gone.
    return [t = t] { return t->load(); };
  }
};

// Builds a run with no org and a log sink that discards its lines. Starting it in a registry is
// left to the caller.
p::Provision run(const Clock& c, const std::string& name = "box1", p::Kind kind = p::Kind::Ssh) {
  return p::Provision::make(name, kind, std::nullopt, json{{"host", "root@box"}}, c.now(), [](const std::string&) {});
}

std::vector<std::string> states(const p::View& v) {
  std::vector<std::string> out;
  for (const auto& s : v.steps) out.push_back(p::step_state_text(s.state));
  return out;
}

TEST(ProvisionRun, NewRunViewsWithPendingStepsAndNoOutcome) {
  Clock c;
  const json v = run(c).view().to_json();
  EXPECT_EQ(v["state"], "running");
  EXPECT_EQ(v["kind"], "ssh");
  EXPECT_EQ(v["started_at"], 1000);
  EXPECT_TRUE(v["finished_at"].is_null());
  EXPECT_TRUE(v["error"].is_null());
  EXPECT_EQ(v["log"], json::array());
  EXPECT_EQ(v["log_start"], 0);
  // org and result are left out when there is none, while error and finished_at are present as
  // null. A reader of the JSON has to handle both forms.
  EXPECT_FALSE(v.contains("org"));
  EXPECT_FALSE(v.contains("result"));
  EXPECT_EQ(v["request"], (json{{"host", "root@box"}}));
  std::vector<std::string> ids;
  for (const auto& s : v["steps"]) {
    ids.push_back(s["id"]);
    EXPECT_EQ(s["state"], "pending");
    EXPECT_TRUE(s["started_at"].is_null());
    EXPECT_TRUE(s["finished_at"].is_null());
  }
  // The ids are in the order in which the steps of an ssh run are carried out.
  EXPECT_EQ(ids, (std::vector<std::string>{"check", "binary", "upload", "install", "agent"}));
  // Members come out ascending by key.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto vm = p::Provision::make("vm-acme", p::Kind::Vm, "acme", json::object(), c.now(), [](const std::string&) {});
  const json vv = vm.view().to_json();
  EXPECT_EQ(vv["org"], "acme");
  // A vm run has seven steps where an ssh run has five, and the step that creates the org is the
  // last, at index 6.
  EXPECT_EQ(vv["steps"].size(), 7u);
  EXPECT_EQ(vv["steps"][6]["title"], "Create the org on it");
}

TEST(ProvisionRun, StepsLogAndFinish) {
  struct Case {
    std::string name;
    // Takes the run as const because step, log and finish change state behind the handle. The
    // clock is passed along so that a case can move time between steps.
    std::function<void(const p::Provision&, Clock&)> act;
    std::vector<std::string> want;
    std::string run_state;
  };
  const std::vector<Case> cases = {
      {"binary while check runs",
       [](const p::Provision& r, Clock& c) {
         r.step("check");
         c.t->store(1005);
         // Starting a step also ends the one that was running, so check becomes done without a
         // call of its own.
         r.step("binary");
       },
       {"done", "running", "pending", "pending", "pending"},
       "running"},
      {"an id not in the table ends the running step",
       [](const p::Provision& r, Clock&) {
         r.step("binary");
         // Nothing in an ssh run is called boot, so no step starts, yet binary still ends as done
         // and the run goes on.
         r.step("boot");
       },
       {"pending", "done", "pending", "pending", "pending"},
       "running"},
      {"an error while upload runs",
       [](const p::Provision& r, Clock&) {
         r.step("check");
         r.step("upload");
         // A string ends the run as failed and marks only the running step. binary was skipped and
         // stays pending, as do the steps after upload.
         r.finish(std::string("upload kyv failed: exit 1"));
       },
       {"done", "pending", "failed", "pending", "pending"},
       "failed"},
      {"a value with steps pending",
       [](const p::Provision& r, Clock& c) {
         r.step("check");
         c.t->store(1010);
         // A JSON value ends the run as done and marks every step done, including the four that
         // never started.
         r.finish(json{{"name", "box1"}});
       },
       {"done", "done", "done", "done", "done"},
       "done"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Clock c;
    auto r = run(c);
    tc.act(r, c);
    const p::View v = r.view();
    EXPECT_EQ(states(v), tc.want);
    EXPECT_EQ(p::run_state_text(v.state), tc.run_state);
  }

  Clock c;
  auto r = run(c);
  r.step("check");
  c.t->store(1005);
  r.step("binary");
  p::View v = r.view();
  EXPECT_EQ(v.steps[0].started_at, 1000u);
  EXPECT_EQ(v.steps[0].finished_at, 1005u);
  // The end of one step and the start of the next carry the same time, 1005, so no gap appears
  // between them.
  EXPECT_EQ(v.steps[1].started_at, 1005u);
  c.t->store(1010);
  r.finish(std::string("boom"));
  v = r.view();
  EXPECT_EQ(v.error, "boom");
  EXPECT_EQ(v.finished_at, 1010u);
  EXPECT_EQ(v.steps[1].finished_at, 1010u);
  // A failure stamps only the step that was running; later steps keep no times at all.
  EXPECT_FALSE(v.steps[2].finished_at);
  EXPECT_FALSE(r.running());

  // Steps never started get equal start and end on success.
  auto ok = run(c);
  // Moved after the run was made, so 1020 can only be the time of finishing.
  c.t->store(1020);
  ok.finish(json{{"ok", true}});
  v = ok.view();
  EXPECT_EQ(v.steps[4].started_at, 1020u);
  EXPECT_EQ(v.steps[4].finished_at, 1020u);
  EXPECT_EQ(v.to_json()["result"], (json{{"ok", true}}));
}

TEST(ProvisionRun, LogKeepsTheLast400Lines) {
  Clock c;
  std::vector<std::string> echoed;
  auto r = p::Provision::make("box1", p::Kind::Ssh, std::nullopt, nullptr, c.now(),
                              [&](const std::string& l) { echoed.push_back(l); });
  for (int i = 1; i <= 401; ++i) r.log(fmt::format("line {}", i));
  p::View v = r.view();
  ASSERT_EQ(v.log.size(), 400u);
  EXPECT_EQ(v.log.front(), "line 2");
  EXPECT_EQ(v.log.back(), "line 401");
  // log_start counts the lines dropped from the front: 401 lines less the 400 kept gives 1, and
  // 1000 less 400 gives 600, so the first line kept is number 601.
  EXPECT_EQ(v.log_start, 1u);
  EXPECT_EQ(echoed.front(), "kyv serve: server box1: line 1");
  for (int i = 402; i <= 1000; ++i) r.log(fmt::format("line {}", i));
  v = r.view();
  EXPECT_EQ(v.log_start, 600u);
  EXPECT_EQ(v.log.front(), "line 601");
}

TEST(ProvisionRuns, BeginRefusesARunningNameAndListForgetsOldRuns) {
  Clock c;
  p::Runs runs(c.now());
  // begin hands back a handle to the registered run, so what is logged or finished through it
  // shows up in get and list.
  auto first = runs.begin(run(c));
  try {
    runs.begin(run(c));
    FAIL() << "a second add was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::AlreadyExists);
    EXPECT_EQ(e.message(), "server box1 is being added already (server_provision_get shows how far it got)");
  }
  first.log("kept");
  EXPECT_EQ(runs.get("box1")->log, std::vector<std::string>{"kept"});
  first.finish(json{{"ok", true}});
  // A finished run is replaced at once, whatever its age.
  auto second = runs.begin(run(c));
  // The empty log shows that get now returns the second run; the first one's line went with it.
  EXPECT_TRUE(runs.get("box1")->log.empty());
  second.finish(json{{"ok", true}});

  auto failed = runs.begin(run(c, "box2"));
  failed.finish(std::string("no"));
  auto busy = runs.begin(run(c, "box3"));

  struct Case {
    std::uint64_t at;
    std::vector<std::string> listed;
  };
  // box1 done at 1000, box2 failed at 1000, box3 running.
  const std::vector<Case> cases = {
      {1599, {"box1", "box2", "box3"}},
      {1600, {"box2", "box3"}},
      {4599, {"box2", "box3"}},
      {4600, {"box3"}},
  };
  EXPECT_TRUE(runs.get("box1"));
  // A done run is listed for less than 600 after it finished and a failed one for less than 3600,
  // so box1 goes at 1600 and box2 at 4600. The times must ascend because a forgotten run does not
  // come back. box3 is still running and stays whatever its age.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.at);
    c.t->store(tc.at);
    std::vector<std::string> names;
    for (const auto& v : runs.list()) names.push_back(v.name);
    EXPECT_EQ(names, tc.listed);
  }
  // Runs that list has dropped are gone for get too.
  EXPECT_FALSE(runs.get("box1"));
  EXPECT_FALSE(runs.get("box2"));
  EXPECT_TRUE(runs.get("box3"));
  (void)busy;
}

}  // namespace
