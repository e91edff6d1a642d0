// The backups service's files, locks and run frame over no incusd: the
// schedule files and their refusals, the anchor rules, the scheduler's
// view, the registry rules between runs, deletions and restores, and the
// volume run frame driven through a recording stand-in of the volume side.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "fixture.h"
#include "kyv_core/clock.h"
#include "support/errors.h"

namespace kyv_apps::backup {
namespace {

using namespace std::chrono_literals;
using kyv_apps::jobs::RunStatus;
using kyv_apps::apps::testing::read_file;
using kyv_apps::apps::testing::write_file;
using kyv_core::error::Error;
using kyv_test::message_of;
using nlohmann::json;
namespace fs = std::filesystem;

// The volume side as the volume backups will fill it in: it records the
// calls, answers with a set detail or failure, and can hold a run until
// the test lets it go.
class FakeVolumes : public VolumeSide {
 public:
  void check_source(const OrgId&, const std::string& volume) const override {
    if (volume == "missing") throw Error::not_found("volume missing in pool default");
  }
  std::vector<BackupFile> files(const Backups&, const OrgId&, const Destination&,
                                const std::string& prefix) const override {
    BackupFile f;
    f.key = prefix + "data-20250101T000000Z.volume.tar.gz";
    f.volume = "data";
    return {f};
  }
  json backup_once(const Backups&, const OrgId&, const BackupSpec& spec, const std::string& volume,
                   RunLog& log) const override {
    std::unique_lock l(mu);
    calls.push_back(spec.name + " " + volume);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    log.line("kyv: exported");
    if (failure) throw Error::invalid(*failure);
    return detail;
  }
  void wait_entered(int n) const {
    std::unique_lock l(mu);
    cv.wait_for(l, 30s, [&] { return entered >= n; });
  }
  void release() const {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable std::vector<std::string> calls;
  mutable int entered = 0;
  mutable bool hold = false;
  json detail = {{"key", "k"}, {"size", 5}};
  std::optional<std::string> failure;
};

class Service : public testing::OfflineBackups {
 protected:
  void SetUp() override {
    OfflineBackups::SetUp();
    options.clock = &clock;
  }
  BackupSpec volume_spec(const std::string& name, const std::string& volume = "data") {
    BackupSpec s = spec(name, "");
    s.volume = volume;
    return s;
  }
  // The events whose kind starts with the prefix, once there is one: a run's
  // event is emitted just after its final record is saved.
  // The database shop, backed up by "nightly" to s3, and a confirmed
  // restore into it of one of its dumps.
  RestoreRequest nightly_shop() {
    put_destination("s3");
    put_database("shop");
    service().create(org, spec("nightly"));
    RestoreRequest req;
    req.destination = "s3";
    req.key = "p/default/nightly/shop-20250101T000000Z.postgres.gz";
    req.target = "shop";
    req.confirm = true;
    return req;
  }
  std::vector<std::string> events_of_kind(const std::string& prefix) const {
    std::vector<std::string> out;
    kyv_test::eventually(
        [&] {
          out.clear();
          for (const auto& e : controller->events(0, 1000).second) {
            if (e.kind && e.kind->starts_with(prefix)) out.push_back(*e.kind + " " + e.stack + " " + e.message);
          }
          return !out.empty();
        },
        10s, 10ms);
    return out;
  }

