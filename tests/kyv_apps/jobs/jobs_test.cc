// The jobs service: its files, changes, scheduling hooks and runs, against
// a stack controller and real guests on the simulated incusd.
#include "kyv_apps/jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/controller/secrets_fixture.h"
#include "support/poll.h"

namespace kyv_apps::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyv_core::error::Error;
using kyv_core::stack::controller::Controller;
using kyv_core::stack::controller::Event;
using kyv_core::stack::controller::testing::SecretsController;
using kyv_core::stack::controller::testing::stack_of;
using nlohmann::json;

// Returns the text of the Error that f throws. If f throws nothing the result is "(no error)", so
// a call that wrongly succeeds fails the comparison with a readable value. An exception of another
// type passes through and fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// A latch a starting run waits on, to hold it between its registry entry
// and its record.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // The flags go armed, then held, then open. A test arms the gate before it starts the run, waits
  // for held, and sets open through release. They stay as they are afterwards, so a second use has
  // to reset held and open by hand.
  bool armed = false, held = false, open = false;
  void pass() {
    std::unique_lock l(mu);
    if (!armed) return;
    // Disarming before the wait means that one caller is held per arming. A run that starts while
    // the first is held finds armed false and goes straight through.
    armed = false;
    held = true;
    cv.notify_all();
    // The wait gives up mu, so wait_held and release can take it. It has no timeout: a test that
    // holds a run must call release, or the join on its thread never returns.
    cv.wait(l, [&] { return open; });
  }
  // Returns once a run stands at the gate. The 30 s limit turns a run that never gets there into a
  // failed assertion; a fatal assertion leaves only this function, and the calling test goes on.
  void wait_held() {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return held; }));
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// Fixture for the job tests. The base class supplies the controller c, the client, the secret
// store and the simulator; this class adds a data directory, an app table, the captured service
// lines and the gate. Tests call open, then store jobs with put (no checks) or create (checks),
// start them, and use wait_run before looking at results.
class JobsTest : public SecretsController {
 protected:
  // Opens the service on the fixture's root with its outside calls routed back into the fixture:
  // app lookups read apps, service lines land in lines, and each starting run goes through the
  // gate. Opening twice in one test gives the second service the files of the first. With no clock
  // given, the option is null.
  Jobs open(kyv_core::clock::Clock* clk = nullptr) {
    AppsAccess a;
    a.app_env = [this](const OrgId& org, const std::string& name) -> std::pair<std::string, std::string> {
      std::lock_guard l(mu);
      ++app_lookups;
      auto it = apps.find({org.str(), name});
      if (it == apps.end()) throw Error::not_found(fmt::format("app {} in org {}", name, org.str()));
      // The value is copied out before the erase below, which makes the iterator invalid.
      auto out = it->second;
      if (forget_app_after_lookup) apps.erase(it);
      return out;
    };
    a.client = client;
    auto ctl = std::make_shared<const Controller>(*c);
    a.controller = [ctl] { return ctl; };
    a.secrets = store;
    Options o;
    o.clock = clk;
    o.line = [this](const std::string& l) {
      std::lock_guard g(mu);
      lines.push_back(l);
    };
    o.before_record = [this] { gate.pass(); };
    return Jobs::open(root.path(), a, o);
  }

  // Builds a valid nightly job and lays the patch over it key by key. A key replaces the whole
  // value, so a target of stack and service leaves no trace of the default app. The result goes
  // through the real parser, so a malformed spec throws here.
  JobSpec spec_of(const json& patch) {
    json v = {{"name", "nightly"}, {"schedule", "0 3 * * *"}, {"target", {{"app", "web"}}}, {"command", {"true"}}};
    for (auto it = patch.begin(); it != patch.end(); ++it) v[it.key()] = it.value();
    return spec::spec_from_value(v);
  }

  // Stores the job as it is, checks passed or not.
  void put(const Jobs& jobs, const OrgId& org, const JobSpec& s, std::int64_t anchor = 0) {
    jobs.save(org, Job{s, 1, 1, anchor});
  }

