#include "kyv_apps/volume_backup.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../apps_fixture.h"
#include "kyv_apps/volume_backup/schedule.h"
#include "kyv_core/clock.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/volume.h"
#include "support/poll.h"
#include "support/sim.h"

namespace kyv_apps::volume_backup {
namespace {

namespace fs = std::filesystem;
using kyv_apps::apps::testing::make_secrets;
using kyv_core::error::Error;
using nlohmann::json;

constexpr long long kStart = 1'735'689'600;  // 2025-01-01T00:00:00Z

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

class VolumeService : public ::testing::Test {
 protected:
  void SetUp() override {
    base.socket = sim.socket();
    sim.create_project("kyv-default", {{"features.storage.volumes", "true"}});
    client = base.in_project("kyv-default");
    root = dir.path() / "state";
    fs::create_directories(root);
    secrets = make_secrets(dir.path() / "secrets");
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        base, kyv_core::stack::Store::open(dir.path() / "stacks"), std::chrono::seconds(60), secrets, nullptr));
    apps.emplace(kyv_apps::apps::Apps::bare(root, base, *controller, secrets));
    reopen();
    kyv_core::volume::ensure(client, "default", "data", {});
  }
  void TearDown() override { controller->shutdown(); }

  void reopen() {
    Options o;
    o.clock = &clk;
    o.line = [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
    o.backup_sources = [this](const OrgId&) { return backup_sources; };
    vb.emplace(VolumeBackups::open(root, *apps, o));
  }

  std::vector<kyv_core::stack::controller::Event> events() const { return controller->events(0, 1000).second; }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.kind.value_or(""));
    return out;
  }

  jobs::Run wait_run(const std::string& volume, std::uint64_t id) const {
    const jobs::RunStore store(vb->runs(org, volume));
    jobs::Run r;
    EXPECT_TRUE(kyv_test::eventually([&] {
      r = store.get(id);
      return r.status != jobs::RunStatus::Running;
    }));
    // The record is saved before the event; the registry entry goes last.
    EXPECT_TRUE(kyv_test::eventually([&] { return !vb->inner()->running->is_running(org, "volume", volume); }));
    return r;
  }
  std::string volume_file(const std::string& volume, const std::string& name) const {
    std::ifstream in(sim.state_dir() / "storage-pools" / "default" / "custom" / ("kyv-default_" + volume) / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string snapshot_file(const std::string& volume, const std::string& snap, const std::string& name) const {
    std::ifstream in(sim.state_dir() / "storage-pools" / "default" / "custom-snapshots" / ("kyv-default_" + volume) / snap /
                     name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  kyv_test::Sim sim;
  kyv_core::client::Client base;
  kyv_core::client::Client client;  // in the org's project
  kyv_test::TempDir dir;
  fs::path root;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<kyv_apps::apps::Apps> apps;
  kyv_core::clock::FakeClock clk{kStart};
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::optional<std::string>>> backup_sources;
  std::optional<VolumeBackups> vb;
  OrgId org = OrgId::default_org();
};

TEST_F(VolumeService, UpdateMovesTheAnchorOnlyWhenTheScheduleMoves) {
  const auto first = vb->update(org, "data", json{{"keep", 3}});
  EXPECT_EQ(first.anchor, kStart);
  EXPECT_EQ(first.created_at, static_cast<std::uint64_t>(kStart));
  EXPECT_EQ(first.updated_at, static_cast<std::uint64_t>(kStart));
  EXPECT_EQ(vb->configured(org), std::vector<std::string>{"data"});

  struct Step {
    const char* what;
    json patch;
    bool moves;
  };
  const Step steps[] = {
      {"schedule set", json{{"schedule", "0 3 * * *"}}, true},
      {"keep only", json{{"keep", 5}}, false},
      {"schedule text", json{{"schedule", "0 4 * * *"}}, true},
      {"timezone", json{{"timezone", "+02:00"}}, true},
      {"hook settings", json{{"hook_timeout", "10s"}, {"hook_required", true}}, false},
      {"true to false", json{{"enabled", false}}, false},
      {"false to true", json{{"enabled", true}}, true},
      {"blank schedule", json{{"schedule", "   "}}, true},
      {"null schedule", json{{"schedule", nullptr}}, false},
  };
  std::int64_t anchor = first.anchor;
  for (const auto& s : steps) {
    clk.advance(std::chrono::seconds(10));
    const auto r = vb->update(org, "data", s.patch);
    EXPECT_EQ(r.anchor, s.moves ? clk.unix_seconds() : anchor) << s.what;
    EXPECT_EQ(r.updated_at, static_cast<std::uint64_t>(clk.unix_seconds())) << s.what;
    EXPECT_EQ(*vb->record(org, "data"), r) << s.what;
    anchor = r.anchor;
  }
  EXPECT_FALSE(vb->record(org, "data")->settings.schedule);

  const std::string before = vb->record(org, "data") ? model::record_to_text(*vb->record(org, "data")) : "";
  EXPECT_NE(error_of([&] { vb->update(org, "data", json{{"keeps", 1}}); }).find("volume data: "), std::string::npos);
  EXPECT_NE(error_of([&] { vb->update(org, "data", json(5)); }).find("volume data: "), std::string::npos);
  EXPECT_NE(error_of([&] { vb->update(org, "data", json{{"keep", 0}}); }), "");
  EXPECT_EQ(model::record_to_text(*vb->record(org, "data")), before);
  // An array replaces the settings whole and reads by position.
  const auto by_pos = vb->update(org, "data", json::array({"@daily", nullptr, 2}));
  EXPECT_EQ(by_pos.settings.schedule, "@daily");
  EXPECT_EQ(by_pos.settings.keep, 2u);
  EXPECT_EQ(VolumeBackups::next_run(by_pos), kyv_core::cron::Schedule::parse_in("@daily", 0).next_after(by_pos.anchor));

  EXPECT_EQ(error_of([&] { vb->update(org, "nothere", json::object()); }), "volume nothere in pool default not found");
}

TEST_F(VolumeService, DeleteRefusesAndKeepsTheVolume) {
  kyv_core::volume::ensure(client, "default", "staged", {{"user.kyv.restore-of", "data"}});
  kyv_core::volume::ensure(client, "default", "tmp", {{"user.kyv.temporary", "true"}});
  backup_sources = {{"nightly", std::string("data")}, {"other", std::nullopt}};
  EXPECT_EQ(error_of([&] { vb->remove(org, "staged"); }),
            "staged is a staged restore: volume_restore_discard removes it");
  EXPECT_EQ(error_of([&] { vb->remove(org, "tmp"); }), "tmp is kyv's own, for a backup or restore in progress");
  EXPECT_EQ(error_of([&] { vb->remove(org, "data"); }), "backup nightly backs data up; delete it first (backup_delete)");
  backup_sources.clear();
  {
    auto guard = jobs::Running::enter(vb->inner()->running, org, "volume", "data", true);
    EXPECT_EQ(error_of([&] { vb->remove(org, "data"); }),
              "a snapshot of data is being taken; try again when it is done");
  }
  for (const char* v : {"staged", "tmp", "data"}) EXPECT_TRUE(kyv_core::volume::get(client, "default", v)) << v;

  (void)vb->update(org, "data", json{{"keep", 2}});
  vb->remove(org, "data");
  EXPECT_FALSE(kyv_core::volume::get(client, "default", "data"));
  EXPECT_FALSE(fs::exists(vb->dir(org, "data")));
  EXPECT_EQ(kinds().back(), "volume.deleted");
}

TEST_F(VolumeService, AllowSnapshotsWritesBothKeysOnlyWhenNeeded) {
  sim.create_project("kyv-open", {{"features.storage.volumes", "true"}});
  sim.clear_log();
  VolumeBackups::allow_snapshots(base, OrgId::parse("open"));
  EXPECT_TRUE(sim.requests("PUT").empty());

  sim.create_project("kyv-shut", {{"restricted", "true"}, {"restricted.snapshots", "allow"}});
  const auto shut = base.in_project("kyv-shut");
  kyv_core::volume::ensure(shut, "default", "v", {});
  EXPECT_THROW((void)incus::export_volume(shut, "default", "v", "b"), Error);
  sim.clear_log();
  VolumeBackups::allow_snapshots(base, OrgId::parse("shut"));
  const auto puts = sim.requests("PUT", "/1.0/projects/kyv-shut");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(puts[0]["if_match"].get<std::string>().empty());
  const auto cfg = sim.get("/1.0/projects/kyv-shut")["config"];
  EXPECT_EQ(cfg["restricted.snapshots"], "allow");
  EXPECT_EQ(cfg["restricted.backups"], "allow");
  EXPECT_EQ(cfg["restricted"], "true");
  (void)incus::export_volume(shut, "default", "v", "b");

  // Another writer changed the project between the read and the write: the
  // stale ETag is read again, not taken for a failed snapshot.
  sim.create_project("kyv-raced", {{"restricted", "true"}});
  sim.add_fault({{"kind", "etag"}, {"method", "PUT"}, {"path", "/1.0/projects/kyv-raced"}, {"times", 1}});
  sim.clear_log();
  VolumeBackups::allow_snapshots(base, OrgId::parse("raced"));
  EXPECT_EQ(sim.requests("PUT", "/1.0/projects/kyv-raced").size(), 2u);
  EXPECT_EQ(sim.get("/1.0/projects/kyv-raced")["config"]["restricted.snapshots"], "allow");
  // A project that is not there needs nothing.
  VolumeBackups::allow_snapshots(base, OrgId::parse("gone"));
}

TEST_F(VolumeService, RecoveryMarksRunsLeftRunning) {
  (void)vb->update(org, "data", json::object());
  const jobs::RunStore store(vb->runs(org, "data"));
  auto [run, log] = store.start("snapshot", RunTrigger::Manual, "alice", std::nullopt, kRunsKept);
  log.close();
  reopen();
  const auto r = store.get(run.id);
  EXPECT_EQ(r.status, jobs::RunStatus::Failed);
  EXPECT_EQ(r.error, std::string(jobs::runs::kInterrupted));
}

TEST_F(VolumeService, SnapshotsListNewestFirstAndDeleteByName) {
  incus::snapshot_create(client, "default", "data", "one", "");
  incus::snapshot_create(client, "default", "data", "two", "");
  const auto list = vb->snapshots(org, "data");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "two");
  EXPECT_EQ(error_of([&] { vb->snapshot_delete(org, "data", "three"); }), "snapshot three of volume data not found");
  vb->snapshot_delete(org, "data", "one");
  EXPECT_EQ(vb->snapshots(org, "data").size(), 1u);
  EXPECT_EQ(events().back().message, "snapshot data/one deleted");
}

// The hook scripts of the guest table.
struct Guest {
  const char* name;
  const char* script;  // nullptr: no hook; "fifo": a FIFO in its place
  int mode;
  const char* status = "Running";
};

TEST_F(VolumeService, SnapshotRunsInRealGuests) {
  struct Case {
    const char* what;
    std::vector<Guest> guests;  // running, each mounting the volume at /data
    json settings;
    bool snapshot_taken;
    std::vector<std::pair<std::string, std::string>> hooks;  // (status, error)
    std::string error;
  };
  const std::string marker = "#!/bin/sh\necho \"$KYV_VOLUME $KYV_REASON $KYV_SNAPSHOT\" > /data/marker\necho hooked\n";
  const std::vector<Case> cases = {
      {"no instance", {}, json::object(), true, {}, ""},
      {"absent hook, required", {{"a1", nullptr, 0}}, json{{"hook_required", true}}, true, {{"absent", ""}}, ""},
      {"exit 0", {{"a2", marker.c_str(), 0755}}, json::object(), true, {{"ok", ""}}, ""},
      {"exit 3", {{"a3", "#!/bin/sh\nexit 3\n", 0755}}, json::object(), true, {{"failed", "exited 3"}}, ""},
      {"not executable", {{"a4", "#!/bin/sh\nexit 0\n", 0644}}, json::object(), true,
       {{"failed", "/etc/kyv/pre-snapshot is not executable"}}, ""},
      {"timeout", {{"a5", "#!/bin/sh\nsleep 60\n", 0755}}, json{{"hook_timeout", "2s"}}, true,
       {{"timed_out", "timed out after 2s (killed)"}}, ""},
      {"all stopped", {{"s1", "#!/bin/sh\nexit 3\n", 0755, "Stopped"}}, json{{"hook_required", true}}, true, {}, ""},
      // incusd refuses the HEAD of a FIFO; the run goes on without reading it.
      {"a FIFO at the hook's path", {{"f1", "fifo", 0644}}, json::object(), true, {{"failed", "looking for it: *"}}, ""},
      {"first of two fails, required",
       {{"a6", "#!/bin/sh\nexit 3\n", 0755}, {"a7", marker.c_str(), 0755}},
       json{{"hook_required", true}},
       false,
       {},
       "the pre-snapshot hook in a6 failed (exited 3); hook_required is set, so no snapshot was taken"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string volume = fmt::format("v{}", n++);
    kyv_core::volume::ensure(client, "default", volume, {});
    for (const auto& g : c.guests) {
      sim.add_instance(g.name, "kyv-default", g.status, "container",
                       {{"devices", {{"data", {{"type", "disk"}, {"pool", "default"}, {"source", volume}, {"path", "/data"}}}}}});
      if (g.script) {
        const fs::path hook = sim.rootfs(g.name, "kyv-default") / "etc" / "kyv" / "pre-snapshot";
        fs::create_directories(hook.parent_path());
        if (std::string(g.script) == "fifo") {
          // Nothing may ever read it: a read would block for ever.
          ASSERT_EQ(::mkfifo(hook.c_str(), 0644), 0);
          continue;
        }
        std::ofstream(hook) << g.script;
        ::chmod(hook.c_str(), static_cast<mode_t>(g.mode));
      }
    }
    if (!c.settings.empty()) (void)vb->update(org, volume, c.settings);
    clk.advance(std::chrono::seconds(1));
    const auto started = vb->snapshot(org, volume, NameChoice::manual(), Origin{"alice", RunTrigger::Manual, {}});
    ASSERT_TRUE(started);
    const jobs::Run r = wait_run(volume, started->id);
    const auto snaps = incus::snapshots(client, "default", volume);
    EXPECT_EQ(snaps.size(), c.snapshot_taken ? 1u : 0u);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, jobs::RunStatus::Succeeded) << r.error.value_or("");
      ASSERT_TRUE(r.detail.is_object());
      EXPECT_EQ(r.detail["volume"], volume);
      ASSERT_EQ(r.detail["hooks"].size(), c.hooks.size()) << r.detail.dump();
      for (std::size_t i = 0; i < c.hooks.size(); ++i) {
        EXPECT_EQ(r.detail["hooks"][i]["status"], c.hooks[i].first);
        const std::string want = c.hooks[i].second, got = r.detail["hooks"][i].value("error", "");
        if (want.ends_with("*")) {
          EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
        } else {
          EXPECT_EQ(got, want);
        }
      }
      EXPECT_EQ(kinds().back(), "volume.snapshot.created");
    } else {
      EXPECT_EQ(r.status, jobs::RunStatus::Failed);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(kinds().back(), "volume.snapshot.failed");
    }
    if (std::string(c.what) == "exit 0") {
      // The marker was written before the snapshot's content was taken.
      ASSERT_EQ(snaps.size(), 1u);
      EXPECT_EQ(snapshot_file(volume, snaps[0].name, "marker"),
                fmt::format("{} snapshot {}\n", volume, snaps[0].name));
    }
    if (std::string(c.what) == "first of two fails, required") {
      EXPECT_EQ(volume_file(volume, "marker"), "");
    }
    if (std::string(c.what) == "absent hook, required") {
      // No hook is nothing to run, not a failure the log reports.
      const auto log = jobs::RunStore(vb->runs(org, volume)).log(started->id, 0).text;
      EXPECT_NE(log.find("kyv: a1 has no /etc/kyv/pre-snapshot; skipped\n"), std::string::npos) << log;
    }
  }
}

TEST_F(VolumeService, ARunBesideARunningOneAndScheduledPruning) {
  {
    auto guard = jobs::Running::enter(vb->inner()->running, org, "volume", "data", true);
    EXPECT_FALSE(vb->snapshot(org, "data", NameChoice::manual(), Origin{"alice", RunTrigger::Manual, {}}));
    EXPECT_TRUE(jobs::RunStore(vb->runs(org, "data")).ids().empty());
    EXPECT_FALSE(vb->snapshot(org, "data", NameChoice::scheduled(), Origin{"schedule", RunTrigger::Schedule, kStart}));
    const auto ids = jobs::RunStore(vb->runs(org, "data")).ids();
    ASSERT_EQ(ids.size(), 1u);
    const auto r = jobs::RunStore(vb->runs(org, "data")).get(ids[0]);
    EXPECT_EQ(r.status, jobs::RunStatus::Skipped);
    EXPECT_EQ(r.error, "the previous snapshot of this volume was still running");
  }
  EXPECT_NE(error_of([&] {
              (void)vb->snapshot(org, "data", NameChoice::named("auto-x"), Origin{"alice", RunTrigger::Manual, {}});
            }),
            "");

  (void)vb->update(org, "data", json{{"keep", 2}});
  for (const char* s : {"auto-20240101T000000Z", "auto-20240102T000000Z", "auto-20240103T000000Z", "named"}) {
    incus::snapshot_create(client, "default", "data", s, "");
  }
  const auto started = vb->snapshot(org, "data", NameChoice::scheduled(), Origin{"schedule", RunTrigger::Schedule, kStart});
  ASSERT_TRUE(started);
  const jobs::Run r = wait_run("data", started->id);
  ASSERT_EQ(r.status, jobs::RunStatus::Succeeded) << r.error.value_or("");
  EXPECT_EQ(r.detail["snapshot"], "auto-20250101T000000Z");
  EXPECT_EQ(r.detail["pruned"], json::array({"auto-20240102T000000Z", "auto-20240101T000000Z"}));
  std::vector<std::string> left;
  for (const auto& s : incus::snapshots(client, "default", "data")) left.push_back(s.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"auto-20240103T000000Z", "auto-20250101T000000Z", "named"}));
}

