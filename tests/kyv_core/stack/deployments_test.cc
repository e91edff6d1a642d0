// Deployment records, the stack's metadata files and the rollout follower.
#include "kyv_core/stack/deployments.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv_core::stack::deployments {
namespace {

namespace fs = std::filesystem;
using kyv_test::message_of;
using nlohmann::json;

// Only the host is set; the other fields keep whatever DomainSpec gives them by default.
spec::DomainSpec domain(std::string host) {
  spec::DomainSpec d;
  d.host = std::move(host);
  return d;
}

const org::OrgId kDefault = org::OrgId::default_org();

// lstat looks at the entry itself, so a symlink reports its own mode and not its target's. The
// mask drops the file type but keeps setuid, setgid and sticky, so comparing with 0600 is exact.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A record as a caller hands it to start: id, status and times are left for start to fill in.
// Tests that bypass start and call save must set id and status themselves.
Deployment prepared(std::string stack = "web") {
  Deployment d;
  d.stack = std::move(stack);
  d.trigger = "tool";
  d.action = "deploy";
  d.actor = "ann";
  d.services = {"web"};
  return d;
}

// tmp has to stay declared before meta, because meta is built from its path and must be destroyed
// before the directory goes. dir() covers the default org only; other orgs keep the same tree
// below orgs/<org>/.
class MetaTest : public ::testing::Test {
 protected:
  kyv_test::TempDir tmp;
  StackMeta meta{tmp.path()};
  fs::path dir(const char* stack = "web") { return tmp.path() / "stack-meta" / stack / "deployments"; }
};

TEST_F(MetaTest, StartNumbersSupersedesAndPrunes) {
  Deployment first = meta.start(kDefault, prepared());
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.status, Status::Deploying);
  EXPECT_EQ(first.started_at, first.created_at);
  EXPECT_TRUE(fs::exists(dir() / "1.json"));
  EXPECT_EQ(mode_of(dir() / "1.json"), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "stack-meta"), 0700u);
  // Ids count per org as well as per stack, so acme's first web deployment is 1 again although the
  // default org already has a 1.
  Deployment acme = meta.start(org::OrgId::parse("acme"), prepared());
  EXPECT_EQ(acme.id, 1u);
  EXPECT_TRUE(fs::exists(tmp.path() / "orgs/acme/stack-meta/web/deployments/1.json"));

  // The first record is still Deploying here. Starting the second closes it as Superseded, names
  // the successor in its error and gives it the successor's created_at as finished_at.
  Deployment second = meta.start(kDefault, prepared());
  EXPECT_EQ(second.id, 2u);
  Deployment old = meta.deployment(kDefault, "web", 1);
  EXPECT_EQ(old.status, Status::Superseded);
  EXPECT_EQ(old.error, "superseded by deployment 2");
  EXPECT_EQ(old.finished_at, second.created_at);

  // 40 records on disk: the next start keeps the 29 highest and itself.
  for (std::uint64_t id = 3; id <= 40; ++id) {
    // save writes under the id it is given and does no numbering or pruning, so ids 3 to 40 join 1
    // and 2 to make 40 files. The next start takes 41 and keeps 29 others, 12 to 40, which makes
    // 30 in all.
    Deployment d = prepared();
    d.id = id;
    d.status = Status::Done;
    meta.save(kDefault, d);
  }
  // Strays in the listing never block a deploy.
  fs::create_directories(dir() / "6x.json");
  // Both strays end in .json but have no numeric stem. They must neither raise the next id nor
  // make start throw.
  std::ofstream(dir() / "garbage.json") << "not json";
  Deployment next = meta.start(kDefault, prepared());
  EXPECT_EQ(next.id, 41u);
  auto all = meta.deployments(kDefault, "web");
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front().id, 41u);
  EXPECT_EQ(all.back().id, 12u);
  // Record 3 fell below the lowest kept id, 12. The error mentions the limit so that a pruned id
  // can be told from one mistyped.
  EXPECT_EQ(message_of([&] { meta.deployment(kDefault, "web", 3); }),
            "deployment 3 of stack web (the last 30 are kept) not found");
  meta.remove(kDefault, "web");
  EXPECT_FALSE(meta.exists(kDefault, "web"));
  // Removing a stack that is already gone is no error. With no records left on disk, numbering
  // starts over at 1.
  meta.remove(kDefault, "web");
  EXPECT_EQ(meta.start(kDefault, prepared()).id, 1u);
}