  // Waits for a run to finish and returns its last record. A record that cannot be read yet counts
  // as not finished, because the run may not have written it. A timeout is a non-fatal failure,
  // since fatal gtest assertions cannot be used in a function that returns a value.
  runs::Run wait_run(const Jobs& jobs, const OrgId& org, const std::string& name, std::uint64_t id) {
    runs::Run r;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          try {
            r = jobs.runs(org, name).get(id);
          } catch (const Error&) {
            return false;
          }
          return r.status != RunStatus::Running;
        },
        120s, 50ms))
        << name << " run " << id;
    // The thread appends the event after the record; wait for that too.
    const std::string prefix = fmt::format("job {}: run {} ", name, id);
    // A skipped run leaves no event, so waiting for one would only use up the 30 s.
    if (r.status != RunStatus::Skipped) {
      EXPECT_TRUE(kyv_test::eventually([&] { return job_event(prefix).has_value(); }, 30s)) << prefix;
    }
    return r;
  }

  // Returns the first event whose message starts with the prefix. rfind with position 0 tests the
  // start of the string only.
  std::optional<Event> job_event(const std::string& prefix) {
    for (const auto& e : all_events()) {
      if (e.message.rfind(prefix, 0) == 0) return e;
    }
    return std::nullopt;
  }

  std::string log_of(const Jobs& jobs, const OrgId& org, const std::string& name, std::uint64_t id) {
    return jobs.runs(org, name).log(id, 0).text;
  }

  // Compares whole lines, under the lock because the service may add lines from a run's thread.
  bool has_line(const std::string& l) {
    std::lock_guard g(mu);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }

  // DELETE requests of instances whose name starts with `prefix`.
  std::size_t deletes(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : sim.requests("DELETE", "/1.0/instances/" + prefix)) n += !r.is_null();
    return n;
  }
  // Counts requests to create one-off instances. It looks in the body for both the name prefix and
  // the config key, so the creation of an ordinary replica is not counted.
  std::size_t job_creations() {
    std::size_t n = 0;
    for (const auto& r : sim.requests("POST", "/1.0/instances")) {
      std::string body = r.value("body", std::string());
      n += body.find("job-") != std::string::npos && body.find("user.kyv.job") != std::string::npos;
    }
    return n;
  }
  // The one-off instances that exist now.
  std::vector<std::string> job_instances() {
    std::vector<std::string> out;
    // The query covers all projects, so instances of orgs other than the default are found too.
    for (const auto& i : sim.get("/1.0/instances?all-projects=true&recursion=1")) {
      if (i.value("config", json::object()).contains("user.kyv.job")) out.push_back(i.value("name", ""));
    }
    return out;
  }

  kyv_test::TempDir root;
  // Guards apps, app_lookups and lines where the service's callbacks touch them, which can be on a
  // run's thread.
  std::mutex mu;
  // Maps an org and an app name to the two parts of its stack name: the value shop and prod stands
  // for the stack shop-prod.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> apps;
  // When set, a successful lookup also deletes the app, so the next lookup of it throws not found.
  bool forget_app_after_lookup = false;
  int app_lookups = 0;
  std::vector<std::string> lines;
  Gate gate;
  const OrgId def = OrgId::default_org();
  const OrgId acme = OrgId::parse("acme");
};

// Covers which orgs are found on disk, where job files go, the refusals of create and get, run ids
// that go on from an old store, and a list that survives broken files.
TEST_F(JobsTest, FilesOrgsAndCreate) {
  // The org list.
  fs::create_directories(root.path() / "orgs" / "acme");
  fs::create_directories(root.path() / "orgs" / "default");
  fs::create_directories(root.path() / "orgs" / "Bad");
  fs::create_directories(root.path() / "orgs" / "caf\xff");
  // beta is a plain file and is still listed, while Bad and the name with a byte that is not UTF-8
  // are left out. The default org comes first, and its own directory does not make a second entry.
  std::ofstream(root.path() / "orgs" / "beta") << "";
  std::vector<std::string> names;
  for (const auto& o : orgs(root.path())) names.push_back(o.str());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "default");
  // Only the place of the default org is fixed; the others are compared as a set because their
  // order is not part of the check.
  EXPECT_EQ(std::set<std::string>(names.begin() + 1, names.end()), (std::set<std::string>{"acme", "beta"}));
  // A root that does not exist still gives one org, the default.
  EXPECT_EQ(orgs(root.path() / "nothing").size(), 1u);

  kyv_core::clock::FakeClock clk(1'750'000'000);
  Jobs jobs = open(&clk);
  apps[{"default", "web"}] = {"shop", "prod"};
  apps[{"acme", "web"}] = {"shop", "prod"};
  Job a = jobs.create(def, spec_of({}));
  EXPECT_EQ(a.created_at, 1'750'000'000u);
  // A new job's anchor is its creation time, so slots before it was created are not due.
  EXPECT_EQ(a.anchor, 1'750'000'000);
  EXPECT_TRUE(fs::is_regular_file(root.path() / "jobs" / "nightly" / "job.json"));
  jobs.create(acme, spec_of({}));
  EXPECT_TRUE(fs::is_regular_file(root.path() / "orgs" / "acme" / "jobs" / "nightly" / "job.json"));
  EXPECT_EQ(jobs.runs(acme, "nightly").dir(), root.path() / "orgs" / "acme" / "jobs" / "nightly" / "runs");
  EXPECT_EQ(jobs.get(acme, "nightly"), jobs.list(acme).front());
  try {
    // The second create carries another schedule, so the check after it shows that the refused
    // call did not overwrite the stored job.
    jobs.create(def, spec_of({{"schedule", "@daily"}}));
    ADD_FAILURE() << "created twice";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_conflict());
    EXPECT_EQ(e.code(), "already_exists");
    ASSERT_NE(e.get<kyv_core::error::AlreadyExists>(), nullptr);
    EXPECT_EQ(e.get<kyv_core::error::AlreadyExists>()->text, "job nightly");
  }
  EXPECT_EQ(jobs.get(def, "nightly").spec.schedule, "0 3 * * *");
  EXPECT_EQ(message_of([&] { jobs.get(def, "other"); }), "job other in org default not found");
  // A name with a capital breaks the naming rule, so it gets the rule's message and not "not
  // found".
  EXPECT_EQ(message_of([&] { jobs.get(def, "Other"); }),
            "job name \"Other\": up to 30 characters of [a-z0-9-], starting with a letter");
  // An app the org lacks.
  EXPECT_EQ(message_of([&] { jobs.create(def, spec_of({{"name", "x"}, {"target", {{"app", "api"}}}})); }),
            "app api in org default not found");

  // A directory holding only a run store: created over, ids go on.
  RunStore old = jobs.runs(def, "cleanup");
  // Leaves three finished runs, ids 1 to 3, with no job file beside them. The job created next
  // takes over the store and its first run gets id 4.
  for (int i = 0; i < 3; ++i) {
    auto [r, log] = old.start("job", RunTrigger::Manual, "ann", std::nullopt, 20);
    r.status = RunStatus::Failed;
    old.save(r);
  }
  jobs.create(def, spec_of({{"name", "cleanup"}}));
  auto r = jobs.run_now(def, "cleanup", "ann");
  EXPECT_EQ(r.id, 4u);
  EXPECT_EQ(r.trigger, RunTrigger::Manual);
  EXPECT_EQ(r.by, "ann");
  EXPECT_EQ(r.scheduled_for, std::nullopt);
  wait_run(jobs, def, "cleanup", 4);

  // The list, sorted, with one broken file skipped with one line.
  fs::create_directories(root.path() / "jobs" / "broken");
  std::ofstream(root.path() / "jobs" / "broken" / "job.json") << "{";
  // A directory where the job file should be is passed over as well, so two jobs are listed out of
  // four directories.
  fs::create_directories(root.path() / "jobs" / "dirjob" / "job.json");
  auto listed = jobs.list(def);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].spec.name, "cleanup");
  EXPECT_EQ(listed[1].spec.name, "nightly");
  (void)jobs.list(def);
  std::lock_guard g(mu);
  // The broken file has been met by two list calls by now, and the count is still one: a skip is
  // not reported again on each pass.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.rfind("kyv serve: skipping " + (root.path() / "jobs/broken/job.json").string(),
                                           0) == 0;
                          }),
            1);
}

