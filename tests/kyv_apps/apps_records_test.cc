// Deployment records, app records, their listing, pruning, the log reader
// and the start-up repair.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps_fixture.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "support/errors.h"

namespace kyv_apps::apps {
namespace {

using testing::OfflineApps;
using testing::read_file;
using testing::store_app;
using testing::write_file;
using nlohmann::json;

const json kWeb = {{"name", "web"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}};

std::string message_of(const std::function<void()>& f) { return kyv_test::message_of(f); }

TEST(DeploymentRecord, ReadsAndWritesItsEdgeCases) {
  struct Case {
    std::string text;
    std::string expect;  // the record written back, or the error
  };
  const std::vector<Case> cases = {
      // The six required keys, in their order, and nothing else.
      {R"({"created_at":5,"status":"queued","by":"ann","trigger":"api","app":"web","id":3})",
       R"({"id":3,"app":"web","trigger":"api","by":"ann","status":"queued","created_at":5})"},
      // A null image is no image; unknown keys are skipped.
      {R"({"id":3,"app":"web","trigger":"manual","by":"","status":"done","created_at":5,"image":null,"x":1})",
       R"({"id":3,"app":"web","trigger":"manual","by":"","status":"done","created_at":5})"},
      {R"({"id":3,"app":"web","trigger":"manual","status":"done","created_at":5})", "missing field `by`"},
      {R"({"id":3,"id":4,"app":"web","trigger":"manual","by":"","status":"done","created_at":5})",
       "duplicate field `id`"},
      {R"({"id":3,"app":"web","trigger":"webhook","by":"webhook:github","status":"failed","created_at":5,)"
       R"("commit":{"sha":"ab","message":"fix"},"error":"boom","rollback_of":1,"digest":"sha256:00"})",
       R"({"id":3,"app":"web","trigger":"webhook","by":"webhook:github","status":"failed","rollback_of":1,)"
       R"("commit":{"sha":"ab","message":"fix"},"digest":"sha256:00","error":"boom","created_at":5})"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = kyv_core::record::to_json(Deployment::from_text(c.text));
    } catch (const kyv_core::error::Error& e) {
      got = e.message();
    }
    EXPECT_TRUE(got.starts_with(c.expect)) << c.text << "\n  got " << got;
  }
}

TEST(DeploymentRecord, EveryTransitionPair) {
  const std::vector<Status> all = {Status::Queued,  Status::Building,   Status::Deploying, Status::Done,
                                   Status::Failed,  Status::Superseded, Status::Cancelled};
  auto allowed = [](Status from, Status to) {
    switch (from) {
      case Status::Queued:
        return to == Status::Building || to == Status::Failed || to == Status::Superseded || to == Status::Cancelled;
      case Status::Building: return to == Status::Deploying || to == Status::Failed;
      case Status::Deploying: return to == Status::Done || to == Status::Failed;
      default: return false;
    }
  };
  for (Status from : all) {
    for (Status to : all) {
      Deployment d;
      d.id = 3;
      d.status = from;
      std::string expect_error =
          fmt::format("deployment 3: cannot go from {} to {}", status_name(from), status_name(to));
      std::string got = message_of([&] { d.advance(to); });
      if (allowed(from, to)) {
        EXPECT_EQ(got, "(no error)") << status_name(from) << "->" << status_name(to);
        EXPECT_EQ(d.status, to);
        EXPECT_EQ(d.started_at.has_value(), from == Status::Queued && to == Status::Building);
        EXPECT_EQ(d.finished_at.has_value(), is_final(to));
      } else {
        EXPECT_EQ(got, expect_error);
        EXPECT_EQ(d.status, from);
        EXPECT_FALSE(d.started_at || d.finished_at);
      }
    }
  }
}

class Records : public OfflineApps {};

TEST_F(Records, SetStatusTakesOnlyThePipelinesForwardSteps) {
  store_app(root, org, kWeb);
  const std::vector<Status> all = {Status::Queued,  Status::Building,   Status::Deploying, Status::Done,
                                   Status::Failed,  Status::Superseded, Status::Cancelled};
  for (Status from : all) {
    for (Status to : all) {
      Deployment d;
      d.id = 7;
      d.app = "web";
      d.status = from;
      bool forward = (from == Status::Queued && to == Status::Building) ||
                     (from == Status::Building && to == Status::Deploying) ||
                     (from == Status::Deploying && to == Status::Done);
      std::string got = message_of([&] { apps->set_status(org, d, to); });
      if (forward) {
        EXPECT_EQ(got, "(no error)");
        EXPECT_EQ(apps->deployment(org, "web", 7).status, to);
      } else {
        EXPECT_EQ(got, fmt::format("deployment 7: cannot go from {} to {}", status_name(from), status_name(to)));
        EXPECT_EQ(d.status, from);
      }
    }
  }
  auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "app web: deployment 7: building"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "app web: deployment 7: done"), m.end());
}

