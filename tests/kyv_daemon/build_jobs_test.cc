// The build-job table in process: the line cap, log reads and their waits,
// the trim of finished jobs, a thread that cannot start, id redraws and
// the joins at shutdown.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_daemon/build_jobs.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/build_tools.h"
#include "callers.h"
#include "support/errors.h"

namespace kyv_daemon::daemon::builds {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const OrgId kDefault = OrgId::default_org();

// No thread works on this job: it stays running until a test calls finish on it, so each test
// decides when, or whether, it ends.
std::shared_ptr<Job> running(const OrgId& org = kDefault, std::string app = "web") {
  return std::make_shared<Job>(org, std::move(app), "latest", 1700000000);
}

// The job is over before it is added to a table, so it counts towards the trim from its first
// moment there. The text "broken" is what a listing later shows as its error.
std::shared_ptr<Job> finished(const OrgId& org = kDefault) {
  auto j = running(org);
  j->finish(Failed{"broken"});
  return j;
}

// Ids drawn in order: b1-0000, b1-0001, ...
std::function<std::string()> counter() {
  // The count sits behind a shared_ptr because std::function copies what it holds: each copy then
  // goes on from the same number and no id comes twice.
  auto n = std::make_shared<int>(0);
  return [n] { return fmt::format("b1-{:04}", (*n)++); };
}

TEST(BuildJobs, TheLineCapDropsFromTheFrontAndNumbersGoOn) {
  Jobs jobs;
  auto job = running();
  const std::string id = jobs.add(job);
  for (int i = 0; i <= 20000; ++i) job->push(fmt::format("line {}", i));
  json all = jobs.logs(kDefault, id, 0, 0);
  ASSERT_EQ(all["lines"].size(), 20000u);
  EXPECT_EQ(all["lines"][0], "line 1");
  EXPECT_EQ(all["lines"][19999], "line 20000");
  EXPECT_EQ(all["next"], 20001);
  EXPECT_EQ(all["truncated"], true);
  // From a kept line on: no truncation, the rest of the lines.
  json tail = jobs.logs(kDefault, id, 19998, 0);
  // The start number counts from the build's first line, not from the front of what is kept: 19998
  // up to next at 20001 leaves three lines. Counted from the front, it would have given only two.
  EXPECT_EQ(tail["lines"], json({"line 19998", "line 19999", "line 20000"}));
  EXPECT_FALSE(tail.contains("truncated"));
}

TEST(BuildJobs, ReadsAndTheirWaits) {
  Jobs jobs;
  // A short cap lets the 300-second request below finish in a fraction of a second.
  jobs.wait_cap = 300ms;
  auto job = running();
  const std::string id = jobs.add(job);
  job->push("one");

  // At the end of a running build with no wait: at once, nothing new.
  auto began = Clock::now();
  // One line was pushed and has number 0, so a read from 1 stands exactly at the end.
  json now = jobs.logs(kDefault, id, 1, 0);
  EXPECT_EQ(now["lines"], json::array());
  EXPECT_EQ(now["next"], 1);
  EXPECT_EQ(now["state"], "running");
  EXPECT_EQ(now["finished_at"], nullptr);
  // The keys are tested with contains, since operator[] on a json that is not const would add a
  // missing key as null.
  for (const char* k : {"image", "digest", "error"}) EXPECT_FALSE(now.contains(k)) << k;
  EXPECT_LT(Clock::now() - began, 250ms);

  // A long wait on a silent build ends at the cap.
  began = Clock::now();
  // The wait argument is in seconds while the cap here is 300 ms, so the cap decides. The lower
  // time bound below is what shows that the call waited at all, as its answer equals that of a
  // read without a wait.
  json waited = jobs.logs(kDefault, id, 1, 300);
  EXPECT_GE(Clock::now() - began, 300ms);
  EXPECT_EQ(waited["lines"], json::array());
  EXPECT_EQ(waited["next"], 1);

  // A line ends the wait (the cap is long now).
  jobs.wait_cap = 30s;
  // Either order of the two threads gives the same answer: a line pushed before the read is
  // already there at number 1, and one pushed later wakes it. The test therefore needs no sleep.
  std::thread writer([&] { job->push("two"); });
  json woke = jobs.logs(kDefault, id, 1, 30);
  writer.join();
  EXPECT_EQ(woke["lines"], json({"two"}));
  EXPECT_EQ(woke["next"], 2);

  // A finished build is never waited on, even past its end.
  job->finish(kyv_apps::build::BuiltImage{"registry:web:latest@sha256:ab", "sha256:ab"});
  began = Clock::now();
  // Number 7 lies past the two lines this build has. The answer's next is 2, not 7, so a reader
  // who overshot is brought back to the real end.
  json done = jobs.logs(kDefault, id, 7, 30);
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(done["lines"], json::array());
  EXPECT_EQ(done["next"], 2);
  EXPECT_EQ(done["state"], "succeeded");
  EXPECT_EQ(done["image"], "registry:web:latest@sha256:ab");
  EXPECT_EQ(done["digest"], "sha256:ab");
  EXPECT_TRUE(done["finished_at"].is_number());
  EXPECT_FALSE(done.contains("error"));
}

// The id exists, but under acme. The default org gets the same wording as for an id that was never
// drawn, so the message does not reveal that another org has such a build.
TEST(BuildJobs, OtherOrgsAndUnknownIdsReadAlike) {
  Jobs jobs;
  const OrgId acme = OrgId::parse("acme");
  const std::string id = jobs.add(running(acme));
  EXPECT_EQ(kyv_test::message_of([&] { jobs.logs(kDefault, id, 0, 0); }), fmt::format("build {} in org default not found", id));
  EXPECT_EQ(kyv_test::message_of([&] { jobs.logs(kDefault, "b1-nope", 0, 0); }), "build b1-nope in org default not found");
  try {
    jobs.logs(kDefault, id, 0, 0);
    // Reached only when the read returns normally; without it a call that throws nothing would
    // pass this block unnoticed.
    ADD_FAILURE();
  } catch (const kyv_core::error::Error& e) {
    EXPECT_TRUE(e.is_not_found());
  }
  EXPECT_EQ(jobs.list(kDefault), json::array());
  EXPECT_EQ(jobs.list(acme).size(), 1u);
}

TEST(BuildJobs, ListingIsNewestFirst) {
  Jobs jobs;
  jobs.draw = counter();
  jobs.add(running());
  // This job takes b1-0001, which explains the gap between the two ids the default org sees. All
  // three jobs are built with the same last argument, so the order cannot come from that.
  jobs.add(running(OrgId::parse("acme")));
  jobs.add(finished());
  json list = jobs.list(kDefault);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "b1-0002");
  EXPECT_EQ(list[0]["state"], "failed");
  EXPECT_EQ(list[0]["error"], "broken");
  EXPECT_EQ(list[1]["id"], "b1-0000");
}

