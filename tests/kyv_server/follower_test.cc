/*
 * These tests follow Incus lifecycle events on their way into the history. from_incus turns an
 * event into a record, Repeats folds runs of similar execs and file pushes into one row and a
 * summary, and watch_incus reads the live stream and hands records to a Recorder that writes to
 * the log. The first tests call the two pure parts with made-up times. The Follower tests run
 * everything against a simulator, and there the order matters: start, wait until the follower
 * listens, publish, and stop before looking for summaries.
 */
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit_support.h"
#include "kyv_core/clock.h"
#include "kyv_server/history/follower.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using namespace kyv_audit_test;
using kyv_server::history::from_incus;
using kyv_server::history::NewRecord;
using kyv_server::history::Recorder;
using kyv_server::history::Repeats;
using nlohmann::json;

// The defaults describe an event by alice over the unix socket in an org's project; tests change
// single fields of the result to reach the other cases.
json lifecycle(const std::string& action, const std::string& source, const std::string& project = "kyv-acme") {
  return json{{"type", "lifecycle"},
              {"project", project},
              {"timestamp", "2024-01-02T03:04:05Z"},
              {"metadata",
               {{"action", action},
                {"source", source},
                {"requestor", {{"username", "alice"}, {"protocol", "unix"}}},
                {"context", json::object()}}}};
}

TEST(HistoryFromIncus, Table) {
  const auto r = from_incus(lifecycle("instance-started", "/1.0/instances/web?project=kyv-acme"), 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "incus");
  EXPECT_EQ(r->kind, "instance-started");
  EXPECT_EQ(r->org, "acme");
  EXPECT_EQ(r->project, "kyv-acme");
  EXPECT_EQ(r->object_type, "instance");
  EXPECT_EQ(r->object, "web");
  EXPECT_EQ(r->actor, "alice");
  // 2024-01-02T03:04:05Z in milliseconds. The 5 passed as the second argument is not used, because
  // the event's own timestamp parses.
  EXPECT_EQ(r->time, 1'704'164'645'000);
  // An event without a location still gets the key, with null, so the shape of details stays the
  // same.
  EXPECT_EQ(r->details, (json{{"source", "/1.0/instances/web?project=kyv-acme"},
                              {"requestor", {{"username", "alice"}, {"protocol", "unix"}}},
                              {"context", json::object()},
                              {"location", nullptr}}));

  // The image event has no org although its project is kyv-acme. The other three have none because
  // of the project name: no kyv- prefix, the name kyv-system, and an upper-case letter after the
  // prefix.
  EXPECT_FALSE(from_incus(lifecycle("image-created", "/1.0/images/abc"), 5)->org);
  EXPECT_FALSE(from_incus(lifecycle("instance-started", "/1.0/instances/web", "default"), 5)->org);
  EXPECT_FALSE(from_incus(lifecycle("instance-started", "/1.0/instances/web", "kyv-system"), 5)->org);
  EXPECT_FALSE(from_incus(lifecycle("instance-started", "/1.0/instances/web", "kyv-Bad"), 5)->org);

  // With an empty project at the top level, the one inside metadata is used.
  auto e = lifecycle("instance-snapshot-created", "/1.0/instances/web/snapshots/s0", "");
  e["metadata"]["project"] = "kyv-acme";
  e["metadata"]["requestor"] = {{"username", "bob"}, {"protocol", "tls"}};
  e["timestamp"] = "2024-01-02T03:04:05.5+01:00";
  e["location"] = "node1";
  const auto s = from_incus(e, 5);
  EXPECT_EQ(s->project, "kyv-acme");
  // The protocol is added to the name unless it is unix; compare plain "alice" above.
  EXPECT_EQ(s->actor, "bob (tls)");
  // A snapshot event names both the snapshot and its instance, the more specific one first.
  EXPECT_EQ(s->objects, (std::vector<std::string>{"web/s0", "web"}));
  // 03:04:05.5 at +01:00 is 02:04:05.5 UTC, an hour before the time above, with the half second
  // kept as 500 ms.
  EXPECT_EQ(s->time, 1'704'161'045'500);
  EXPECT_EQ(s->details["location"], "node1");

  // An empty user name gives no actor rather than an empty one, and a timestamp that does not
  // parse falls back to the time passed in, here 77.
  e["metadata"]["requestor"] = {{"username", ""}};
  e["timestamp"] = "yesterday";
  EXPECT_FALSE(from_incus(e, 77)->actor);
  EXPECT_EQ(from_incus(e, 77)->time, 77);

  // Three inputs give no record and do not throw: another event type, a lifecycle event without an
  // action, and JSON that is not an object.
  EXPECT_FALSE(from_incus(json{{"type", "operation"}, {"metadata", {{"action", "x"}}}}, 1));
  EXPECT_FALSE(from_incus(json{{"type", "lifecycle"}, {"metadata", {{"source", "x"}}}}, 1));
  EXPECT_FALSE(from_incus(json::array(), 1));
}