TEST_F(MetaTest, RecoverFailsWhatAStoppedDaemonLeft) {
  // Record 1 is unfinished and lies below the finished record 5, so recover has to look past the
  // newest record to find it.
  Deployment running = meta.start(kDefault, prepared());
  Deployment done = prepared();
  done.id = 5;
  done.status = Status::Done;
  meta.save(kDefault, done);
  Deployment acme = meta.start(org::OrgId::parse("acme"), prepared("api"));
  // Neither entry is a record: 12.tmp holds valid text with status deploying but has the wrong
  // suffix, and 6.json is a directory. recover has to pass over both without changing them or
  // throwing.
  std::ofstream(dir() / "12.tmp") << read(dir() / "1.json");
  fs::create_directories(dir() / "6.json");
  meta.recover();
  for (auto [org, stack] : {std::pair{kDefault, "web"}, {org::OrgId::parse("acme"), "api"}}) {
    Deployment d = meta.deployment(org, stack, 1);
    EXPECT_EQ(d.status, Status::Failed);
    EXPECT_EQ(d.error, "kyv serve stopped before the rollout settled");
    EXPECT_TRUE(d.finished_at);
  }
  // A settled record must come through recover equal in every field, not merely with the same
  // status.
  EXPECT_EQ(meta.deployment(kDefault, "web", 5), done);
  EXPECT_NE(read(dir() / "12.tmp").find("\"deploying\""), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir() / "6.json"));
  (void)running;
  (void)acme;
}

TEST_F(MetaTest, RefusesNamesThatAreNoStackNames) {
  // Joined to the stack-meta path, an empty name gives stack-meta itself, ".." gives the directory
  // above it and "a/b" a nested path. The check therefore has to come before any file access,
  // above all in remove.
  for (std::string bad : {"", "..", "a/b"}) {
    std::string want = "stack name \"" + bad + "\": up to 30 characters of [a-z0-9-], starting with a letter";
    EXPECT_EQ(message_of([&] { meta.remove(kDefault, bad); }), want);
    EXPECT_EQ(message_of([&] { meta.deployments(kDefault, bad); }), want);
    EXPECT_EQ(message_of([&] { meta.start(kDefault, prepared(bad)); }), want);
    EXPECT_EQ(message_of([&] { meta.set_env(kDefault, bad, "x"); }), want);
    EXPECT_EQ(message_of([&] { meta.domains(kDefault, bad); }), want);
    // exists is the exception among these calls: it answers false for a bad name where the others
    // throw.
    EXPECT_FALSE(meta.exists(kDefault, bad));
  }
  // stack-meta/.. is the temporary directory itself, so a remove that followed ".." would have
  // deleted it.
  EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST_F(MetaTest, WritesArePrivateWhateverWasThere) {
  fs::create_directories(dir());
  // A leftover temporary file, made readable to others, waits under the name 1.tmp. If start
  // reopened it and renamed it into place, the 0644 would carry over to 1.json, because opening an
  // existing file does not change its mode.
  fs::path tmpfile = dir() / "1.tmp";
  std::ofstream(tmpfile) << "old";
  ::chmod(tmpfile.c_str(), 0644);
  meta.start(kDefault, prepared());
  EXPECT_EQ(mode_of(dir() / "1.json"), 0600u);

  fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "keep";
  // Here the leftover is a symlink. Writing through it would overwrite victim, and renaming the
  // link into place would leave 2.json as a link, whose own mode on Linux is 0777 and not 0600.
  fs::create_symlink(victim, dir() / "2.tmp");
  meta.start(kDefault, prepared());
  EXPECT_EQ(mode_of(dir() / "2.json"), 0600u);
  EXPECT_EQ(read(victim), "keep");
}

TEST_F(MetaTest, DomainsAndEnvironment) {
  EXPECT_TRUE(meta.domains(kDefault, "web").empty());
  // A service with an empty domain list is not stored, so this writes an empty object. For the
  // same reason api is missing from the map read back below.
  meta.set_domains(kDefault, "web", {{"web", {}}});
  EXPECT_EQ(read(tmp.path() / "stack-meta/web/domains.json"), "{}");
  meta.set_domains(kDefault, "web", {{"web", {domain("example.com")}}, {"api", {}}});
  auto got = meta.domains(kDefault, "web");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("web").at(0).host, "example.com");
  EXPECT_EQ(meta.env(kDefault, "web"), "");
  // The byte 0xff can never occur in UTF-8. It comes back as U+FFFD, the bytes EF BF BD, while the
  // valid text before it is kept.
  meta.set_env(kDefault, "web", "A=1\n\xff");
  EXPECT_EQ(mode_of(tmp.path() / "stack-meta/web/env"), 0600u);
  EXPECT_EQ(meta.env(kDefault, "web"), "A=1\n\xEF\xBF\xBD");
}