TEST(BuildJobs, TheTrimKeepsRunningJobsAndTheNewestFiftyFinished) {
  Jobs jobs;
  jobs.draw = counter();
  // The test keeps its own pointers to these jobs so that it can finish one after it is in the
  // table.
  std::vector<std::shared_ptr<Job>> live;
  for (int i = 0; i < 3; ++i) live.push_back(running());
  // Ids follow the order of adding: b1-0000 is live[0], 0001 to 0025 are finished, 0026 is
  // live[1], 0027 to 0051 are finished and 0052 is live[2]. That makes 53 jobs, 50 of them
  // finished.
  jobs.add(live[0]);
  for (int i = 0; i < 25; ++i) jobs.add(finished());
  jobs.add(live[1]);
  for (int i = 0; i < 25; ++i) jobs.add(finished());
  jobs.add(live[2]);
  ASSERT_EQ(jobs.size(), 53u);
  jobs.add(running());  // 50 finished: nothing goes
  EXPECT_EQ(jobs.size(), 54u);
  // Now 51 jobs are finished. Age goes by place in the table, not by the time of finishing: this
  // job ended last of all and is still the one to go. The next add makes 55 jobs, and the trim
  // brings them back to 54.
  live[0]->finish(Failed{"x"});  // b1-0000 is now the oldest finished job
  jobs.add(running());
  EXPECT_EQ(jobs.size(), 54u);
  EXPECT_THROW(jobs.get(kDefault, "b1-0000"), kyv_core::error::Error);
  EXPECT_NO_THROW(jobs.get(kDefault, "b1-0001"));
  EXPECT_NO_THROW(jobs.get(kDefault, "b1-0026"));  // still running
}