TEST_F(VolumeService, AThreadThatCannotStartFailsItsRun) {
  Options o;
  o.clock = &clk;
  o.line = [](const std::string&) {};
  o.spawn = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  vb.emplace(VolumeBackups::open(root, *apps, o));
  const std::string err = error_of([&] {
    (void)vb->snapshot(org, "data", NameChoice::manual(), Origin{"alice", RunTrigger::Manual, {}});
  });
  EXPECT_TRUE(err.starts_with("start the run: ")) << err;
  const auto ids = jobs::RunStore(vb->runs(org, "data")).ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(jobs::RunStore(vb->runs(org, "data")).get(ids[0]).status, jobs::RunStatus::Failed);
  EXPECT_FALSE(jobs::Running::enter(vb->inner()->running, org, "volume", "data", true) == std::nullopt);
}

TEST_F(VolumeService, ScheduleEntriesFireAndAdvance) {
  schedule::Schedule sched(*vb);
  EXPECT_TRUE(sched.entries().empty());
  (void)vb->update(org, "data", json{{"schedule", "* * * * *"}, {"missed_grace", "40d"}});
  kyv_core::volume::ensure(client, "default", "off", {});
  (void)vb->update(org, "off", json{{"schedule", "* * * * *"}, {"enabled", false}});
  kyv_core::volume::ensure(client, "default", "broken", {});
  (void)vb->update(org, "broken", json{{"schedule", "* * * * *"}});
  {
    VolumeRecord r = *vb->record(org, "broken");
    r.settings.missed_grace = "soon";
    VolumeBackups::save(root, org, "broken", r);
  }
  auto entries = sched.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "data");
  EXPECT_EQ(entries[0].grace, 2678400);
  EXPECT_EQ(entries[0].anchor, kStart);

  // At or before the anchor: nothing.
  sched.fire(entries[0], kStart, false);
  EXPECT_TRUE(jobs::RunStore(vb->runs(org, "data")).ids().empty());

  // A late slot: trigger missed, scheduled_for the slot, named at the run.
  clk.advance(std::chrono::seconds(300));
  sched.fire(entries[0], kStart + 60, true);
  EXPECT_EQ(vb->record(org, "data")->anchor, kStart + 60);
  auto ids = jobs::RunStore(vb->runs(org, "data")).ids();
  ASSERT_EQ(ids.size(), 1u);
  const jobs::Run r = wait_run("data", ids[0]);
  EXPECT_EQ(r.trigger, RunTrigger::Missed);
  EXPECT_EQ(r.scheduled_for, kStart + 60);
  EXPECT_EQ(r.by, "schedule");
  EXPECT_EQ(r.detail["snapshot"], "auto-" + kyv_core::cron::compact_utc(kStart + 300));

  // During a run: the anchor moves and the run is skipped, with no event.
  const auto before = events().size();
  {
    auto guard = jobs::Running::enter(vb->inner()->running, org, "volume", "data", true);
    sched.fire(entries[0], kStart + 120, false);
  }
  EXPECT_EQ(vb->record(org, "data")->anchor, kStart + 120);
  ids = jobs::RunStore(vb->runs(org, "data")).ids();
  EXPECT_EQ(jobs::RunStore(vb->runs(org, "data")).get(ids.back()).status, jobs::RunStatus::Skipped);
  EXPECT_EQ(events().size(), before);

  // Advance counts from now.
  sched.advance(entries[0], kStart + 1000);
  EXPECT_EQ(vb->record(org, "data")->anchor, kStart + 1000);

  // A volume gone from incusd: a failed run and one failed event.
  sim.request("DELETE", "/1.0/storage-pools/default/volumes/custom/data?project=kyv-default");
  sched.fire(entries[0], kStart + 1020, false);
  ids = jobs::RunStore(vb->runs(org, "data")).ids();
  const jobs::Run failed = jobs::RunStore(vb->runs(org, "data")).get(ids.back());
  EXPECT_EQ(failed.status, jobs::RunStatus::Failed);
  EXPECT_EQ(failed.error, "volume data in pool default not found");
  const auto all = kinds();
  EXPECT_EQ(all.back(), "volume.snapshot.failed");
  EXPECT_EQ(std::count(all.begin() + static_cast<long>(before), all.end(), "volume.snapshot.failed"), 1);
}

}  // namespace
}  // namespace kyv_apps::volume_backup