TEST(DeploymentRecord, FileFormSummaryAndLog) {
  Deployment d = prepared();
  d.id = 3;
  d.status = Status::Deploying;
  d.created_at = 10;
  // Event times are in milliseconds: 3,723,000 ms is 1 h 2 min 3 s, logged as 01:02:03. The log
  // shows a level tag for warn but none for info, and an empty service drops the "web: " style
  // prefix.
  d.events = {{3'723'000, "warn", "web", "slow start"}, {3'724'000, "info", "", "all up"}};
  json j = json::parse(record::to_json(d));
  // Optional fields at their defaults leave no key in the file, neither null nor an empty
  // container, so reading must restore the defaults for the round trip to be equal.
  for (const char* absent :
       {"rollback_of", "reused_secrets", "error", "started_at", "finished_at", "domains", "failed_attempts"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  EXPECT_EQ(record::from_json<Deployment>(record::to_json(d)), d);
  // The summary leaves the events out although the record holds two. Comparing the dumped text
  // also fixes the order of the keys.
  EXPECT_EQ(d.summary().dump(),
            R"({"id":3,"stack":"web","trigger":"tool","action":"deploy","actor":"ann","status":"deploying",)"
            R"("services":["web"],"created_at":10})");
  EXPECT_EQ(d.log(), "01:02:03 [warn] web: slow start\n01:02:04 all up\n");
  // Unknown keys pass; a missing required one does not.
  j["colour"] = "blue";
  EXPECT_EQ(record::from_json<Deployment>(j.dump()), d);
  j.erase("status");
  EXPECT_NE(message_of([&] { record::from_json<Deployment>(j.dump()); }).find("missing field `status`"),
            std::string::npos);
}

TEST(FailedAttemptRecord, JsonAndSummary) {
  // Two newlines separate three lines, hence output_lines 3 in the summary, which gives the count
  // in place of the text.
  failure::FailedAttempt a{"web-1-ab12", 1500, "boom", "a\nb\nc", std::nullopt};
  EXPECT_EQ(a.to_json().dump(), R"({"instance":"web-1-ab12","at_ms":1500,"reason":"boom","output":"a\nb\nc"})");
  EXPECT_EQ(a.summary().dump(), R"({"instance":"web-1-ab12","at_ms":1500,"reason":"boom","output_lines":3})");
  EXPECT_EQ(failure::FailedAttempt::from_json(json::parse(a.to_json().dump())), a);
  // An array is read by position in the order instance, at_ms, reason, output, note. The object
  // form needs output even when there is none to show.
  EXPECT_EQ(failure::FailedAttempt::from_json(json::array({"i", 1, "r", "", "note"})),
            (failure::FailedAttempt{"i", 1, "r", "", "note"}));
  EXPECT_NE(message_of([] {
              failure::FailedAttempt::from_json({{"instance", "i"}, {"at_ms", 1}, {"reason", "r"}});
            }).find("missing field `output`"),
            std::string::npos);
  // Empty output counts as 0 lines, not as one empty line.
  failure::FailedAttempt empty{"i", 1, "r", "", "it printed nothing in the 8s its output was waited for"};
  EXPECT_EQ(empty.summary()["output_lines"], 0);
  failure::Failures f;
  f.record("acme/shop", "web", a);
  // A second attempt for the same stack and service replaces the first, so only the latest is
  // held. acme/shopx must not be found under acme/shop, which a bare prefix match would do.
  f.record("acme/shop", "web", empty);
  f.record("acme/shopx", "api", a);
  auto of = f.of_stack("acme/shop");
  ASSERT_EQ(of.size(), 1u);
  EXPECT_EQ(of.at("web"), empty);
  EXPECT_EQ(f.last("acme/shopx", "api"), a);
}

// A controller as a follower sees it, scripted pass by pass.
class Scripted : public RolloutSource {
 public:
  // Kept in ascending seq, since events() trims from the front and takes that to be the oldest
  // end.
  std::vector<controller::Event> log;
  std::shared_ptr<const StackDef> def;
  std::vector<ServiceState> states;
  std::optional<std::string> gone;  // the controller's error
  std::map<std::string, failure::FailedAttempt> attempts;
  std::function<void(int pass)> on_pass;  // runs as each pass reads the status
  int passes = 0;

  // Returns events newer than since, for all stacks together, so filtering by stack is left to the
  // follower. Above the limit the oldest are dropped: 1500 matches with a limit of 1000 leave the
  // last 1000.
  std::vector<controller::Event> events(std::uint64_t since, std::size_t limit) override {
    std::vector<controller::Event> out;
    for (const auto& e : log) {
      if (e.seq > since) out.push_back(e);
    }
    if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
    return out;
  }
  // A set gone takes precedence over def. Its text names the missing thing only, and "stack shop"
  // reaches the record as "stack shop not found".
  std::shared_ptr<const StackDef> definition(const std::string&) override {
    if (gone) throw error::Error::not_found(*gone);
    return def;
  }
  // The hook gets the number of the pass counting from 0 and runs before states is copied, so a
  // change it makes is already seen by that same pass.
  std::vector<ServiceState> status(const std::string&) override {
    if (on_pass) on_pass(passes);
    ++passes;
    return states;
  }
  std::map<std::string, failure::FailedAttempt> failed_attempts(const std::string&) override { return attempts; }
};

// With one replica the deploy section is left out, so the usual case relies on the default count.
StackDef web_def(std::uint32_t replicas = 1) {
  json svc = {{"image", "nginx"}};
  if (replicas != 1) svc["deploy"] = {{"replicas", replicas}};
  return StackDef::from_json_value(
      {{"name", "shop"}, {"file", {{"services", {{"web", svc}}}}}, {"base_dir", "/"}, {"deployed_at", 1}});
}

class FollowTest : public MetaTest {
 protected:
  FollowTest() {
    src.def = std::make_shared<StackDef>(web_def());
    rev = src.def->revision("web");
  }
  // follow returns only when it has finished, and its result lands in the stored record, so the
  // record is read again; d still holds what start returned. Waits go to the fake clock and take
  // no real time.
  Deployment run(clock::Duration limit = std::chrono::seconds(900)) {
    Deployment d = meta.start(kDefault, prepared("shop"));
    meta.follow(src, kDefault, "shop", d.id, limit, clk);
    return meta.deployment(kDefault, "shop", d.id);
  }
  controller::Event event(std::uint64_t seq, std::string stack, std::string message) {
    return {seq, 1000 * seq, "info", std::move(stack), "web", std::nullopt, std::move(message), std::nullopt};
  }
  Scripted src;
  std::string rev;
  clock::FakeClock clk;
};

TEST_F(FollowTest, DoneOnceEveryServiceRunsTheNewRevisionAndCount) {
  src.log = {event(1, "shop", "rolling"), event(2, "other", "elsewhere"), event(3, "shop", "up")};
  // The service is converged, but on the old revision, which must not count as done. Passes 0 and
  // 1 see that and pass 2 sees the new revision: three passes with two sleeps of one second
  // between them.
  src.states = {{"web", "oldrev00", 1, "converged", std::nullopt}};
  src.on_pass = [&](int pass) {
    if (pass == 2) src.states[0].rev = rev;
  };
  Deployment d = run();
  EXPECT_EQ(d.status, Status::Done);
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(d.finished_at);
  // events_seq reaches 3 although only two events are kept, because number 2 belongs to another
  // stack.
  EXPECT_EQ(d.events_seq, 3u);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[1].message, "up");
  EXPECT_EQ(src.passes, 3);
  EXPECT_EQ(clk.slept(), std::chrono::seconds(2));
}

TEST_F(FollowTest, Outcomes) {
  struct Case {
    const char* what;
    std::vector<ServiceState> states;
    std::shared_ptr<const StackDef> def;
    std::optional<std::string> gone;
    Status status;
    std::optional<std::string> error;
  };
  auto two = std::make_shared<StackDef>(web_def(2));
  std::string api_rev;
  const std::vector<Case> cases = {
      {"failing",
       {{"web", rev, 1, "failing", "exit status 1"}},
       src.def,
       {},
       Status::Failed,
       "web: failing (exit status 1)"},
      {"paused", {{"web", rev, 1, "paused", std::nullopt}}, src.def, {}, Status::Failed, "web: paused"},
      {"no services", {}, src.def, {}, Status::Done, std::nullopt},
      {"removed from the controller", {}, src.def, "stack shop", Status::Failed, "stack shop not found"},
      {"still scaling",
       {{"web", rev, 1, "converged", std::nullopt}},
       two,
       {},
       Status::Failed,
       "the rollout did not settle in 900s"},
      {"scaled", {{"web", two->revision("web"), 2, "converged", std::nullopt}}, two, {}, Status::Done, std::nullopt},
  };
  for (const auto& c : cases) {
    src.states = c.states;
    src.def = c.def;
    // With the limit used up in the first pass, the cases also fix the order of the checks: a
    // settled rollout is still Done and a failing service still reports its own error. Only a
    // rollout with neither outcome gets the time limit error.
    src.gone = c.gone;
    // The first pass already finds the limit reached.
    src.on_pass = [&](int) { clk.advance(std::chrono::seconds(900)); };
    Deployment d = run();
    EXPECT_EQ(d.status, c.status) << c.what;
    EXPECT_EQ(d.error, c.error) << c.what;
  }
}

TEST_F(FollowTest, TwoProblemsJoinInStatusOrder) {
  json j = {{"name", "shop"},
            {"file", {{"services", {{"web", {{"image", "nginx"}}}, {"api", {{"image", "nginx"}}}}}}},
            {"base_dir", "/"},
            {"deployed_at", 1}};
  src.def = std::make_shared<StackDef>(StackDef::from_json_value(j));
  // web stands before api here, the reverse of alphabetical order, so the joined error shows that
  // the order of status is kept. Without a detail the parentheses are left out.
  src.states = {{"web", src.def->revision("web"), 1, "paused", std::nullopt},
                {"api", src.def->revision("api"), 1, "failing", "oom"}};
  EXPECT_EQ(run().error, "web: paused; api: failing (oom)");
}

TEST_F(FollowTest, TimeLimitCountsOnlyWhileUnsettled) {
  src.states = {{"web", "oldrev00", 1, "converged", std::nullopt}};
  // Nothing ever changes in this script, so the follower sleeps through exactly the five seconds
  // and then fails the record.
  Deployment d = run(std::chrono::seconds(5));
  EXPECT_EQ(d.status, Status::Failed);
  EXPECT_EQ(d.error, "the rollout did not settle in 5s");
  EXPECT_EQ(clk.slept(), std::chrono::seconds(5));
}

TEST_F(FollowTest, SupersededMidFollowIsLeftAlone) {
  src.states = {{"web", "oldrev00", 1, "converged", std::nullopt}};
  std::optional<Deployment> newer;
  // The newer deployment starts inside the status call, on the follower's own thread. A follower
  // that held a plain mutex needed by start across that call would deadlock here.
  src.on_pass = [&](int pass) {
    if (pass == 1) newer = meta.start(kDefault, prepared("shop"));
  };
  Deployment d = run();
  EXPECT_EQ(d.status, Status::Superseded);
  EXPECT_EQ(d.error, "superseded by deployment 2");
  // The follower stops in the pass during which its record was superseded: it makes no third pass,
  // does not overwrite the Superseded status and leaves record 2 alone.
  EXPECT_EQ(src.passes, 2);
  EXPECT_EQ(meta.deployment(kDefault, "shop", 2).status, Status::Deploying);
}

TEST_F(FollowTest, LogKeepsTheNewestThousandAndOnlyFreshAttempts) {
  for (std::uint64_t i = 1; i <= 1500; ++i) src.log.push_back(event(i, "shop", std::to_string(i)));
  src.states = {{"web", "oldrev00", 1, "converged", std::nullopt}};
  src.attempts.emplace("web", failure::FailedAttempt{"web-1-aaaa", 0, "too old", "", std::nullopt});
  // The first pass takes the newest 1000 of 1500; the next finds 5 more.
  src.on_pass = [&](int pass) {
    if (pass == 0) {
      for (std::uint64_t i = 1501; i <= 1505; ++i) src.log.push_back(event(i, "shop", std::to_string(i)));
      src.attempts.clear();
      // Attempts are dated in milliseconds, hence the factor 1000. Five seconds ahead puts this
      // one after the start of the deployment, unlike the one at 0.
      src.attempts.emplace(
          "web", failure::FailedAttempt{"web-1-bbbb", (now_secs() + 5) * 1000, "boom", "out\n", std::nullopt});
    }
    if (pass == 1) src.states[0].rev = rev;
  };
  Deployment d = run();
  EXPECT_EQ(d.status, Status::Done);
  ASSERT_EQ(d.events.size(), 1000u);
  // The first pass holds 501 to 1500. Adding 1501 to 1505 pushes out the five oldest, so 506 is
  // now the first of 1000.
  EXPECT_EQ(d.events.front().message, "506");
  EXPECT_EQ(d.events.back().message, "1505");
  EXPECT_EQ(d.events_seq, 1505u);
  ASSERT_EQ(d.failed_attempts.size(), 1u);
  EXPECT_EQ(d.failed_attempts.at("web").instance, "web-1-bbbb");
}

TEST_F(FollowTest, WatchRunsOnAnOwnedThread) {
  // The source is handed over as a shared_ptr because the watching thread may still use it after
  // watch has returned.
  auto shared = std::make_shared<Scripted>();
  shared->def = src.def;
  shared->states = {{"web", rev, 1, "converged", std::nullopt}};
  Deployment d = meta.start(kDefault, prepared("shop"));
  meta.watch(shared, kDefault, "shop", d.id, std::chrono::seconds(900));
  // One pass settles it; stop_followers waits for the thread.
  for (int i = 0; i < 2000 && meta.deployment(kDefault, "shop", d.id).status == Status::Deploying; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  meta.stop_followers();
  EXPECT_EQ(meta.deployment(kDefault, "shop", d.id).status, Status::Done);
}

// After a restart the newest unfinished record of a stack the controller
// still holds is followed again, its events numbered anew, and ends by
// what the controller reaches; older ones, and those of stacks the
// controller lost, are failed.
TEST_F(FollowTest, RecoverFollowsWhatTheControllerWentOnRollingOut) {
  struct OnlyShop : Scripted {
    // Any stack but shop is unknown to this controller, so the unfinished record of acme's api
    // counts as lost and is failed.
    std::shared_ptr<const StackDef> definition(const std::string& qualified) override {
      if (qualified != "shop") throw error::Error::not_found(fmt::format("stack {}", qualified));
      return Scripted::definition(qualified);
    }
  };
  auto shop = std::make_shared<OnlyShop>();
  shop->def = src.def;
  shop->states = {{"web", rev, 1, "converged", std::nullopt}};
  shop->log = {event(1, "shop", "replica up")};
  // The records are saved directly because a second start would have superseded the first, and the
  // test needs two unfinished ones.
  for (std::uint64_t id : {1, 2}) {
    Deployment d = prepared("shop");
    d.id = id;
    d.status = Status::Deploying;
    // This position dates from before the restart, while the controller's log starts again at 1.
    // If it were kept, "replica up" with seq 1 would not count as newer than 4000 and would be
    // missed.
    d.events_seq = 4000;
    meta.save(kDefault, d);
  }
  const org::OrgId acme = org::OrgId::parse("acme");
  Deployment api = meta.start(acme, prepared("api"));
  meta.recover(shop, std::chrono::seconds(900));
  EXPECT_EQ(meta.deployment(kDefault, "shop", 1).error, "kyv serve stopped before the rollout settled");
  EXPECT_EQ(meta.deployment(acme, "api", api.id).status, Status::Failed);
  for (int i = 0; i < 2000 && meta.deployment(kDefault, "shop", 2).status == Status::Deploying; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  meta.stop_followers();
  Deployment followed = meta.deployment(kDefault, "shop", 2);
  EXPECT_EQ(followed.status, Status::Done);
  EXPECT_FALSE(followed.error);
  ASSERT_EQ(followed.events.size(), 2u);
  EXPECT_EQ(followed.events[0].message, "kyv serve restarted during the rollout: following it again");
  EXPECT_EQ(followed.events[1].message, "replica up");
}

}  // namespace
}  // namespace kyv_core::stack::deployments