TEST(BuildJobs, ACollidingIdIsDrawnAgainAndNoJobIsReplaced) {
  Jobs jobs;
  auto draws = std::make_shared<int>(0);
  // The first add uses draw one. The second add gets the taken id on draws two and three and the
  // free one on draw four, so it has to retry more than once.
  jobs.draw = [draws] { return (*draws)++ < 3 ? std::string("b1-aaaa0000") : std::string("b1-bbbb0000"); };
  auto first = running(kDefault, "first");
  EXPECT_EQ(jobs.add(first), "b1-aaaa0000");
  EXPECT_EQ(jobs.add(running(kDefault, "second")), "b1-bbbb0000");
  // This compares pointers, so it holds only if the very same job object is still stored under the
  // id.
  EXPECT_EQ(jobs.get(kDefault, "b1-aaaa0000"), first);
  EXPECT_EQ(jobs.size(), 2u);
}

TEST(BuildJobs, AThreadThatCannotStartFailsItsJobAndTheCall) {
  Jobs jobs;
  // The hook stands in for thread creation and throws the kind of error std::thread throws when
  // the system has no resources left. The caller must see it as the project's own Error with code
  // "io", not as a system_error.
  jobs.spawn = [](std::string, std::function<void()>) -> std::unique_ptr<OwnedThread> {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  auto job = running();
  const std::string id = jobs.add(job);
  bool ran = false;
  try {
    jobs.start(id, job, [&] { ran = true; });
    ADD_FAILURE() << "started";
  } catch (const kyv_core::error::Error& e) {
    EXPECT_EQ(e.code(), "io") << e.message();
  }
  EXPECT_FALSE(ran);
  json read = jobs.logs(kDefault, id, 0, 30);  // never waits: the job is over
  EXPECT_EQ(read["state"], "failed");
  ASSERT_EQ(read["lines"].size(), 1u);
  // The reason is recorded twice: as a log line with "error: " in front, for those following the
  // log, and in the error field without it. What follows the colon is not compared.
  EXPECT_TRUE(read["lines"][0].get<std::string>().starts_with("error: cannot start the build thread: ")) << read;
  EXPECT_TRUE(read["error"].get<std::string>().starts_with("cannot start the build thread: ")) << read;
}

TEST(BuildJobs, ShutdownJoinsTheBuildThreads) {
  Jobs jobs;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // The gate and the job are captured by value as shared pointers, because the thread is detached
  // when shutdown gives up on it and must not depend on this function's locals.
  auto gate = std::make_shared<Gate>();
  auto held = running();
  const std::string held_id = jobs.add(held);
  jobs.start(held_id, held, [gate, held] {
    std::unique_lock lock(gate->mu);
    // The flag matters as much as the wake-up: if the gate opens before this thread gets here, the
    // predicate is already true and it does not sleep.
    gate->cv.wait(lock, [&] { return gate->open; });
    held->finish(Failed{"stopped"});
  });
  auto quick = running();
  const std::string quick_id = jobs.add(quick);
  jobs.start(quick_id, quick, [quick] { quick->finish(Failed{"done"}); });

  // One thread still runs: the join reports it within the bound.
  const auto began = Clock::now();
  // The held thread cannot end while the gate is closed, so the 200 ms run out and the answer is
  // false, although the quick job's thread has nothing to wait for.
  EXPECT_FALSE(jobs.shutdown(200ms));
  EXPECT_LT(Clock::now() - began, 5s);
  // After a shutdown the table takes no new jobs, even though that shutdown timed out. Reads go on
  // working, as the last check shows.
  EXPECT_THROW(jobs.add(running()), kyv_core::error::Error);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The detached thread ends on its own; its job says so.
  EXPECT_EQ(jobs.logs(kDefault, held_id, 0, 30)["state"], "failed");
}

TEST(BuildJobs, ShutdownWithEveryThreadDone) {
  Jobs jobs;
  auto job = running();
  const std::string id = jobs.add(job);
  jobs.start(id, job, [job] { job->finish(Failed{"done"}); });
  // Ten seconds is only a ceiling: the join returns as soon as the thread is done, and true means
  // none was left running.
  EXPECT_TRUE(jobs.shutdown(10s));
  EXPECT_EQ(jobs.logs(kDefault, id, 0, 0)["state"], "failed");
}

TEST(BuildJobs, IdsCarryTheSecondAndEightHexDigits) {
  const std::string id = new_build_id();
  EXPECT_TRUE(id.starts_with("b")) << id;
  auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  const std::string hex = id.substr(dash + 1);
  EXPECT_EQ(hex.size(), 8u) << id;
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // The digits between the leading "b" and the dash are the second. In an id such as
  // b1700000000-0a1b2c3d the dash is at 11, so ten characters are taken from position 1.
  const auto secs = std::stoull(id.substr(1, dash - 1));
  const auto now = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The clock is read after the id was made, so the id's second cannot be later unless the clock
  // is set back. The next check allows it to be up to a minute old.
  EXPECT_LE(secs, now);
  EXPECT_GE(secs + 60, now);
}

}  // namespace
}  // namespace kyv_daemon::daemon::builds