// The anchor is the time from which the next slot is counted. It moves to now when the schedule,
// the timezone or a switch from disabled to enabled changes what is due; other changes keep it, so
// a slot already owed is not lost.
TEST_F(JobsTest, UpdateMovesTheAnchorOnlyWhenTheScheduleChanges) {
  kyv_core::clock::FakeClock clk(1'750'000'000);
  Jobs jobs = open(&clk);
  apps[{"default", "web"}] = {"shop", "prod"};
  jobs.create(def, spec_of({{"timezone", "UTC"}, {"enabled", false}}));
  struct Case {
    const char* what;
    json patch;
    bool moves;
  };
  // The cases build on each other in this order. The job starts disabled with a timezone, which is
  // what lets "enabling" and "timezone removed" be real changes. Going from "0 0 * * *" to
  // "@daily" names the same times and still moves the anchor, because the text differs.
  const Case cases[] = {
      {"empty patch", json::object(), false},
      {"enabling", {{"enabled", true}}, true},
      {"keep only", {{"keep", 5}}, false},
      {"the same schedule written otherwise", {{"schedule", "0 0 * * *"}}, true},
      {"an alias of it", {{"schedule", "@daily"}}, true},
      {"timezone removed", {{"timezone", nullptr}}, true},
      {"disabling", {{"enabled", false}}, false},
  };
  for (const auto& c : cases) {
    const Job before = jobs.get(def, "nightly");
    // Without this step a moved anchor and a kept one could be the same second, and the check
    // could not tell them apart.
    clk.advance(10s);
    const Job after = jobs.update(def, "nightly", c.patch);
    // The update time moves on each accepted patch, the empty one included.
    EXPECT_EQ(after.updated_at, static_cast<std::uint64_t>(clk.unix_seconds())) << c.what;
    EXPECT_EQ(after.anchor, c.moves ? clk.unix_seconds() : before.anchor) << c.what;
    EXPECT_EQ(jobs.get(def, "nightly"), after) << c.what;
  }
  EXPECT_EQ(jobs.get(def, "nightly").spec.timezone, std::nullopt);
  // Taken before the refused patches; the comparison at the end shows that none of them changed
  // the stored job.
  const Job kept = jobs.get(def, "nightly");
  EXPECT_EQ(message_of([&] { jobs.update(def, "nightly", {{"name", "other"}}); }), "a job's name is fixed");
  EXPECT_EQ(message_of([&] { jobs.update(def, "nightly", {{"keep", 0}}); }), "keep: 1 to 1000 runs");
  const std::string bad = message_of([&] { jobs.update(def, "nightly", {{"org", "acme"}}); });
  EXPECT_EQ(bad.rfind("job nightly: unknown field `org`", 0), 0u) << bad;
  EXPECT_EQ(jobs.get(def, "nightly"), kept);
}

TEST_F(JobsTest, TargetsOfStacks) {
  Jobs jobs = open();
  auto stack_job = [&](const std::string& stack, const std::string& service) {
    return spec_of({{"target", {{"stack", stack}, {"service", service}}}});
  };
  // Not deployed: the controller's refusal.
  EXPECT_EQ(message_of([&] { jobs.check_target(def, stack_job("shop", "db")); }), "stack shop not found");
  // Zero replicas gives a stack that is deployed but has no instances. check_target accepts it, so
  // it asks whether the service is defined, not whether it runs.
  c->apply(std::make_shared<const kyv_core::stack::StackDef>(
      stack_of({{"db", {{"image", "base"}, {"deploy", {{"replicas", 0}}}}}}, "shop")));
  EXPECT_EQ(message_of([&] { jobs.check_target(def, stack_job("shop", "cache")); }),
            "service cache in stack shop not found");
  EXPECT_NO_THROW(jobs.check_target(def, stack_job("shop", "db")));
  // An app target needs its record, not its stack.
  apps[{"default", "web"}] = {"shop", "prod"};
  apps[{"acme", "web"}] = {"shop", "prod"};
  EXPECT_NO_THROW(jobs.check_target(def, spec_of({})));
  // The app's pair shop and prod becomes shop-prod, and an org other than the default puts its
  // name and a slash in front.
  EXPECT_EQ(resolve_target(jobs.inner()->apps, acme, Target{"web", {}, {}}).first, "acme/shop-prod");
  EXPECT_EQ(message_of([&] { resolve_target(jobs.inner()->apps, def, Target{{}, "shop", {}}); }),
            "target: an app, or a stack and a service");
}

// Follows the scheduler's path: entries turns stored jobs into schedule entries, fire starts a run
// for a due second and moves the stored anchor, and advance moves the anchor by itself.
TEST_F(JobsTest, EntriesFireAndAdvance) {
  kyv_core::clock::FakeClock clk(1'750'000'000);
  Jobs jobs = open(&clk);
  put(jobs, def, spec_of({{"name", "a"}, {"schedule", "* * * * *"}, {"missed_grace", "40d"}}), 100);
  put(jobs, def, spec_of({{"name", "b"}, {"enabled", false}}), 100);
  // put skips the checks of create, which is how a grace and a timezone that cannot be parsed get
  // stored. Jobs c and d then drop out of the entries, as the disabled b does.
  put(jobs, def, spec_of({{"name", "c"}, {"missed_grace", "soon"}}), 100);
  put(jobs, def, spec_of({{"name", "d"}, {"timezone", "Mars/Base"}}), 100);
  put(jobs, acme, spec_of({{"name", "e"}, {"timezone", "+02:00"}}), 100);
  fs::create_directories(root.path() / "orgs" / "acme");
  auto entries = jobs.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  // 40 days would be 3,456,000 s; the entry holds 2,678,400 s, which is 31 days, so a longer grace
  // is cut to that.
  EXPECT_EQ(entries[0].grace, 2678400);
  EXPECT_EQ(entries[0].anchor, 100);
  EXPECT_EQ(entries[1].org, acme);
  // The spec sets no grace, so this is the default of one hour.
  EXPECT_EQ(entries[1].grace, 3600);
  EXPECT_EQ(entries[1].schedule.offset, 7200);

  // next_run counts from the anchor, a missed slot included.
  EXPECT_EQ(jobs.next_run(jobs.get(def, "a")), 120);
  EXPECT_EQ(jobs.next_run(jobs.get(def, "b")), std::nullopt);
  EXPECT_EQ(jobs.next_run(jobs.get(def, "d")), std::nullopt);

  // Two fires of one due second start one run; an older due starts none.
  jobs.fire(entries[0], 1'749'999'960, true);
  jobs.fire(entries[0], 1'749'999'960, true);
  jobs.fire(entries[0], 1'749'999'900, false);
  EXPECT_EQ(jobs.get(def, "a").anchor, 1'749'999'960);
  runs::Run r = wait_run(jobs, def, "a", 1);
  EXPECT_EQ(jobs.runs(def, "a").ids(), std::vector<std::uint64_t>{1});
  // The true passed to fire marks the slot as missed, and that becomes the run's trigger.
  EXPECT_EQ(r.trigger, RunTrigger::Missed);
  EXPECT_EQ(r.by, "schedule");
  EXPECT_EQ(r.scheduled_for, 1'749'999'960);
  // The app target does not resolve: failed, with the lookup's message.
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(r.error, "app web in org default not found");
  EXPECT_EQ(log_of(jobs, def, "a", 1), "kyv: app web in org default not found\n");
  // The log is "kyv: " (5 bytes), the message (32) and a newline, 38 in all: the service's own
  // lines count as output.
  EXPECT_EQ(r.output_bytes, 38u);
  // Its event has the org's empty stack.
  auto e = job_event("job a: run 1 failed: ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stack, "");
  EXPECT_EQ(e->kind, "job.failed");
  EXPECT_EQ(e->level, "error");
  // The two colons in a row are the empty stack name between its separators.
  EXPECT_TRUE(has_line("kyv serve: : job a: run 1 failed: app web in org default not found"));

  jobs.advance(entries[0], 1'750'000'000);
  EXPECT_EQ(jobs.get(def, "a").anchor, 1'750'000'000);
  jobs.fire(Entry{def, "gone", entries[0].schedule, 0, 0}, 5, false);  // a job that is not there: nothing
  // Firing a deleted job must not create its directory again.
  EXPECT_FALSE(fs::exists(jobs.dir(def) / "gone"));
}

// A job file that cannot be read costs only that job: the other is still scheduled on each pass,
// and the bad file is reported once over three passes.
TEST_F(JobsTest, AnUnreadableJobFileDoesNotStopTheOthers) {
  Jobs jobs = open();
  put(jobs, def, spec_of({{"name", "a"}}));
  put(jobs, def, spec_of({{"name", "b"}}));
  const fs::path a = jobs.job_path(def, "a");
  if (::geteuid() != 0) {
    fs::permissions(a, fs::perms::none);
  } else {
    // Permissions do not stop root: a regular file whose read fails.
    fs::remove(a);
    fs::create_symlink("/proc/self/mem", a);
  }
  for (int pass = 0; pass < 3; ++pass) {
    auto entries = jobs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "b");
  }
  std::lock_guard g(mu);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.rfind("kyv serve: skipping " + a.string() + ": ", 0) == 0; }),
            1);
}

// Uses the gate to stop a run after it is registered and before it has a record, then checks what
// a second start, a scheduled slot and a deletion do in that gap.
TEST_F(JobsTest, ConcurrencyDeleteAndSkippedRecords) {
  kyv_core::clock::FakeClock clk(1'750'000'000);
  Jobs jobs = open(&clk);
  put(jobs, def, spec_of({{"name", "s"}}));
  put(jobs, def, spec_of({{"name", "w"}, {"concurrency", "allow"}}));

  // A "skip" run held between its entry and its record.
  gate.armed = true;
  std::thread first([&] { jobs.run_now(def, "s", "ann"); });
  gate.wait_held();
  // The held run has no record yet, so this refusal and the one for remove come from the registry
  // of running jobs, not from the files.
  EXPECT_EQ(message_of([&] { jobs.run_now(def, "s", "bob"); }), "job s is still running (concurrency: skip)");
  EXPECT_EQ(message_of([&] { jobs.remove(def, "s"); }), "job s is running; delete it once that run finishes");
  // A scheduled slot meanwhile leaves a skipped record and no event.
  auto entry = jobs.entries().front();
  jobs.fire(entry, 1'749'999'960, false);
  // The skipped slot gets id 1, because ids are given out when the record is written and the held
  // run has not reached that. After the release that run becomes number 2.
  runs::Run skipped = jobs.runs(def, "s").get(1);
  EXPECT_EQ(skipped.status, RunStatus::Skipped);
  EXPECT_EQ(skipped.error, "the previous run was still going (concurrency: skip)");
  EXPECT_EQ(skipped.duration_ms, 0u);
  // Run times are in milliseconds: the clock's 1'750'000'000 s times 1000.
  EXPECT_EQ(skipped.finished_at, 1'750'000'000'000u);
  EXPECT_EQ(skipped.output_bytes, 0u);
  EXPECT_EQ(log_of(jobs, def, "s", 1), "");
  EXPECT_EQ(jobs.get(def, "s").anchor, 1'749'999'960);  // the anchor moved on
  gate.release();
  first.join();
  wait_run(jobs, def, "s", 2);
  EXPECT_FALSE(job_event("job s: run 1 "));
  jobs.remove(def, "s");
  EXPECT_FALSE(fs::exists(jobs.dir(def) / "s"));

  // "allow" starts a second run beside the first.
  gate.armed = true;
  gate.open = false;
  gate.held = false;
  std::thread w1([&] { jobs.run_now(def, "w", "ann"); });
  gate.wait_held();
  EXPECT_EQ(message_of([&] { jobs.remove(def, "w"); }), "job w is running; delete it once that run finishes");
  // The first run disarmed the gate, so this one passes while that one is held. Both must be there
  // for the check of "allow" to mean anything.
  runs::Run second = jobs.run_now(def, "w", "bob");
  gate.release();
  w1.join();
  wait_run(jobs, def, "w", 1);
  wait_run(jobs, def, "w", 2);
  // run_now returns the record as it was at the start, so the status here stays Running even
  // though the run has finished.
  EXPECT_EQ(second.status, RunStatus::Running);
  EXPECT_EQ(jobs.runs(def, "w").ids().size(), 2u);
}

// Races a start against a deletion for 30 rounds, alternating the two concurrency modes. If a
// start could write its record after the deletion, it would bring the job's directory back with
// only a run store in it.
TEST_F(JobsTest, ADeletionAndAStartNeverLeaveARunStoreBehind) {
  Jobs jobs = open();
  for (int round = 0; round < 30; ++round) {
    put(jobs, def, spec_of({{"name", "r"}, {"concurrency", round % 2 ? "allow" : "skip"}}));
    // Both threads spin on this flag, so they begin as close together as possible and not in the
    // order they were created.
    std::atomic<bool> go{false};
    bool removed = false;
    std::thread starter([&] {
      while (!go) std::this_thread::yield();
      // The catch is needed: an exception that leaves a thread's function ends the whole program.
      try {
        jobs.run_now(def, "r", "ann");
      } catch (const Error&) {
        // the job was gone first
      }
    });
    std::thread remover([&] {
      while (!go) std::this_thread::yield();
      // A running job refuses deletion, so the remover tries up to 200 times with 1 ms between.
      // The plain bool is enough because the main thread reads it only after the join.
      for (int i = 0; i < 200 && !removed; ++i) {
        try {
          jobs.remove(def, "r");
          removed = true;
        } catch (const Error&) {
          std::this_thread::sleep_for(1ms);  // running: try again once it ends
        }
      }
    });
    go = true;
    starter.join();
    remover.join();
    ASSERT_TRUE(removed) << round;
    // Whichever won, nothing of the job is left, a run store least of all.
    EXPECT_FALSE(fs::exists(jobs.dir(def) / "r")) << round;
  }
}

// Exec mode runs the command inside an existing replica. The cases cover choosing the replica, the
// log, exit codes, the time limit and a service with nothing running.
TEST_F(JobsTest, ExecModeInARunningReplica) {
  Jobs jobs = open();
  // The first replica is stopped, so the log lines below must name tools-app-2.
  place("tools-app-1", 1, "r1", "Stopped", "tools", "app");
  place("tools-app-2", 2, "r1", "Running", "tools", "app");
  // Stores a job against the tools stack, starts it and returns the run's id; more adds further
  // spec fields.
  auto job = [&](const std::string& name, const json& command, const json& more = json::object()) {
    json patch = {{"name", name}, {"target", {{"stack", "tools"}, {"service", "app"}}}, {"command", command}};
    for (auto it = more.begin(); it != more.end(); ++it) patch[it.key()] = it.value();
    put(jobs, def, spec_of(patch));
    return jobs.run_now(def, name, "ann").id;
  };
  // Exit 0, with both streams in arrival order.
  const std::string script = "echo one; sleep 0.3; echo two >&2; sleep 0.3; echo three";
  auto id = job("ok", {"sh", "-c", script}, {{"env", {{"GREETING", "hi"}}}});
  runs::Run ok = wait_run(jobs, def, "ok", id);
  EXPECT_EQ(ok.status, RunStatus::Succeeded) << ok.error.value_or("");
  EXPECT_EQ(ok.exit_code, 0);
  const std::string head = "kyv: exec in tools-app-2: sh -c " + script + "\n";
  EXPECT_EQ(log_of(jobs, def, "ok", id), head + "one\ntwo\nthree\n");
  // The 14 bytes are "one", "two" and "three" with their newlines: 4 + 4 + 6.
  EXPECT_EQ(ok.output_bytes, head.size() + 14);
  auto e = job_event("job ok: run 1 succeeded");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "job.succeeded");
  EXPECT_EQ(e->level, "info");
  EXPECT_EQ(e->stack, "tools");
  EXPECT_EQ(e->service, "app");
  EXPECT_EQ(e->instance, std::nullopt);
  EXPECT_TRUE(has_line("kyv serve: tools: job ok: run 1 succeeded"));

  // The variables reach the command.
  id = job("env", {"sh", "-c", "echo $GREETING"}, {{"env", {{"GREETING", "hi"}}}});
  wait_run(jobs, def, "env", id);
  // The first line shows the command as stored, with $GREETING not expanded; the shell in the
  // guest expands it, which gives hi.
  EXPECT_EQ(log_of(jobs, def, "env", id), "kyv: exec in tools-app-2: sh -c echo $GREETING\nhi\n");

  // Exit 3.
  id = job("three", {"sh", "-c", "exit 3"});
  runs::Run three = wait_run(jobs, def, "three", id);
  EXPECT_EQ(three.status, RunStatus::Failed);
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.error, "exit code 3");
  EXPECT_TRUE(job_event("job three: run 1 failed with exit code 3"));
  EXPECT_EQ(log_of(jobs, def, "three", id), "kyv: exec in tools-app-2: sh -c exit 3\n");

  // A 2 s limit.
  id = job("slow", {"sleep", "30"}, {{"timeout", "2s"}});
  runs::Run slow = wait_run(jobs, def, "slow", id);
  EXPECT_EQ(slow.status, RunStatus::Failed);
  // A run stopped by its limit has no exit code; only the error says what happened.
  EXPECT_EQ(slow.exit_code, std::nullopt);
  EXPECT_EQ(slow.error, "timed out after 2s and was killed");
  const std::string slow_log = log_of(jobs, def, "slow", id);
  EXPECT_TRUE(slow_log.ends_with("kyv: timed out after 2s and was killed\n")) << slow_log;
  // The command would sleep for 30 s, so ending under 20 s shows that the limit cut it short.
  EXPECT_LT(*slow.duration_ms, 20'000u);

  // Every replica stopped: nothing runs.
  json patch = {{"name", "idle"}, {"target", {{"stack", "idle"}, {"service", "app"}}}};
  put(jobs, acme, spec_of(patch));
  sim.create_project("kyv-acme");
  // The only replica is stopped. The org's instances live in the project kyv-acme; the run's error
  // names the plain stack idle, while the event carries acme/idle.
  sim.add_instance("idle-app-1", "kyv-acme", "Stopped", "container",
                   {{"image", "base"}, {"config", {{"user.kyv.stack", "idle"}, {"user.kyv.service", "app"}}}});
  id = jobs.run_now(acme, "idle", "ann").id;
  runs::Run idle = wait_run(jobs, acme, "idle", id);
  EXPECT_EQ(idle.error, "service app of stack idle has no running replica");
  EXPECT_EQ(log_of(jobs, acme, "idle", id), "kyv: service app of stack idle has no running replica\n");
  auto ie = job_event("job idle: run 1 failed: ");
  ASSERT_TRUE(ie);
  EXPECT_EQ(ie->stack, "acme/idle");
}

// The run finds its app, then the app is gone when the event is made. The error still names the
// stack from the first lookup, but the event falls back to the org's empty stack: "" for the
// default org and "acme/" for the other.
TEST_F(JobsTest, AnAppDeletedDuringItsRun) {
  Jobs jobs = open();
  for (const auto& org : {def, acme}) {
    apps[{org.str(), "web"}] = {"shop", "prod"};
    // put does no app lookup, so the one lookup that succeeds is left for the run.
    put(jobs, org, spec_of({{"name", "gone"}}));
  }
  forget_app_after_lookup = true;  // the run's first lookup is the last that finds it
  jobs.run_now(def, "gone", "ann");
  jobs.run_now(acme, "gone", "ann");
  runs::Run a = wait_run(jobs, def, "gone", 1);
  runs::Run b = wait_run(jobs, acme, "gone", 1);
  EXPECT_EQ(a.error, "service web of stack shop-prod has no running replica");
  std::vector<Event> found;
  for (const auto& e : all_events()) {
    if (e.message.rfind("job gone: run 1 failed: ", 0) == 0) found.push_back(e);
  }
  ASSERT_EQ(found.size(), 2u);
  std::set<std::string> stacks{found[0].stack, found[1].stack};
  EXPECT_EQ(stacks, (std::set<std::string>{"", "acme/"}));
  EXPECT_EQ(found[0].service, "");
}

// Checks how a service's definition is turned into that of a one-off instance: image, user, memory
// limit and environment are kept, while ports, labels and name are replaced.
TEST_F(JobsTest, OneOffSpecs) {
  auto d = stack_of({{"app",
                      {{"image", "docker:nginx"},
                       {"environment", {{"A", "1"}}},
                       {"ports", {"8080:80"}},
                       {"user", "www-data"},
                       {"mem_limit", "256m"}}},
                     {"sys", {{"image", "images:debian/12"}}}},
                    "tools");
  auto oci = one_off_spec(d, "app", "nightly", 600);
  // A docker image is given a sleep as its main process and an empty entrypoint, so the container
  // stays up while the job's command runs in it. The sleep of 900 s is longer than the job's 600 s
  // limit. A system image boots its own init, so sys below has neither set.
  EXPECT_EQ(oci.command, (std::vector<std::string>{"sleep", "900"}));
  EXPECT_EQ(oci.entrypoint, std::vector<std::string>{});
  EXPECT_EQ(oci.image, "docker:nginx");
  // The service publishes 8080; a one-off that kept the port would compete with the service's
  // replicas for it.
  EXPECT_TRUE(oci.ports.empty());
  EXPECT_EQ(oci.user, "www-data");
  EXPECT_EQ(oci.mem_limit, "256m");
  EXPECT_EQ(oci.environment.vars.at("A"), "1");
  EXPECT_EQ(oci.labels, (std::map<std::string, std::string>{{"kyv.job", "nightly"}}));
  EXPECT_TRUE(oci.allow_kyv_labels);
  ASSERT_TRUE(oci.container_name);
  // The name ends in six characters that differ between calls, so two runs of one job can exist
  // side by side.
  EXPECT_EQ(oci.container_name->size(), std::string("job-nightly-").size() + 6);
  EXPECT_EQ(oci.container_name->rfind("job-nightly-", 0), 0u);
  auto sys = one_off_spec(d, "sys", "nightly", 600);
  EXPECT_EQ(sys.command, std::nullopt);
  EXPECT_EQ(sys.entrypoint, std::nullopt);
  EXPECT_NE(*sys.container_name, *oci.container_name);
  EXPECT_EQ(message_of([&] { one_off_spec(d, "nope", "nightly", 600); }), "service nope in stack tools not found");
}

// Run mode creates an instance from the service's definition, runs the command in it and removes
// it. The simulator's request log shows whether each instance was created and deleted as often as
// it should be.
TEST_F(JobsTest, RunModeMakesAndRemovesAOneOffInstance) {
  Jobs jobs = open();
  sim.clear_log();
  // With zero replicas the stack makes no instances itself, so whatever appears comes from the
  // jobs.
  c->apply(std::make_shared<const kyv_core::stack::StackDef>(
      stack_of({{"oci", {{"image", "docker:nginx"}, {"environment", {{"WHO", "oci"}}}, {"deploy", {{"replicas", 0}}}}},
                {"sys", {{"image", "images:debian/12"}, {"deploy", {{"replicas", 0}}}}}},
               "tools")));
  auto job = [&](const std::string& name, const std::string& service, const json& command,
                 const json& more = json::object()) {
    json patch = {{"name", name},
                  {"mode", "run"},
                  {"target", {{"stack", "tools"}, {"service", service}}},
                  {"command", command}};
    for (auto it = more.begin(); it != more.end(); ++it) patch[it.key()] = it.value();
    put(jobs, def, spec_of(patch));
    return jobs.run_now(def, name, "ann").id;
  };
  struct Case {
    std::string name, service;
    json command;
    json more;
    RunStatus status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"oci-ok", "oci", {"sh", "-c", "echo $WHO"}, json::object(), RunStatus::Succeeded, ""},
      {"sys-ok", "sys", {"sh", "-c", "echo sys"}, json::object(), RunStatus::Succeeded, ""},
      {"oci-fail", "oci", {"sh", "-c", "exit 4"}, json::object(), RunStatus::Failed, "exit code 4"},
      {"oci-slow", "oci", {"sleep", "60"}, {{"timeout", "2s"}}, RunStatus::Failed, "timed out after 2s and was killed"},
  };
  // Inside this loop c is the case and hides the fixture's controller; after the loop c is the
  // controller again.
  for (const auto& c : cases) {
    auto id = job(c.name, c.service, c.command, c.more);
    runs::Run r = wait_run(jobs, def, c.name, id);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error.value_or("") << "\n"
                                  << log_of(jobs, def, c.name, id);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.name;
    }
    const std::string log = log_of(jobs, def, c.name, id);
    EXPECT_NE(log.find("kyv: one-off instance job-" + c.name + "-"), std::string::npos) << log;
    EXPECT_NE(log.find("kyv: run: "), std::string::npos) << log;
    EXPECT_EQ(log.find("kyv: removing"), std::string::npos) << log;
    // Exactly one removal, and the instance is gone.
    EXPECT_EQ(deletes("job-" + c.name + "-"), 1u) << c.name;
  }
  // The newlines on both sides match the command's own output line, which shows that the service's
  // environment reaches the one-off.
  EXPECT_NE(log_of(jobs, def, "oci-ok", 1).find("\noci\n"), std::string::npos);
  EXPECT_TRUE(job_instances().empty());

  // A creation that fails: removed all the same, with no line for the
  // instance that never was.
  c->apply(std::make_shared<const kyv_core::stack::StackDef>(
      stack_of({{"bad", {{"image", "docker:nosuchimage"}, {"deploy", {{"replicas", 0}}}}}}, "broken")));
  json patch = {{"name", "bad"}, {"mode", "run"}, {"target", {{"stack", "broken"}, {"service", "bad"}}}};
  put(jobs, def, spec_of(patch));
  runs::Run bad = wait_run(jobs, def, "bad", jobs.run_now(def, "bad", "ann").id);
  EXPECT_EQ(bad.status, RunStatus::Failed);
  const std::string bad_log = log_of(jobs, def, "bad", 1);
  EXPECT_EQ(bad_log.find("kyv: removing"), std::string::npos) << bad_log;
  // The removal found nothing to delete: a look after the failed
  // creation, no DELETE, nothing left.
  std::vector<std::string> asked;
  for (const auto& r : sim.log()) {
    // The creation carries the instance name in its body and not in its path, so the whole request
    // is searched as well.
    if (r.value("path", "").find("job-bad-") != std::string::npos || r.dump().find("job-bad-") != std::string::npos) {
      asked.push_back(r.value("method", ""));
    }
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), "GET") << bad_log;
  EXPECT_NE(std::find(asked.begin(), asked.end(), "POST"), asked.end());
  EXPECT_EQ(deletes("job-bad-"), 0u);
  EXPECT_TRUE(job_instances().empty());

  // A failure before the creation makes nothing and removes nothing.
  const std::size_t made = job_creations();
  patch = {{"name", "missing"}, {"mode", "run"}, {"target", {{"stack", "tools"}, {"service", "nope"}}}};
  put(jobs, def, spec_of(patch));
  runs::Run missing = wait_run(jobs, def, "missing", jobs.run_now(def, "missing", "ann").id);
  EXPECT_EQ(missing.error, "service nope in stack tools not found");
  EXPECT_EQ(job_creations(), made);
  EXPECT_EQ(deletes("job-missing-"), 0u);
}

// With "allow" the two runs overlap, each in its own instance. The 4 s sleep keeps both up long
// enough for the poll to see two at once, and both must be gone at the end.
TEST_F(JobsTest, AllowRunsTwoOneOffInstancesAtOnce) {
  Jobs jobs = open();
  c->apply(std::make_shared<const kyv_core::stack::StackDef>(
      stack_of({{"app", {{"image", "docker:nginx"}, {"deploy", {{"replicas", 0}}}}}}, "tools")));
  json patch = {{"name", "pair"},
                {"mode", "run"},
                {"concurrency", "allow"},
                {"target", {{"stack", "tools"}, {"service", "app"}}},
                {"command", {"sleep", "4"}}};
  put(jobs, def, spec_of(patch));
  auto a = jobs.run_now(def, "pair", "ann");
  auto b = jobs.run_now(def, "pair", "bob");
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(kyv_test::eventually([&] { return job_instances().size() == 2; }, 60s));
  EXPECT_EQ(wait_run(jobs, def, "pair", a.id).status, RunStatus::Succeeded);
  EXPECT_EQ(wait_run(jobs, def, "pair", b.id).status, RunStatus::Succeeded);
  EXPECT_TRUE(job_instances().empty());
}

TEST_F(JobsTest, OpenRecoversRunsAndRemovesLeftInstances) {
  {
    Jobs jobs = open();
    put(jobs, acme, spec_of({{"name", "old"}}));
    // Starts a record that no thread will ever finish and then closes the service, which leaves
    // the disk as a daemon stopped in mid-run would.
    auto [r, log] = jobs.runs(acme, "old").start("job", RunTrigger::Manual, "ann", std::nullopt, 20);
  }
  fs::create_directories(root.path() / "orgs" / "acme");
  sim.create_project("kyv-acme");
  // The user.kyv.job key in the config marks this as a job's instance; keep-me lacks it and must
  // survive the clean-up.
  sim.add_instance("job-old-abc123", "kyv-acme", "Running", "container",
                   {{"image", "base"}, {"config", {{"user.kyv.job", "old"}}}});
  sim.add_instance("keep-me", "kyv-acme", "Running", "container", {{"image", "base"}});
  Jobs jobs = open();
  // Read without polling: old runs are settled by the time open returns. The removal of instances
  // is polled for, since it may still be going on then.
  runs::Run r = jobs.runs(acme, "old").get(1);
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(r.error, "interrupted: the daemon stopped during it");
  EXPECT_TRUE(kyv_test::eventually(
      [&] { return has_line("kyv serve: removed job instance job-old-abc123 left by a stopped daemon"); }, 30s));
  EXPECT_EQ(sim.request("GET", "/1.0/instances/job-old-abc123?project=kyv-acme").status, 404);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/keep-me?project=kyv-acme").status, 200);
}

// Checks that a one-off instance gets the service's secrets in both forms. The command prints
// them, so the run's log is where they can be seen.
TEST_F(JobsTest, RunModeDeliversSecretsAsVariablesAndFiles) {
  Jobs jobs = open();
  vault->set("default", "t", "s3cret", 1);
  vault->set("default", "c", "PEM-TEXT", 1);
  // The stack binds tok and cert to version 1 of the vault entries t and c. TOKEN holds its value
  // directly; CERT is delivered as a file, and the command finds the path in CERT_FILE.
  c->apply(std::make_shared<const kyv_core::stack::StackDef>(
      bound({{"app",
              {{"image", "docker:nginx"},
               {"environment", {{"TOKEN", {{"secret", "tok"}}}, {"CERT", {{"secret", "cert"}, {"as", "file"}}}}},
               {"deploy", {{"replicas", 0}}}}}},
            {{"tok", {{"driver", "vault"}, {"name", "t"}}}, {"cert", {{"driver", "vault"}, {"name", "c"}}}},
            {{"tok", {"t", 1}}, {"cert", {"c", 1}}}, "tools")));
  json patch = {{"name", "sec"},
                {"mode", "run"},
                {"target", {{"stack", "tools"}, {"service", "app"}}},
                {"command", {"sh", "-c", "echo \"token=$TOKEN\"; cat \"$CERT_FILE\""}}};
  put(jobs, def, spec_of(patch));
  runs::Run r = wait_run(jobs, def, "sec", jobs.run_now(def, "sec", "ann").id);
  const std::string log = log_of(jobs, def, "sec", 1);
  EXPECT_EQ(r.status, RunStatus::Succeeded) << r.error.value_or("") << "\n" << log;
  EXPECT_NE(log.find("token=s3cret\n"), std::string::npos) << log;
  EXPECT_NE(log.find("PEM-TEXT"), std::string::npos) << log;
  EXPECT_TRUE(job_instances().empty());
}

}  // namespace
}  // namespace kyv_apps::jobs