  kyv_core::clock::FakeClock clock{1'750'000'000};
};

TEST_F(Service, ListingReadsOnlyGoodScheduleFiles) {
  // No backups directory at all: nothing, and no failure at start.
  EXPECT_TRUE(service().list(org).empty());
  EXPECT_TRUE(service().entries().empty());

  put_destination("s3");
  put_database("shop");
  service().create(org, spec("good"));
  fs::create_directories(service().root(org) / "schedules" / "empty");
  write_file(service().root(org) / "schedules" / "broken" / "backup.json", "{\"spec\": ");
  auto listed = service().list(org);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].spec.name, "good");
  std::size_t skipping = 0;
  for (const auto& l : taken_lines()) skipping += l.starts_with("kyv serve: skipping ") && l.find("broken") != std::string::npos;
  EXPECT_EQ(skipping, 1u);
}

TEST_F(Service, CreationChecksSourceAndDestinationAndWritesOnce) {
  put_destination("s3");
  put_app("web", {{"image", "docker:nginx:1.27"}});
  put_database("shop");
  struct Case {
    BackupSpec spec;
    std::string message;
  };
  const std::vector<Case> refused = {
      {spec("a", "web"), "app web is not a database"},
      {spec("b", "nowhere"), "app nowhere in org default"},
      {spec("c", "shop", "gone"), "destination gone in org default"},
      {volume_spec("d"), "volume backups are not in this build yet"},
  };
  for (const auto& c : refused) {
    EXPECT_NE(message_of([&] { service().create(org, c.spec); }).find(c.message), std::string::npos) << c.message;
    EXPECT_FALSE(fs::exists(service().backup_path(org, c.spec.name))) << c.message;
  }

  auto made = service().create(org, spec("nightly"));
  EXPECT_EQ(made.created_at, 1'750'000'000u);
  EXPECT_EQ(made.updated_at, made.created_at);
  EXPECT_EQ(made.anchor, 1'750'000'000);
  const std::string first = read_file(service().backup_path(org, "nightly"));
  auto again = spec("nightly");
  again.keep = 3;
  try {
    service().create(org, again);
    ADD_FAILURE() << "created twice";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_conflict()) << e.message();
  }
  EXPECT_EQ(read_file(service().backup_path(org, "nightly")), first);
  EXPECT_EQ(service().get(org, "nightly"), made);
}

TEST_F(Service, UpdatesMoveTheAnchorOnlyWhenTheTimingChangesOrItIsEnabled) {
  put_destination("s3");
  put_database("shop");
  struct Case {
    std::string what;
    json before;  // applied first, at the creation time
    json patch;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"keep only", json::object(), {{"keep", 3}}, false},
      {"schedule", json::object(), {{"schedule", "0 4 * * *"}}, true},
      {"timezone added", json::object(), {{"timezone", "+02:00"}}, true},
      {"timezone removed", {{"timezone", "+02:00"}}, {{"timezone", nullptr}}, true},
      {"enabled again", {{"enabled", false}}, {{"enabled", true}}, true},
      {"disabled", json::object(), {{"enabled", false}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = fmt::format("b{}", n++);
    auto made = service().create(org, spec(name));
    if (!c.before.empty()) made = service().update(org, name, c.before);
    const auto anchor = made.anchor;
    clock.advance(100s);
    auto changed = service().update(org, name, c.patch);
    EXPECT_EQ(changed.anchor, c.moves ? clock.unix_seconds() : anchor) << c.what;
    EXPECT_EQ(changed.updated_at, static_cast<std::uint64_t>(clock.unix_seconds())) << c.what;
    EXPECT_EQ(changed.created_at, made.created_at) << c.what;
  }

  service().create(org, spec("fixed"));
  const std::string before = read_file(service().backup_path(org, "fixed"));
  for (const json& patch : {json{{"volume", "data"}}, json{{"name", "other"}}, json{{"database", "other"}}}) {
    EXPECT_EQ(message_of([&] { service().update(org, "fixed", patch); }),
              "a backup's name and what it backs up are fixed")
        << patch.dump();
  }
  EXPECT_TRUE(message_of([&] { service().update(org, "fixed", {{"colour", "red"}}); }).starts_with("backup fixed: "));
  EXPECT_EQ(read_file(service().backup_path(org, "fixed")), before);
}

TEST_F(Service, NextRunIsTheFirstFiringAfterTheAnchor) {
  Backup b;
  b.spec = spec("nightly");
  b.anchor = 1'000'000'000;  // 2001-09-09T01:46:40Z, long past
  EXPECT_EQ(service().next_run(b), 1'000'000'000 + 4400);
  b.spec.enabled = false;
  EXPECT_EQ(service().next_run(b), std::nullopt);
  b.spec.enabled = true;
  b.spec.timezone = "Europe/Paris";
  EXPECT_EQ(service().next_run(b), std::nullopt);
}

TEST_F(Service, EntriesLeaveOutWhatDoesNotRead) {
  put_destination("s3");
  put_database("shop");
  auto write = [&](const std::string& name, const json& changes) {
    Backup b;
    b.spec = spec(name);
    b.anchor = 7;
    json v = kyv_core::record::to_json_value(b);
    v["spec"].update(changes);
    write_file(service().backup_path(org, name), v.dump());
  };
  write("plain", json::object());
  write("off", {{"enabled", false}});
  write("paris", {{"timezone", "Europe/Paris"}});
  write("broken", {{"schedule", "61 * * * *"}});
  write("graceless", {{"missed_grace", "soon"}});
  write("long", {{"missed_grace", "90d"}});
  std::map<std::string, std::int64_t> grace;
  for (const auto& e : service().entries()) {
    grace[e.name] = e.grace;
    EXPECT_EQ(e.anchor, 7);
  }
  EXPECT_EQ(grace, (std::map<std::string, std::int64_t>{{"long", 2678400}, {"plain", 3600}}));
}

TEST_F(Service, FiringStoresTheAnchorFirstAndRunsOnce) {
  put_destination("s3");
  auto fake = std::make_shared<FakeVolumes>();
  options.volumes = fake;
  service().create(org, volume_spec("nightly"));
  const Entry entry{org, "nightly", kyv_core::cron::Schedule::parse_in("0 3 * * *", 0), 0, 3600};
  const auto anchor = service().get(org, "nightly").anchor;
  service().fire(entry, anchor, false);  // not above the anchor: nothing
  EXPECT_TRUE(service().runs(org, "nightly").ids().empty());
  const std::int64_t due = anchor + 600;
  service().fire(entry, due, true);
  service().fire(entry, due, true);
  EXPECT_EQ(service().get(org, "nightly").anchor, due);
  auto ids = service().runs(org, "nightly").ids();
  ASSERT_EQ(ids.size(), 1u);
  auto run = testing::finished(service().runs(org, "nightly"), ids[0]);
  EXPECT_EQ(run.trigger, RunTrigger::Missed);
  EXPECT_EQ(run.by, "schedule");
  EXPECT_EQ(run.scheduled_for, due);
  EXPECT_EQ(run.status, RunStatus::Succeeded);
  service().advance(entry, due + 99999);
  EXPECT_EQ(service().get(org, "nightly").anchor, due + 99999);
}

TEST_F(Service, TheVolumeRunFrameRecordsTheDetailTheLogAndTheEvent) {
  put_destination("s3");
  auto fake = std::make_shared<FakeVolumes>();
  options.volumes = fake;
  EXPECT_EQ(message_of([&] { service().create(org, volume_spec("x", "missing")); }), "volume missing in pool default not found");
  service().create(org, volume_spec("nightly"));
  auto run = service().run_now(org, "nightly", "ann");
  EXPECT_EQ(run.status, RunStatus::Running);
  auto done = testing::finished(service().runs(org, "nightly"), run.id);
  EXPECT_EQ(done.status, RunStatus::Succeeded);
  EXPECT_EQ(done.kind, "backup");
  EXPECT_EQ(done.by, "ann");
  EXPECT_EQ(done.detail, fake->detail);
  EXPECT_EQ(done.exit_code, std::nullopt);
  EXPECT_EQ(testing::log_of(service().runs(org, "nightly"), run.id), "kyv: exported\n");
  EXPECT_EQ(fake->calls, std::vector<std::string>{"nightly data"});
  EXPECT_EQ(events_of_kind("backup."), std::vector<std::string>{"backup.succeeded data backup nightly of data: k (5 bytes)"});
  auto listed = service().files(org, "nightly");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key, "default/nightly/data-20250101T000000Z.volume.tar.gz");

  fake->failure = "export: the bucket said no";
  ASSERT_TRUE(kyv_test::eventually([&] { return !service().inner()->running->is_running(org, "backup", "nightly"); }));
  auto failed = testing::finished(service().runs(org, "nightly"), service().run_now(org, "nightly", "ann").id);
  EXPECT_EQ(failed.status, RunStatus::Failed);
  EXPECT_EQ(failed.error, "export: the bucket said no");
  EXPECT_EQ(failed.detail, json());
  EXPECT_EQ(testing::log_of(service().runs(org, "nightly"), failed.id), "kyv: exported\nkyv: export: the bucket said no\n");
  EXPECT_EQ(events_of_kind("backup.failed"),
            std::vector<std::string>{"backup.failed data backup nightly of data failed: export: the bucket said no"});
  auto l = taken_lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "kyv serve: data: backup nightly of data failed: export: the bucket said no"),
            l.end());
}

TEST_F(Service, ABusyScheduleIsSkippedOnTimeAndRefusedByHand) {
  put_destination("s3");
  auto fake = std::make_shared<FakeVolumes>();
  fake->hold = true;
  options.volumes = fake;
  service().create(org, volume_spec("nightly"));
  auto first = service().run_now(org, "nightly", "ann");
  fake->wait_entered(1);
  EXPECT_EQ(message_of([&] { service().remove(org, "nightly"); }), "backup nightly is running");
  EXPECT_EQ(message_of([&] { service().run_now(org, "nightly", "bob"); }), "backup nightly is already running");
  EXPECT_EQ(service().runs(org, "nightly").ids().size(), 1u);
  const Entry entry{org, "nightly", kyv_core::cron::Schedule::parse_in("0 3 * * *", 0), 0, 3600};
  service().fire(entry, service().get(org, "nightly").anchor + 60, false);
  auto ids = service().runs(org, "nightly").ids();
  ASSERT_EQ(ids.size(), 2u);
  auto skipped = service().runs(org, "nightly").get(ids[1]);
  EXPECT_EQ(skipped.status, RunStatus::Skipped);
  EXPECT_EQ(skipped.error, "the previous backup was still running");
  EXPECT_EQ(skipped.trigger, RunTrigger::Schedule);
  fake->release();
  EXPECT_EQ(testing::finished(service().runs(org, "nightly"), first.id).status, RunStatus::Succeeded);
  // The skipped run published nothing.
  EXPECT_EQ(events_of_kind("backup.").size(), 1u);
  // Once the run is over, the deletion takes the history with it.
  EXPECT_TRUE(kyv_test::eventually([&] { return !service().inner()->running->is_running(org, "backup", "nightly"); }));
  service().remove(org, "nightly");
  EXPECT_FALSE(fs::exists(service().root(org) / "schedules" / "nightly"));
}

TEST_F(Service, RunHistoryKeepsTheLargerOfKeepAndTen) {
  put_destination("s3");
  auto fake = std::make_shared<FakeVolumes>();
  options.volumes = fake;
  struct Case {
    std::uint32_t keep;
    std::size_t runs, kept;
  };
  for (const auto& c : {Case{3, 12, 10}, Case{25, 27, 25}}) {
    auto s = volume_spec(fmt::format("k{}", c.keep));
    s.keep = c.keep;
    service().create(org, s);
    for (std::size_t i = 0; i < c.runs; ++i) {
      auto run = service().run_now(org, s.name, "ann");
      ASSERT_EQ(testing::finished(service().runs(org, s.name), run.id).status, RunStatus::Succeeded);
      // The schedule is free once its record is final.
      ASSERT_FALSE(service().inner()->running->is_running(org, "backup", s.name));
    }
    EXPECT_EQ(service().runs(org, s.name).ids().size(), c.kept) << c.keep;
  }
}

TEST_F(Service, RestoresAndBackupsOfOneDatabaseShutEachOtherOut) {
  const RestoreRequest req = nightly_shop();
  {
    auto restoring = Running::enter(service().inner()->running, org, "restore", "shop", true);
    EXPECT_EQ(message_of([&] { service().run_now(org, "nightly", "ann"); }),
              "a restore into shop is running; back it up once it finishes");
    EXPECT_TRUE(service().runs(org, "nightly").ids().empty());
    const Entry entry{org, "nightly", kyv_core::cron::Schedule::parse_in("0 3 * * *", 0), 0, 3600};
    service().fire(entry, service().get(org, "nightly").anchor + 60, false);
    auto ids = service().runs(org, "nightly").ids();
    ASSERT_EQ(ids.size(), 1u);
    auto skipped = service().runs(org, "nightly").get(ids[0]);
    EXPECT_EQ(skipped.status, RunStatus::Skipped);
    EXPECT_EQ(skipped.error, "a restore into shop is running");
    EXPECT_EQ(message_of([&] { service().restore(org, req, "ann"); }), "a restore into shop is already running");
  }
  {
    auto backing_up = Running::enter(service().inner()->running, org, "backup", "nightly", true);
    EXPECT_EQ(message_of([&] { service().restore(org, req, "ann"); }),
              "a backup of shop is running; restore once it finishes");
  }
  EXPECT_TRUE(service().restore_runs(org).ids().empty());
}

TEST_F(Service, ABackupOrARestoreStartsTheMomentTheOthersRecordIsFinal) {
  // Over no incusd both runs fail at once, so each ends within moments of
  // its start; what is held is the order of its last steps.
  const RestoreRequest req = nightly_shop();
  // As a client polling the runs sees it: the record, read in a loop until
  // it is no longer running.
  const auto final_record = [](const RunStore& store, std::uint64_t id) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
      try {
        if (store.get(id).status != RunStatus::Running) return true;
      } catch (const Error&) {
        // not written yet
      }
      std::this_thread::yield();
    }
    return false;
  };
  // Backup, restore, backup, ...: each starts on seeing the one before it
  // finished, 50 times each way.
  auto run = service().run_now(org, "nightly", "ann");
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(final_record(service().runs(org, "nightly"), run.id));
    try {
      run = service().restore(org, req, "ann");
    } catch (const Error& e) {
      FAIL() << "restore after backup: " << e.message();
    }
    ASSERT_TRUE(final_record(service().restore_runs(org), run.id));
    try {
      run = service().run_now(org, "nightly", "ann");
    } catch (const Error& e) {
      FAIL() << "backup after restore: " << e.message();
    }
  }
  ASSERT_TRUE(final_record(service().runs(org, "nightly"), run.id));
  // The schedule, free again, is removed with its whole history.
  service().remove(org, "nightly");
  EXPECT_FALSE(fs::exists(service().root(org) / "schedules" / "nightly"));
}