namespace kyv_daemon::daemon::builds {
namespace {

// The five tools in order with their titles, hints and required names; a
// name already taken stops the registration at that tool.
TEST(BuildToolsRegistration, NamesTitlesHintsAndSchemas) {
  auto ctx = std::make_shared<const Ctx>();
  kyv_server::server::mcp::Registry r;
  register_tools(r, ctx, std::make_shared<Jobs>());
  const json read_only = {{"readOnlyHint", true}, {"openWorldHint", false}};
  struct Want {
    const char* name;
    const char* title;
    json annotations;
    json required;
  };
  // In nlohmann's brace syntax a list of key and value pairs becomes an object and other lists
  // become arrays, so {"id"} is an array of one name. An empty list has to be spelled
  // json::array(), because {} would give null.
  const std::vector<Want> want = {
      {"build_run", "Start a build", {{"destructiveHint", false}, {"openWorldHint", true}}, {"app", "context"}},
      {"build_logs", "Follow a build", read_only, {"id"}},
      {"build_list", "List builds", read_only, json::array()},
      {"registry_list", "List images", read_only, json::array()},
      {"registry_gc", "Registry retention", {{"destructiveHint", true}, {"openWorldHint", false}}, json::array()},
  };
  // The loop and the checks after it pick tools by position, so a wrong count must end the test
  // here.
  ASSERT_EQ(r.tools.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& t = r.tools[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.title, want[i].title);
    EXPECT_EQ(t.annotations, want[i].annotations);
    EXPECT_EQ(t.input_schema["required"], want[i].required);
    EXPECT_EQ(t.input_schema["additionalProperties"], false);
    EXPECT_EQ(t.input_schema["properties"]["org"],
              (json{{"type", "string"}, {"description", "The org to act in (default: default)."}}));
  }
  EXPECT_EQ(r.tools[0].input_schema["properties"]["builder"]["enum"], json({"railpack", "nixpacks", "dockerfile"}));
  EXPECT_EQ(r.tools[1].input_schema["properties"]["wait"],
            (json{{"type", "integer"},
                  {"minimum", 0},
                  {"maximum", 30},
                  {"description", "Seconds to hold the call for new lines or the end (default 0)."}}));
  EXPECT_NE(r.tools[4].description.find("(platform admins)"), std::string::npos);

  // Collecting is for platform admins, and never listed on an org's path.
  namespace t = kyv_daemon::testing;
  // An admin of acme is refused although the call names acme, while a session with no org role but
  // the platform flag is let through: the org role does not count for this tool.
  const auto& gc = r.tools[4];
  const json args = {{"org", "acme"}};
  EXPECT_EQ(kyv_test::error_of([&] {
              authorize_call(t::session({{"acme", kyv_server::auth::Role::Admin}}), gc, args, std::nullopt, false);
            }).code(),
            "forbidden");
  EXPECT_NO_THROW(authorize_call(t::session({}, true), gc, args, std::nullopt, false));
  EXPECT_FALSE(tool_listed(t::session({}, true), "registry_gc", OrgId::parse("acme")));
  EXPECT_TRUE(tool_listed(t::session({{"acme", kyv_server::auth::Role::Member}}), "build_run", OrgId::parse("acme")));

  kyv_server::server::mcp::Registry taken;
  // With build_list taken beforehand, registration adds build_run and build_logs and then throws.
  // Those two stay in the registry, and the tools after build_list are never reached.
  taken.register_tool(kyv_server::server::mcp::Tool::make("build_list", "x", json::object(),
                                                          [](json, const Caller&) { return json::object(); }));
  EXPECT_EQ(kyv_test::message_of([&] { register_tools(taken, ctx, std::make_shared<Jobs>()); }),
            "tool \"build_list\" registered twice");
  std::vector<std::string> names;
  for (const auto& t : taken.tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"build_list", "build_run", "build_logs"}));
}