TEST_F(Records, PathsAndAppRecords) {
  EXPECT_EQ(apps->dep_path(org, "web", 42), root / "apps/web/deployments/42.json");
  EXPECT_EQ(apps->log_path(OrgId::parse("acme"), "web", 42), root / "orgs/acme/apps/web/deployments/42.log");
  EXPECT_EQ(message_of([&] { apps->get(org, "Web"); }).empty(), false);
  EXPECT_EQ(message_of([&] { apps->get(OrgId::parse("acme"), "web"); }), "app web in org acme not found");
  EXPECT_TRUE(apps->list(org).empty());

  // Only app directories with a regular app.json count, sorted by name.
  store_app(root, org, {{"name", "zeta"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}});
  store_app(root, org, kWeb);
  fs::create_directories(root / "apps/projects");
  fs::create_directories(root / "apps/dir/app.json");
  fs::create_directories(root / "apps/link");
  fs::create_symlink(root / "missing", root / "apps/link/app.json");
  write_file(root / "apps/cut/app.json", R"({"spec":{"name":"cut")");
  std::vector<std::string> names;
  for (const auto& a : apps->list(org)) names.push_back(a.spec.name);
  EXPECT_EQ(names, (std::vector<std::string>{"web", "zeta"}));
  // No current deployment: no `current` member.
  EXPECT_EQ(read_file(root / "apps/web/app.json").find("current"), std::string::npos);
  EXPECT_TRUE(apps->deployments(org, "web").empty());
  EXPECT_EQ(message_of([&] { apps->deployments(org, "nope"); }), "app nope in org default not found");
}

TEST_F(Records, ListingTakesRecordFileNamesOnly) {
  store_app(root, org, kWeb);
  auto dep = [&](std::uint64_t id) {
    Deployment d;
    d.id = id;
    d.app = "web";
    d.status = Status::Done;
    apps->save_dep(org, d);
  };
  dep(10);
  dep(9);
  write_file(apps->deployments_dir(org, "web") / "notes.json", "{}");
  write_file(apps->deployments_dir(org, "web") / "7.log", "x\n");
  std::vector<std::uint64_t> ids;
  for (const auto& d : apps->deployments(org, "web")) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{10, 9}));
  for (std::string stray : {"08.json", "+8.json"}) {
    write_file(apps->deployments_dir(org, "web") / stray, "{}");
    EXPECT_EQ(message_of([&] { apps->deployments(org, "web"); }), "deployment 8 of app web not found") << stray;
    fs::remove(apps->deployments_dir(org, "web") / stray);
  }
}

TEST_F(Records, PruneKeepsTheNewestTheCurrentAndTheUnfinished) {
  struct Case {
    std::uint64_t count;
    std::optional<std::uint64_t> keep;
    std::set<std::uint64_t> unfinished;
    std::set<std::uint64_t> removed;
  };
  const std::vector<Case> cases = {
      {31, 1, {}, {}},
      {31, 5, {}, {1}},
      {35, std::nullopt, {}, {1, 2, 3, 4, 5}},
      {35, 3, {}, {1, 2, 4, 5}},
      // A long build among the lowest ids keeps its record and its log.
      {35, std::nullopt, {2}, {1, 3, 4, 5}},
      {30, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "apps");
    store_app(root, org, kWeb);
    for (std::uint64_t id = 1; id <= c.count; ++id) {
      Deployment d;
      d.id = id;
      d.app = "web";
      d.status = c.unfinished.contains(id) ? Status::Building : Status::Done;
      apps->save_dep(org, d);
      write_file(apps->log_path(org, "web", id), "line\n");
    }
    apps->prune(org, "web", c.keep);
    for (std::uint64_t id = 1; id <= c.count; ++id) {
      bool gone = c.removed.contains(id);
      EXPECT_EQ(fs::exists(apps->dep_path(org, "web", id)), !gone) << c.count << " " << id;
      EXPECT_EQ(fs::exists(apps->log_path(org, "web", id)), !gone) << c.count << " " << id;
    }
  }
}