TEST_F(Service, RestoreRequestsAreCheckedBeforeAnythingIsWritten) {
  put_destination("s3");
  put_database("shop");
  put_database("cart", "mysql");
  put_database("maria", "mariadb");
  auto fake = std::make_shared<FakeVolumes>();
  options.volumes = fake;
  service().create(org, volume_spec("vols"));
  const std::string key = "p/shop-20250101T000000Z.postgres.gz";
  auto req = [](json j) { return kyv_core::record::from_json_value<RestoreRequest>(j); };
  struct Case {
    json request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"destination", "s3"}, {"key", key}}, "restore into `target` (an existing database) or `new` (a database to create), one of them"},
      {{{"destination", "s3"}, {"key", key}, {"target", "shop"}, {"new", {{"name", "x"}}}},
       "restore into `target` (an existing database) or `new` (a database to create), one of them"},
      {{{"backup", "vols"}, {"target", "shop"}},
       "vols backs up a volume: restore it with volume_restore (kyv volume restore), into a new volume"},
      {{{"key", key}, {"target", "shop"}}, "name a `backup`, or a `destination` and `key`"},
      {{{"destination", "s3"}, {"target", "shop"}}, "with `destination`, name the object with `key`"},
      {{{"destination", "s3"}, {"key", "p/data-20250101T000000Z.volume.tar.gz"}, {"target", "shop"}},
       "p/data-20250101T000000Z.volume.tar.gz: not a backup kyv wrote"},
      {{{"destination", "s3"}, {"key", "k"}, {"target", "shop"}}, "k: not a backup kyv wrote"},
      {{{"destination", "s3"}, {"key", key}, {"target", "cart"}, {"confirm", true}},
       key + " is a postgres dump; cart is mysql"},
      {{{"destination", "s3"}, {"key", key}, {"target", "shop"}},
       "restoring replaces the data in database shop; pass confirm: true"},
      {{{"destination", "s3"}, {"key", key}, {"target", "shop"}, {"confirm", false}},
       "restoring replaces the data in database shop; pass confirm: true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { service().restore(org, req(c.request), "ann"); }), c.message) << c.request.dump();
  }
  EXPECT_TRUE(service().restore_runs(org).ids().empty());
  // A key given with a schedule must lie directly under its prefix.
  service().create(org, spec("nightly"));
  EXPECT_EQ(message_of([&] {
              service().restore(org, req({{"backup", "nightly"}, {"key", key}, {"target", "shop"}, {"confirm", true}}),
                                "ann");
            }),
            key + ": not a backup kyv wrote");
  // Keys and sizes of other shapes do not read as a request.
  EXPECT_THROW(req({{"target", "shop"}, {"colour", "red"}}), Error);
  EXPECT_THROW(req({{"new", {{"name", "x"}, {"engine", "redis"}}}}), Error);
  EXPECT_TRUE(compatible(Engine::Mysql, Engine::Mariadb));
  EXPECT_TRUE(compatible(Engine::Mariadb, Engine::Mysql));
  EXPECT_FALSE(compatible(Engine::Postgres, Engine::Mysql));
  EXPECT_FALSE(compatible(Engine::Redis, Engine::Mongodb));
}