// Arguments as the other tools read them: the array form in declared
// order, unknown keys, wrong types and an org that is not a string.
TEST(BuildToolsRegistration, ArgumentConventions) {
  auto jobs = std::make_shared<Jobs>();
  auto ctx = std::make_shared<const Ctx>();
  kyv_server::server::mcp::Registry r;
  register_tools(r, ctx, jobs);
  const std::string id = jobs->add(std::make_shared<Job>(kDefault, "web", "latest", 1));
  // The handler is called directly, without authorize_call, so what is tested is the reading of
  // arguments alone. The name must be a registered one, since the result of find is dereferenced
  // unchecked.
  auto call = [&](const char* tool, json args) {
    return (*r.find(tool)->handler)(std::move(args), Caller{Caller::Local{1000}});
  };
  EXPECT_EQ(call("build_logs", json::array({"default", id, 0, 0}))["id"], id);
  EXPECT_EQ(call("build_list", json::object())["builds"].size(), 1u);
  struct Case {
    const char* tool;
    json args;
    std::string part;
  };
  // Each case gives the piece of text its message must contain, so that the caller can tell which
  // argument was wrong and not merely that one was.
  const std::vector<Case> cases = {
      {"build_logs", {{"id", id}, {"colour", "red"}}, "colour"},
      {"build_logs", {{"id", id}, {"since", -1}}, "integer `-1`"},
      {"build_logs", {{"org", 7}, {"id", id}}, "integer `7`"},
      {"build_logs", json::object(), "id"},
      {"build_list", {{"org", nullptr}, {"x", 1}}, "x"},
      {"registry_gc", {{"keep", "ten"}}, "\"ten\""},
      {"build_run", {{"app", "web"}}, "context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string m = kyv_test::message_of([&] { call(c.tool, c.args); });
    EXPECT_TRUE(m.starts_with("bad arguments: ")) << m;
    EXPECT_NE(m.find(c.part), std::string::npos) << m;
  }
  // Unlike the number 7 above, this org has the right type and only its form is wrong, so the
  // message must not carry the "bad arguments" prefix.
  EXPECT_EQ(kyv_test::message_of([&] { call("build_logs", {{"org", "Bad Org"}, {"id", id}}); }).find("bad arguments"),
            std::string::npos);
}

}  // namespace
}  // namespace kyv_daemon::daemon::builds