// Builds an exec of a program, or a file push when a path is given. The time is overwritten after
// the conversion so that folding can be tested with small numbers.
NewRecord exec_record(const std::string& program, std::int64_t t, const std::string& path = "") {
  auto e = lifecycle(path.empty() ? "instance-exec" : "instance-file-pushed", "/1.0/instances/web?project=kyv-acme");
  if (path.empty()) {
    e["metadata"]["context"] = {{"command", {program, "-l"}}};
  } else {
    e["metadata"]["context"] = {{"path", path}};
  }
  auto r = from_incus(e, 0);
  r->time = t;
  return *r;
}

TEST(HistoryRepeats, FoldsAndSummaries) {
  Repeats folds;
  const std::int64_t a = 1'000'000;
  // The first of a kind is stored at once. "/bin/ls" and "ls" fold together, so the directory of
  // the program does not count.
  ASSERT_TRUE(folds.admit(exec_record("/bin/ls", a)));
  EXPECT_FALSE(folds.admit(exec_record("ls", a + 10)));
  EXPECT_FALSE(folds.admit(exec_record("ls", a + 20)));
  EXPECT_TRUE(folds.admit(exec_record("cat", a + 30)));  // another program
  auto other = exec_record("ls", a + 40);
  other.kind = "instance-started";
  EXPECT_TRUE(folds.admit(other));  // never folded
  EXPECT_TRUE(folds.flush(a + 100, false).empty());
  // The window runs from the first exec at a, not from the last repeat at a + 20: at a + kWindow
  // the last repeat is still 20 ms short of a full window, and the summary comes out all the same.
  auto out = folds.flush(a + Repeats::kWindow, false);
  ASSERT_EQ(out.size(), 1u);
  // The summary is dated at the last repeat. The count of 2 leaves out the first exec, which has
  // its own row, though "from" is that first exec's time.
  EXPECT_EQ(out[0].time, a + 20);
  EXPECT_EQ(out[0].message, fmt::format("2 more instance-exec like this between {} and {} (folded)", a, a + 20));
  EXPECT_EQ(out[0].details["repeats"], (json{{"count", 2}, {"from", a}, {"to", a + 20}}));
  EXPECT_TRUE(folds.flush(a + 2 * Repeats::kWindow, true).empty());  // cat was never repeated
}

TEST(HistoryRepeats, TheMapStaysAtItsCap) {
  Repeats folds;
  folds.admit(exec_record("", 1, "/p/0"));
  folds.admit(exec_record("", 2, "/p/0"));  // the oldest entry has a count
  NewRecord r = exec_record("", 0, "/p/x");
  // With /p/0 this makes 10,001 different paths, more than the map may hold, so the oldest entry
  // is pushed out. Writing the new path straight into details is enough, since folding compares
  // what is stored there.
  for (int i = 1; i <= 10'000; ++i) {
    r.time = 10 + i;
    r.details["context"]["path"] = fmt::format("/p/{}", i);
    folds.admit(r);
  }
  EXPECT_EQ(folds.size(), Repeats::kMaxKeys);
  // At time 100 no window has run out yet, so this summary is here only because its entry was
  // pushed out: an entry with a count is reported and not lost. Entries that were never repeated
  // leave nothing.
  const auto out = folds.flush(100, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].details["repeats"]["count"], 1);
  EXPECT_EQ(out[0].details["context"]["path"], "/p/0");
}