TEST_F(Service, ANewDatabaseWithoutItsSourceNeedsAProject) {
  put_destination("s3");
  RestoreRequest req;
  req.destination = "s3";
  req.key = "p/gone-20250101T000000Z.postgres.gz";
  req.new_database = NewDatabase{"fresh", std::nullopt, std::nullopt, std::nullopt};
  auto run = service().restore(org, req, "ann");
  EXPECT_EQ(run.kind, "restore");
  EXPECT_EQ(run.detail, (json{{"key", *req.key}, {"destination", "s3"}, {"target", "fresh"}, {"new", true}, {"engine", "postgres"}}));
  auto done = testing::finished(service().restore_runs(org), run.id);
  EXPECT_EQ(done.status, RunStatus::Failed);
  EXPECT_EQ(done.error, "new: give the project");
  EXPECT_EQ(events_of_kind("restore."),
            std::vector<std::string>{"restore.failed  restore of " + *req.key + " into fresh failed: new: give the project"});
}

TEST_F(Service, ADeletionBesideAStartingRunAndACreationBesideADestinationDeletion) {
  put_destination("s3");
  put_destination("other");
  put_database("shop");
  auto fake = std::make_shared<FakeVolumes>();
  options.volumes = fake;
  // The schedule goes between the manual run's first read and its entry:
  // the run gives the schedule's NotFound and leaves nothing behind.
  service().create(org, volume_spec("nightly"));
  options.hook = [&](Point p) {
    if (p == Point::StartEntered) service().remove(org, "nightly");
  };
  backups.reset();
  EXPECT_NE(message_of([&] { service().run_now(org, "nightly", "ann"); }).find("backup nightly in org default"),
            std::string::npos);
  EXPECT_FALSE(service().inner()->running->is_running(org, "backup", "nightly"));
  EXPECT_FALSE(fs::exists(service().root(org) / "schedules" / "nightly"));

  // The destination goes between creation's first check and its lock.
  options.hook = [&](Point p) {
    if (p == Point::CreateChecked) service().destination_delete(org, "other");
  };
  backups.reset();
  EXPECT_NE(message_of([&] { service().create(org, spec("late", "shop", "other")); }).find("destination other in org default"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(service().backup_path(org, "late")));
}

}  // namespace
}  // namespace kyv_apps::backup