TEST_F(Records, LogAndRecordReadsFromAnOffsetWithinAWindow) {
  store_app(root, org, kWeb);
  Deployment d;
  d.id = 1;
  d.app = "web";
  apps->save_dep(org, d);
  // No log yet.
  auto r = apps->log_and_record(org, "web", 1, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.record.id, 1u);

  write_file(apps->log_path(org, "web", 1), "h\xc3\xa9llo\n");  // 7 bytes
  struct Case {
    std::uint64_t offset;
    std::string text;
    std::uint64_t end;
  };
  for (const auto& c : std::vector<Case>{{0, "h\xc3\xa9llo\n", 7}, {2, "\xef\xbf\xbdllo\n", 7}, {7, "", 7}, {99, "", 7}}) {
    r = apps->log_and_record(org, "web", 1, c.offset);
    EXPECT_EQ(r.text, c.text) << c.offset;
    EXPECT_EQ(r.end, c.end) << c.offset;
    EXPECT_EQ(r.length, 7u);
  }

  // A log over the window, with a character across its edge: the first read
  // stops before it and the next one starts with it whole.
  std::string big(kLogWindow - 1, 'a');
  big += "\xc3\xa9tail\n";
  write_file(apps->log_path(org, "web", 1), big);
  r = apps->log_and_record(org, "web", 1, 0);
  EXPECT_EQ(r.end, kLogWindow - 1);
  EXPECT_EQ(r.text.size(), kLogWindow - 1);
  EXPECT_EQ(r.length, big.size());
  r = apps->log_and_record(org, "web", 1, r.end);
  EXPECT_EQ(r.text, "\xc3\xa9tail\n");
  EXPECT_EQ(r.end, big.size());
}

TEST(Repair, MarksUnfinishedRecordsFailedInEveryOrg) {
  kyv_test::TempDir dir;
  fs::path root = dir.path() / "state";
  auto secrets = testing::make_secrets(dir.path() / "secrets");
  auto controller = kyv_core::stack::controller::Controller::start_with(
      {}, kyv_core::stack::Store::open(dir.path() / "stacks"), std::chrono::seconds(5), secrets, nullptr);
  const OrgId acme = OrgId::parse("acme");
  store_app(root, OrgId::default_org(), kWeb);
  store_app(root, acme, kWeb);
  json broken = kWeb;
  broken["name"] = "broken";
  store_app(root, acme, broken);
  fs::create_directories(root / "orgs/Bad_Name/apps/web");
  write_file(root / "orgs/readme", "not an org");
  Apps offline = Apps::bare(root, {}, controller, secrets);
  const std::vector<Status> all = {Status::Queued,  Status::Building,   Status::Deploying, Status::Done,
                                   Status::Failed,  Status::Superseded, Status::Cancelled};
  for (const OrgId& org : {OrgId::default_org(), acme}) {
    for (const std::string a : {"web", "broken"}) {
      if (org == OrgId::default_org() && a == "broken") continue;
      for (std::size_t i = 0; i < all.size(); ++i) {
        Deployment d;
        d.id = i + 1;
        d.app = a;
        d.status = all[i];
        d.started_at = 77;
        offline.save_dep(org, d);
      }
    }
  }
  // One record that does not parse: the app's records are left alone.
  write_file(offline.dep_path(acme, "broken", 99), "{");

  Apps::open(root, {}, controller, secrets);
  for (const OrgId& org : {OrgId::default_org(), acme}) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      Deployment d = offline.deployment(org, "web", i + 1);
      bool unfinished = i < 3;
      EXPECT_EQ(d.status, unfinished ? Status::Failed : all[i]) << org.str() << " " << i;
      EXPECT_EQ(d.error.value_or(""), unfinished ? std::string(kInterrupted) : "");
      EXPECT_EQ(d.finished_at.has_value(), unfinished);
      EXPECT_EQ(d.started_at, 77u);
    }
  }
  EXPECT_EQ(offline.deployment(acme, "broken", 2).status, Status::Building);
  controller.shutdown();
}

TEST_F(Records, EventsCarryTheAppsStack) {
  const OrgId acme = OrgId::parse("acme");
  store_app(root, acme, kWeb);
  apps->event(acme, "web", "info", "hello");
  apps->event(acme, "gone", "info", "bye");
  auto events = controller->events(0, 1000).second;
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].stack, "acme/shop-production");
  EXPECT_EQ(events[events.size() - 2].message, "app web: hello");
  EXPECT_EQ(events.back().stack, "acme/");
  EXPECT_EQ(events.back().service, "gone");
  EXPECT_GE(apps->event_mark(), events.back().seq);
}

}  // namespace
}  // namespace kyv_apps::apps