// The simulator, a log, a recorder and the follower on its own thread.
class Follower : public ::testing::Test {
 protected:
  // The follower is not started here, so that a test can first add faults or capture stderr.
  void SetUp() override {
    log_ = AuditLog::open(dir_.path() / "audit.db", AuditLog::Options::command_line());
    recorder_ = Recorder::start(log_);
    client_.socket = sim_.socket();
  }
  void TearDown() override { stop(); }

  void start() {
    thread_ = std::thread([this] { kyv_server::history::watch_incus(client_, recorder_, stop_, clock_); });
  }
  void stop() {
    // The flag has to be set before the join, or the follower would not return. The recorder is
    // shut down after it, when the follower can no longer hand it records. A test may call this
    // itself and TearDown calls it again, so each step has to bear being repeated.
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
    recorder_->shutdown();
  }
  // Publishes probes until one reaches the history: the follower listens.
  void wait_listening() {
    // An event published before the follower has subscribed may never arrive, so a new probe is
    // sent each round until one is stored.
    for (int i = 0;; ++i) {
      const std::string kind = fmt::format("probe-{}", i);
      sim_.publish_event(lifecycle(kind, "/1.0/instances/probe", "default"));
      if (wait_kind(kind, std::chrono::milliseconds(500))) return;
    }
  }
  // Waits on the change counter for a history row of that kind.
  std::optional<kyv_server::history::Record> wait_kind(const std::string& kind, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    // The counter is read before the rows. A row written between the scan and the wait has then
    // already moved it, so wait_change returns at once and the row is not missed.
    auto gen = log_->generation();
    for (;;) {
      for (auto& r : log_->history_after(0, std::nullopt, 100000)) {
        if (r.kind == kind) return r;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      gen = log_->wait_change(gen, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    }
  }
  // Oldest first: the tests rely on the first element being the earliest row and the last one the
  // latest.
  std::vector<kyv_server::history::Record> rows(const std::string& kind_glob) {
    kyv_server::history::HistoryQuery q;
    q.kind = kind_glob;
    q.ascending = true;
    return log_->history_list(q, std::nullopt, std::nullopt, std::nullopt, 5000);
  }
  std::string wait_op(const kyv_test::HttpResponse& r) {
    // A function that returns a value cannot use ASSERT, so a failed request is reported and the
    // helper goes on.
    EXPECT_LT(r.status, 300) << r.body;
    const json op = sim_.wait(r.json()["operation"]);
    EXPECT_EQ(op["status_code"], 200) << op.dump();
    return op.dump();
  }

  // Members are destroyed in reverse order, so the directory outlives the log stored in it and the
  // simulator outlives the client that points at its socket.
  kyv_test::TempDir dir_;
  kyv_test::Sim sim_;
  std::shared_ptr<AuditLog> log_;
  std::shared_ptr<Recorder> recorder_;
  kyv_core::client::Client client_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  // The follower's pauses go through this clock, which adds them up; tests check the total instead
  // of waiting for it.
  kyv_core::clock::FakeClock clock_;
  std::thread thread_;
};

TEST_F(Follower, AnInstanceInAnOrgAppearsBesideItsCallAndAnObserverAgrees) {
  start();
  wait_listening();
  // An independent observer of the same stream.
  const auto script = kyv_test::source_dir() / "tests" / "kyv_server" / "observe_events.py";
  FILE* observer = ::popen((kyv_test::python().string() + " " + script.string() + " " + sim_.socket().string()).c_str(), "r");
  ASSERT_NE(observer, nullptr);
  char line[65536];
  // Blocks until the observer reports ready, so the project created below cannot slip past it.
  ASSERT_NE(std::fgets(line, sizeof line, observer), nullptr);
  ASSERT_STREQ(line, "ready\n");

  sim_.create_project("kyv-acme");
  // The call is logged before the instance is made, as the first entry of a new log. That gives it
  // audit_id 1, which the timeline check at the end expects.
  kyv_server::audit::NewEntry call = entry("sandbox_create", "acme", "web-1");
  log_->append(call);
  wait_op(sim_.request("POST", "/1.0/instances?project=kyv-acme",
                       json{{"name", "web-1"}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}}.dump()));
  wait_op(sim_.request("PUT", "/1.0/instances/web-1/state?project=kyv-acme", json{{"action", "start"}}.dump()));
  for (int i = 0; i < 3; ++i) {
    wait_op(sim_.request("POST", "/1.0/instances/web-1/exec?project=kyv-acme",
                         json{{"command", {"ls", "/"}}, {"wait-for-websocket", false}}.dump()));
  }
  // A timestamp with an offset is kept by the simulator and by the history.
  auto offset = lifecycle("instance-updated", "/1.0/instances/web-1?project=kyv-acme");
  offset["timestamp"] = "2024-01-02T03:04:05.5+01:00";
  offset["location"] = "member-2";
  sim_.publish_event(offset);
  // The last event on the stream: once its row is there, the follower has been through the ones
  // before it.
  sim_.publish_event(lifecycle("test-end", "/1.0/instances/probe", "default"));
  ASSERT_TRUE(wait_kind("test-end", std::chrono::seconds(60)));

  std::vector<json> seen;
  while (std::fgets(line, sizeof line, observer)) seen.push_back(json::parse(line));
  // The loop above reads until the observer's output ends, so this collects its exit status
  // without cutting it off.
  EXPECT_EQ(::pclose(observer), 0);
  // The summary of the folded execs is written at stop, well before their window would end, so
  // this must come before the rows are read.
  stop();

  const auto created = rows("instance-created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].org, "acme");
  EXPECT_EQ(created[0].project, "kyv-acme");
  EXPECT_EQ(created[0].object, "web-1");
  EXPECT_EQ(created[0].actor, "root");
  ASSERT_EQ(rows("instance-started").size(), 1u);
  EXPECT_EQ(rows("instance-started")[0].org, "acme");

  const auto execs = rows("instance-exec");
  ASSERT_EQ(execs.size(), 2u);  // the first, then the summary written at stop
  // The arguments are not stored, only how many there were: ["ls", "/"] becomes the program ls and
  // a count of 1.
  EXPECT_EQ(execs[0].details["context"]["command"], (json{{"program", "ls"}, {"args", 1}}));
  EXPECT_EQ(execs[1].details["repeats"]["count"], 2);
  EXPECT_TRUE(execs[1].message->starts_with("2 more instance-exec like this between "));

  const auto updated = rows("instance-updated");
  // The simulator may report updates of its own, so the number of rows is left open and the
  // published event is looked up as the last one.
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(updated.back().time, 1'704'161'045'500);
  EXPECT_EQ(updated.back().details["location"], "member-2");

  // The observer saw what the history holds, three execs folded into one
  // row and its summary.
  std::vector<std::pair<std::string, std::string>> observed, recorded;
  for (const auto& e : seen) {
    const std::string action = e["metadata"]["action"];
    // Execs are left out on both sides, since the history holds two rows for the three that were
    // seen, and probes because the two sides need not have seen the same ones.
    if (action.starts_with("probe-") || action == "instance-exec") continue;
    observed.emplace_back(action, e["metadata"]["source"]);
  }
  std::size_t observed_execs = 0;
  for (const auto& e : seen) observed_execs += e["metadata"]["action"] == "instance-exec";
  EXPECT_EQ(observed_execs, 3u);
  bool after_ready = false;
  for (const auto& r : log_->history_after(0, std::nullopt, 100000)) {
    if (r.source != "incus") continue;
    // Rows from before the observer was ready have no counterpart in its list. The flag is set
    // before the check below, so project-created itself is compared too.
    if (r.kind == "project-created") after_ready = true;
    if (!after_ready || r.kind.starts_with("probe-") || r.kind == "instance-exec") continue;
    recorded.emplace_back(r.kind, r.details["source"]);
  }
  EXPECT_EQ(observed, recorded);

  // The timeline links the instance's creation to the call that made it.
  kyv_server::history::HistoryQuery q;
  q.org = "acme";
  q.correlate = true;
  q.kind = "instance-created";
  const auto page = log_->timeline(q, std::nullopt, kyv_server::audit::Visibility::all());
  const kyv_server::history::Item* item = nullptr;
  for (const auto& i : page.items) {
    // The page may also hold the audit call itself, so the Incus row is picked by its source. The
    // pointer leads into page.items, so page has to stay alive.
    if (i.source == "incus") item = &i;
  }
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(item->inferred);
  EXPECT_EQ((*item->inferred)["action"], "sandbox_create");
  EXPECT_EQ((*item->inferred)["audit_id"], 1);
  EXPECT_TRUE(log_->verify().ok);
  EXPECT_TRUE(log_->history_verify().ok);
}

TEST_F(Follower, ABrokenStreamIsOneGap) {
  // Capturing starts before the follower's thread does, so the count of lines below includes
  // everything it prints.
  testing::internal::CaptureStderr();
  start();
  wait_listening();
  ASSERT_EQ(sim_.request("POST", "/sim/events/close").status, 200);
  const auto gap = wait_kind("incus.gap", std::chrono::seconds(60));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->source, "marker");
  EXPECT_TRUE(gap->details["reason"].get<std::string>().starts_with("the event stream broke: ")) << gap->details;
  EXPECT_TRUE(gap->message->starts_with("incus events between ")) << *gap->message;
  // The outage is one line on stderr as well as one row in the history.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("kyv serve: history: incus the event stream broke: "), std::string::npos) << err;
  // A single pause of one second, so the first attempt to reconnect succeeded.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(1));
  // Listening again.
  wait_listening();
  EXPECT_EQ(rows("incus.gap").size(), 1u);
}

TEST_F(Follower, ARefusedFirstConnectionPausesAndMarksOneGap) {
  // Three refusals and then the fourth attempt goes through; 503 stands for a server that is up
  // but not ready.
  sim_.add_fault({{"kind", "error"}, {"path", "/1.0/events"}, {"prefix", true}, {"times", 3}, {"status", 503},
                  {"message", "not now"}});
  testing::internal::CaptureStderr();
  const std::int64_t t1 = kyv_server::audit::now_ms();
  start();
  // The total of 7 s is already complete when this row is found, so the gap is written after the
  // last pause and covers all three refusals, not one row for each.
  const auto gap = wait_kind("incus.gap", std::chrono::seconds(60));
  const std::int64_t t2 = kyv_server::audit::now_ms();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gap);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("kyv serve: history: cannot follow incus events: "), std::string::npos) << err;
  // Pauses of 1, 2 and 4 s before the fourth attempt.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(7));
  const std::int64_t from = gap->details["from"], to = gap->details["to"];
  // No event had arrived before the gap, so it has to begin no earlier than the follower's own
  // start and end before the row was seen.
  EXPECT_GE(from, t1);
  EXPECT_LE(from, to);
  EXPECT_LE(to, t2);
  EXPECT_TRUE(gap->details["reason"].get<std::string>().starts_with("cannot follow incus events: "));
  wait_listening();
  EXPECT_EQ(rows("incus.gap").size(), 1u);
}

}  // namespace
