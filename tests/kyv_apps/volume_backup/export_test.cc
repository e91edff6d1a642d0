/*
 * Runs volume backups and staged restores end to end against a simulated incusd and radosgw
 * buckets, then checks the outcome from outside with rclone, the simulator's state and its request
 * log. The base fixture makes the volume data with two known files, opens VolumeBackups on a fake
 * clock and hands it to the backup service. Tests read the stamp before starting a run, because
 * snapshot, temporary copy, object and staged volume are all named by it. Runs go on in the
 * background and are waited for by id. The restore fixture builds on the first and moves the clock
 * after a restore, so the next staged volume gets a new name.
 */
#include "kyv_apps/volume_backup/export.h"

#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../backup/fixture.h"
#include "../s3/rgw_support.h"
#include "kyv_core/cron.h"
#include "kyv_core/process.h"
#include "kyv_core/volume.h"
#include "kyv_apps/volume_backup/incus.h"
#include "kyv_apps/volume_backup/restore.h"

namespace kyv_apps::volume_backup::export_ {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyv_apps::backup::BackupSpec;
using kyv_apps::backup::Compression;
using kyv_apps::backup::testing::finished;
using kyv_apps::backup::testing::log_of;
using kyv_apps::jobs::RunStatus;
using nlohmann::json;

// Volume backups on the simulator into radosgw buckets, on a clock that
// moves only when slept on, so the names an export makes are known.
class RgwVolumeExports : public kyv_apps::backup::testing::SimBackups {
 protected:
  void SetUp() override {
    SimBackups::SetUp();
    // A skip in the base SetUp returns here like any other call, so without this check the rest
    // would go on with a fixture that was not set up.
    if (IsSkipped()) return;
    icl = client.in_project("kyv-acme");
    kyv_core::volume::ensure(icl, "default", "data", {});
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // anything can snapshot it. There is no newline, which lets the tests compare with exactly
    // "one".
    std::ofstream(volume_dir("data") / "hello.txt") << "one";
    fs::create_directories(volume_dir("data") / "sub");
    std::ofstream(volume_dir("data") / "sub" / "two.bin") << std::string(300000, 'z');
    Options o;
    // The options take a pointer to the fixture's clock, so clk has to outlive vb. It does because
    // it is declared first, and members are destroyed in reverse order.
    o.clock = &clk;
    vb.emplace(VolumeBackups::open(root, *apps, o));
    // Needs vb to be filled already, since Side is built from it. Without this step the service
    // has no volume side for the schedules below.
    service().set_volumes(std::make_shared<const Side>(*vb));
  }

  // The directory name joins the incus project and the volume, so data lies in
  // custom/kyv-acme_data. Writing there changes the live volume without going through incusd.
  fs::path volume_dir(const std::string& volume) const {
    return sim.state_dir() / "storage-pools" / "default" / "custom" / ("kyv-acme_" + volume);
  }
  // Starts from the ordinary spec with an empty second argument, where a database schedule names
  // its app, and sets the volume instead. The volume is fixed to data; a test that wants another
  // one overwrites the field.
  BackupSpec volume_spec(const std::string& name, const std::string& dest, Compression c, std::uint32_t keep = 7) {
    BackupSpec s = spec(name, "", dest, c, keep);
    s.volume = "data";
    return s;
  }
  // run_now answers before the backup is done, so the run is followed by its id until it has
  // finished, whether it succeeded or failed. Callers check the status themselves.
  jobs::Run run(const std::string& schedule) {
    auto started = service().run_now(org, schedule, "ann");
    auto r = finished(service().runs(org, schedule), started.id);
    settled("backup", schedule);
    return r;
  }
  // A shell pipeline run against the cluster with rclone's settings.
  std::string sh(const std::string& script) {
    // The script is put between single quotes for the inner shell, so it must not contain a single
    // quote itself.
    auto r = kyv_core::process::run_collected(
        {"sh", "-c", kyv_apps::s3::testing::peer_env((dir.path() / "peer").string()) + " sh -c '" + script + "'"});
    // A pipeline reports the status of its last command, so for "rclone cat x | wc -c" this checks
    // wc. The callers compare the output too, which is where a short read shows.
    EXPECT_TRUE(r && WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) << script << ": " << (r ? r->err : "");
    return r ? r->out : "";
  }
  // What the export left in incusd beside the volume itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // Every snapshot of data counts, including one a test made itself, so an empty result is
    // expected just where the test took none.
    for (const auto& s : sim.get("/1.0/storage-pools/default/volumes/custom/data/snapshots?project=kyv-acme")) {
      out.push_back(s.get<std::string>());
    }
    for (const auto& v : sim.get("/1.0/storage-pools/default/volumes/custom?project=kyv-acme")) {
      const std::string p = v.get<std::string>();
      // Matches the temporary copies, such as data-backup-20250101T000000Z. The volume data itself
      // and staged data-restore- volumes do not match.
      if (p.find("/custom/data-backup-") != std::string::npos) out.push_back(p);
    }
    return out;
  }
  // Turns the simulator's log into strings such as "DELETE /1.0/...?project=kyv-acme", query
  // included. Requests about operations are dropped: they are the waiting between the steps, not
  // the steps.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& e : sim.log()) {
      const std::string path = e["path"].get<std::string>();
      if (!path.starts_with("/1.0/operations/")) out.push_back(e["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  // Has to be read before the run it is compared with, since an export may sleep on the clock and
  // so move it.
  std::string stamp() { return kyv_core::cron::compact_utc(clk.unix_seconds()); }

  kyv_core::clock::FakeClock clk{kyv_core::clock::system().unix_seconds()};
  kyv_core::client::Client icl;
  // Optional because it can be opened only once SetUp has the root and the apps; it stays empty in
  // a skipped test.
  std::optional<VolumeBackups> vb;
};

TEST_F(RgwVolumeExports, ObjectsUnpackToTheVolumesFilesUnderTheSchedulesPrefix) {
  struct Case {
    std::string dest_prefix;
    Compression compression;
    std::string prefix;  // of the key, before the schedule's name
    std::string suffix;
    std::string decompress;
  };
  // The prefixes cover slashes at both ends, no prefix, and slashes alone. "/backups/" becomes
  // "backups/acme/", while "" and "//" both come down to "acme/", so no key starts with a slash or
  // holds an empty part.
  const std::vector<Case> cases{
      {"/backups/", Compression::Zstd, "backups/acme/", ".volume.tar.zst", "zstd -dc"},
      {"", Compression::Gzip, "acme/", ".volume.tar.gz", "gzip -dc"},
      {"//", Compression::None, "acme/", ".volume.tar", "cat"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The same name serves as destination and schedule, so v0, v1 and v2 keep their objects and
    // listings apart.
    const std::string name = fmt::format("v{}", i++);
    SCOPED_TRACE(name);
    auto d = rgw_destination(name, c.dest_prefix);
    service().create(org, volume_spec(name, name, c.compression));
    const std::string s = stamp();
    auto r = run(name);
    ASSERT_EQ(r.status, RunStatus::Succeeded) << r.error.value_or("") << log_of(service().runs(org, name), r.id);
    // For the first case with a stamp of 20250101T000000Z this gives
    // backups/acme/v0/data-20250101T000000Z.volume.tar.zst.
    const std::string key = c.prefix + name + "/data-" + s + c.suffix;
    EXPECT_EQ(r.detail["key"], key);
    EXPECT_EQ(r.detail["volume"], "data");
    EXPECT_EQ(r.detail["destination"], name);
    EXPECT_EQ(r.detail["hooks"], json::array());
    EXPECT_EQ(r.detail["pruned"], json::array());
    const std::string log = log_of(service().runs(org, name), r.id);
    EXPECT_NE(log.find(fmt::format("kyv: snapshotting data as kyv-backup-{}, exporting it to s3://{}/{}", s,
                                   d.bucket, key)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("kyv: verified: {} is {} bytes", key, r.detail["size"].get<std::uint64_t>())),
              std::string::npos)
        << log;

    // rclone reads the object back; decompressed it is incusd's backup
    // file of the copy, of the length read from incusd.
    const std::string object = fmt::format("rgw:{}/{}", d.bucket, key);
    // size is the length of the object as stored. stoull stops at the newline wc prints, so the
    // text needs no trimming.
    EXPECT_EQ(std::stoull(sh(fmt::format("rclone cat {} | wc -c", object))), r.detail["size"].get<std::uint64_t>());
    // dump_bytes is the length before compression. In the uncompressed case the decompressor is
    // cat, so both counts come out the same.
    EXPECT_EQ(std::stoull(sh(fmt::format("rclone cat {} | {} | wc -c", object, c.decompress))),
              r.detail["dump_bytes"].get<std::uint64_t>());
    const std::string listing = sh(fmt::format("rclone cat {} | {} | tar -t", object, c.decompress));
    EXPECT_NE(listing.find("backup/index.yaml"), std::string::npos) << listing;
    // With -O tar writes the member to standard output, so its content comes back as the result
    // and nothing is unpacked on disk.
    EXPECT_EQ(sh(fmt::format("rclone cat {} | {} | tar -xO backup/volume/hello.txt", object, c.decompress)), "one");
    EXPECT_EQ(sh(fmt::format("rclone cat {} | {} | tar -xO backup/volume/sub/two.bin | wc -c", object,
                             c.decompress)),
              "300000\n");

    // The schedule's listing names the volume and the compression.
    auto files = service().files(org, name);
    // Fatal on a mismatch, because the checks below index the first element.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].key, key);
    EXPECT_EQ(files[0].volume, "data");
    EXPECT_EQ(files[0].compression, c.compression);
    EXPECT_FALSE(files[0].engine);
    // The listed time is the stamp of the name in another form: 20250101T000000Z reads as
    // 2025-01-01T00:00:00Z.
    EXPECT_EQ(files[0].taken_at, kyv_core::cron::rfc3339(*kyv_core::cron::parse_compact_utc(s)));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Time stands still unless it is slept on or advanced, so this gives the next case a stamp of
    // its own.
    clk.advance(1s);
  }
}

// The schedule keeps two. Four objects count here: the new export and those of 2022, 2021 and
// 2020. The first two stay and the other two go.
TEST_F(RgwVolumeExports, PruningKeepsTheNewestAndNeverTouchesOtherObjects) {
  auto d = rgw_destination("p", "");
  service().create(org, volume_spec("nightly", "p", Compression::Gzip, 2));
  auto s3c = service().client(org, d);
  const std::string prefix = "acme/nightly/";
  // Each is foreign for its own reason: the first has no stamp, the second is a database dump, and
  // the third has a proper volume name but lies one level deeper than the schedule's own objects.
  const std::vector<std::string> foreign{prefix + "notes.txt", prefix + "db-20200101T000000Z.postgres.sql.gz",
                                         prefix + "deeper/data-20200101T000000Z.volume.tar.gz"};
  for (const auto& k : foreign) s3c.put(k, "x");
  s3c.put(prefix + "data-20200101T000000Z.volume.tar.gz", "old");
  // Its suffix differs from the schedule's gzip and it is still pruned, so a change of compression
  // does not strand older backups.
  s3c.put(prefix + "data-20210101T000000Z.volume.tar", "older but newer");
  // The suffix appears twice in this name, so the volume must be read as everything before the
  // stamp: data.volume.tar. Splitting at the first ".volume.tar" would give data.
  s3c.put(prefix + "data.volume.tar-20220101T000000Z.volume.tar.zst", "a volume named with the suffix");

  auto r = run("nightly");
  ASSERT_EQ(r.status, RunStatus::Succeeded) << r.error.value_or("");
  // Shows that the 2022 object of the other volume name takes up one of the two places. Were it
  // not counted, the 2021 object would have been kept. The pruned keys are reported newest first.
  EXPECT_EQ(r.detail["pruned"],
            json({prefix + "data-20210101T000000Z.volume.tar", prefix + "data-20200101T000000Z.volume.tar.gz"}));
  const std::string log = log_of(service().runs(org, "nightly"), r.id);
  EXPECT_NE(log.find("kyv: pruned " + prefix + "data-20200101T000000Z.volume.tar.gz"), std::string::npos) << log;
  for (const auto& k : foreign) EXPECT_TRUE(s3c.head(k)) << k;
  EXPECT_TRUE(s3c.head(prefix + "data.volume.tar-20220101T000000Z.volume.tar.zst"));
  EXPECT_TRUE(s3c.head(r.detail["key"].get<std::string>()));
  // The listing holds only volume backups, newest first.
  auto files = service().files(org, "nightly");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].key, r.detail["key"]);
  EXPECT_EQ(files[1].volume, "data.volume.tar");
  EXPECT_EQ(files[1].compression, Compression::Zstd);
}

TEST_F(RgwVolumeExports, AnEmptyExportFailsAndLeavesNothingInIncusdOrTheBucket) {
  auto d = rgw_destination("e", "");
  service().create(org, volume_spec("nightly", "e", Compression::Zstd));
  const std::string s = stamp();
  // The temporary volume the export is read from. Its name can be known before the run because the
  // clock does not move in between.
  const std::string temporary = "/1.0/storage-pools/default/volumes/custom/data-backup-" + s;
  // Replaces the download of the export with a 200 answer that has no body, so no request fails
  // and the length alone can reveal the problem.
  sim.add_fault({{"kind", "raw_body"}, {"method", "GET"}, {"path", temporary + "/backups/kyv/export"},
                 {"status", 200}, {"message", ""}});
  // Drops the requests made while setting up, so that calls() below holds those of the run.
  sim.clear_log();
  auto r = run("nightly");
  ASSERT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(r.error, "the export was empty");
  const auto c = calls();
  // Compares the whole string, so method, path and project must all match. The checks show that
  // the calls were made, not in which order.
  auto has = [&](const std::string& call) { return std::find(c.begin(), c.end(), call) != c.end(); };
  EXPECT_TRUE(has("POST /1.0/storage-pools/default/volumes/custom/data/snapshots?project=kyv-acme"));
  EXPECT_TRUE(has("DELETE " + temporary + "/backups/kyv?project=kyv-acme")) << ::testing::PrintToString(c);
  EXPECT_TRUE(has("DELETE " + temporary + "?project=kyv-acme")) << ::testing::PrintToString(c);
  EXPECT_TRUE(has("DELETE /1.0/storage-pools/default/volumes/custom/data/snapshots/kyv-backup-" + s +
                  "?project=kyv-acme"))
      << ::testing::PrintToString(c);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Lists the whole bucket rather than the schedule's prefix, so an object left under any key
  // would be seen.
  EXPECT_TRUE(service().client(org, d).list("").empty());
}

TEST_F(RgwVolumeExports, AFailedSnapshotDeleteIsLoggedAndTheBackupStands) {
  rgw_destination("f", "");
  service().create(org, volume_spec("nightly", "f", Compression::Gzip));
  const std::string s = stamp();
  // Fails the operation that deletes the snapshot, a step that comes after the data has been
  // exported. That is why the run is still expected to succeed.
  sim.add_fault({{"kind", "op_fail"}, {"method", "DELETE"},
                 {"path", "/1.0/storage-pools/default/volumes/custom/data/snapshots/kyv-backup-" + s},
                 {"message", "the disk is busy"}});
  auto r = run("nightly");
  ASSERT_EQ(r.status, RunStatus::Succeeded) << r.error.value_or("");
  const std::string log = log_of(service().runs(org, "nightly"), r.id);
  // The prefix and the reason are looked for separately, so the wording between them may change.
  EXPECT_NE(log.find("kyv: deleting snapshot kyv-backup-" + s + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("the disk is busy"), std::string::npos) << log;
}

TEST_F(RgwVolumeExports, TwoSchedulesOfOneVolumeInOneSecondBothSucceed) {
  rgw_destination("a", "");
  rgw_destination("b", "");
  // Both names have three letters, so "acme/one/" and "acme/two/" are nine characters each.
  // Cutting nine off the keys below leaves data-, the stamp and the suffix, so they can differ by
  // the stamp alone.
  service().create(org, volume_spec("one", "a", Compression::Gzip));
  service().create(org, volume_spec("two", "b", Compression::Gzip));
  // Both runs are started before either is waited for; waiting in between could let the first
  // finish before the second picks its names.
  const auto first = service().run_now(org, "one", "ann");
  const auto second = service().run_now(org, "two", "ann");
  auto r1 = finished(service().runs(org, "one"), first.id);
  auto r2 = finished(service().runs(org, "two"), second.id);
  ASSERT_EQ(r1.status, RunStatus::Succeeded) << r1.error.value_or("");
  ASSERT_EQ(r2.status, RunStatus::Succeeded) << r2.error.value_or("");
  // The second took the next second: its names differ from the first's.
  EXPECT_NE(r1.detail["key"].get<std::string>().substr(9), r2.detail["key"].get<std::string>().substr(9));
  // Nothing in this test advances the clock, so any movement comes from an export that waited for
  // a free second.
  EXPECT_GT(clk.slept(), 0s);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RgwVolumeExports, VolumeSchedulesNeedTheVolume) {
  rgw_destination("m", "");
  BackupSpec s = volume_spec("gone", "m", Compression::Gzip);
  s.volume = "missing";
  try {
    service().create(org, s);
    // Reached only if create accepted the spec. ADD_FAILURE records the failure without throwing,
    // so the handler below does not see it.
    ADD_FAILURE() << "created";
  } catch (const kyv_core::error::Error& e) {
    EXPECT_EQ(e.message(), "volume missing in pool default not found");
  }
  // A volume gone since the schedule was made fails its run.
  service().create(org, volume_spec("later", "m", Compression::Gzip));
  kyv_core::volume::remove(icl, "default", "data");
  auto r = run("later");
  EXPECT_EQ(r.status, RunStatus::Failed);
  // Once the schedule exists the same problem is no longer thrown at the caller; it is found in
  // the run's error.
  EXPECT_EQ(r.error, "volume data in pool default not found");
}

// The start time is the limit: a stamp 60 seconds before it is swept, while one equal to it stays,
// since it may belong to an export begun after the start.
TEST_F(RgwVolumeExports, TheStartSweepsWhatStoppedExportsLeftAndNothingNewer) {
  const std::int64_t start = clk.unix_seconds();
  const std::string before = kyv_core::cron::compact_utc(start - 60);
  const std::string after = kyv_core::cron::compact_utc(start);
  VolumeBackups::allow_snapshots(icl, org);
  for (const auto& s : {before, after}) {
    const std::string temp = "data-backup-" + s;
    kyv_core::volume::ensure(icl, "default", temp, {});
    // Labels the volume as a temporary copy, as the sweep expects of an export's leftovers. The
    // mine-backup- volume below has an old stamp but no label, and must survive.
    incus::set_config(icl, "default", temp, {{std::string(incus::temporary_key), "true"}});
    incus::snapshot_create(icl, "default", "data", "kyv-backup-" + s, "kyv backup");
  }
  // An ordinary volume named like a copy, and the user's own snapshot.
  kyv_core::volume::ensure(icl, "default", "mine-backup-" + before, {});
  incus::snapshot_create(icl, "default", "data", "kyv-backup-notastamp", "");
  vb->sweep_leftovers(start);
  std::vector<std::string> snaps;
  for (const auto& s : incus::snapshots(icl, "default", "data")) snaps.push_back(s.name);
  // Sorted so that the comparison does not depend on the order incusd lists them in. Digits sort
  // before letters, which puts the stamped name first.
  std::sort(snaps.begin(), snaps.end());
  EXPECT_EQ(snaps, (std::vector<std::string>{"kyv-backup-" + after, "kyv-backup-notastamp"}));
  EXPECT_FALSE(kyv_core::volume::get(icl, "default", "data-backup-" + before));
  EXPECT_TRUE(kyv_core::volume::get(icl, "default", "data-backup-" + after));
  EXPECT_TRUE(kyv_core::volume::get(icl, "default", "mine-backup-" + before));
}

// Staged restores, from a snapshot and from an exported object, beside
// the live volume.
class RgwVolumeRestores : public RgwVolumeExports {
 protected:
  // Runs one restore to its end and returns the run, failed or not. The staged volume is named by
  // the current second, so a test that needs the name reads stamp() before calling this.
  jobs::Run restored(const restore::VolumeRestoreRequest& request) {
    // Inside this method run is the restore's run and hides the fixture's method of the same name.
    auto [run, staged] = restore::restore(*vb, service(), org, request, "ann");
    const auto store = service().restore_runs(org);
    auto r = finished(store, run.id);
    // The record may read finished a moment before the entry for the staged volume is released.
    // Waiting for both keeps a discard that follows from being refused as still running.
    EXPECT_TRUE(kyv_test::eventually([&] { return !vb->inner()->running->is_running(org, "restore", staged.volume); }));
    // The next restore of the same volume would otherwise get the same staged name and be refused.
    clk.advance(1s);
    return r;
  }
  // Gives the message of a request refused at once, or an empty string if it was accepted. An
  // accepted restore goes on in the background, and its later failure does not show here.
  std::string restore_error(const restore::VolumeRestoreRequest& request) {
    try {
      (void)restore::restore(*vb, service(), org, request, "ann");
    } catch (const kyv_core::error::Error& e) {
      return e.message();
    }
    return "";
  }
};

TEST_F(RgwVolumeRestores, SnapshotsAndObjectsAreStagedMountedListedAndDiscarded) {
  rgw_destination("r", "");
  service().create(org, volume_spec("nightly", "r", Compression::Zstd));
  ASSERT_EQ(run("nightly").status, RunStatus::Succeeded);
  clk.advance(1s);
  VolumeBackups::allow_snapshots(icl, org);
  incus::snapshot_create(icl, "default", "data", "s1", "");
  // Opening the stream truncates the file, so the live volume now differs from both the backup and
  // the snapshot. Reading "one" from a staged volume therefore proves where its data came from.
  std::ofstream(volume_dir("data") / "hello.txt") << "changed since";

  // Nothing uses the volume yet: both stay detached.
  const std::string s1 = stamp();
  // The fields stand in the order volume, snapshot, backup, destination and key, with a last one
  // left empty throughout these tests.
  auto r = restored({"data", "s1", {}, {}, {}, {}});
  ASSERT_EQ(r.status, RunStatus::Succeeded) << r.error.value_or("");
  EXPECT_EQ(r.detail["attached"], false);
  EXPECT_EQ(r.detail["from"], "snapshot:s1");
  const std::string s2 = stamp();
  // Names the schedule without a key, so the restore has to find the object among that schedule's
  // backups itself.
  r = restored({"data", {}, std::string("nightly"), {}, {}, {}});
  ASSERT_EQ(r.status, RunStatus::Succeeded) << r.error.value_or("");
  // "acme/nightly/data-" is 18 characters long; the stamp and the suffix follow it.
  EXPECT_EQ(r.detail["key"].get<std::string>().substr(0, 18), "acme/nightly/data-");
  for (const auto& st : {s1, s2}) {
    std::ifstream in(volume_dir("data-restore-" + st) / "hello.txt");
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "one") << st;
  }
  // The object's copy carried the temporary label; the staged volume
  // must not, or listings would hide it and deletion refuse it.
  const auto imported = kyv_core::volume::get(icl, "default", "data-restore-" + s2);
  ASSERT_TRUE(imported);
  EXPECT_FALSE(imported->config.contains(std::string(incus::temporary_key)));
  EXPECT_EQ(imported->config.at(std::string(incus::restore_of_key)), "data");
  EXPECT_EQ(imported->config.at(std::string(incus::restore_by_key)), "ann");

  auto listed = restore::staged_list(*vb, org, std::string("data"));
  ASSERT_EQ(listed.size(), 2u);
  // Newest first: s2 was staged after s1, so it leads the list.
  EXPECT_EQ(listed[0].volume, "data-restore-" + s2);
  EXPECT_EQ(listed[1].from, "snapshot:s1");
  EXPECT_EQ(listed[1].path, "/restore/" + s1);
  EXPECT_FALSE(listed[1].attached);
  EXPECT_TRUE(restore::staged_list(*vb, org, std::string("other")).empty());

  // A running guest of the volume gets the next one mounted beside it.
  sim.add_instance("web", "kyv-acme", "Running", "container",
                   {{"devices", {{"data", {{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/data"}}}}}});
  const std::string s3 = stamp();
  r = restored({"data", "s1", {}, {}, {}, {}});
  ASSERT_EQ(r.status, RunStatus::Succeeded) << r.error.value_or("");
  EXPECT_EQ(r.detail["attached"], true);
  EXPECT_EQ(r.detail["instance"], "web");
  // The guest's mounts put the staged copy at the restore's path.
  std::optional<std::string> mounted;
  for (const auto& m : sim.get("/sim/mounts/web?project=kyv-acme")) {
    // The path ends in the restore's stamp, so several staged copies can be mounted in one guest
    // without clashing. The source is a directory on the host, which is read directly below.
    if (m["path"] == "/restore/" + s3) mounted = m["source"].get<std::string>();
  }
  ASSERT_TRUE(mounted) << sim.get("/sim/mounts/web?project=kyv-acme").dump();
  {
    std::ifstream in(fs::path(*mounted) / "hello.txt");
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "one");
  }

  // Discarding refuses while the restore holds it, then detaches and
  // deletes only staged volumes.
  {
    // Takes the entry a running restore into this volume would hold, so the refusal can be tested
    // without timing a real one. It is let go at the end of the block, and the discard after it
    // goes through.
    auto held = jobs::Running::enter(vb->inner()->running, org, "restore", "data-restore-" + s3, true);
    try {
      (void)restore::staged_discard(*vb, org, "data", s3);
      ADD_FAILURE() << "discarded";
    } catch (const kyv_core::error::Error& e) {
      EXPECT_EQ(e.message(), "a restore into data-restore-" + s3 + " is running; discard it once it has finished");
    }
  }
  auto answer = restore::staged_discard(*vb, org, "data", s3);
  EXPECT_EQ(answer["detached_from"], nlohmann::ordered_json({"web"}));
  EXPECT_FALSE(kyv_core::volume::get(icl, "default", "data-restore-" + s3));
  for (const auto& m : sim.get("/sim/mounts/web?project=kyv-acme")) EXPECT_NE(m["path"], "/restore/" + s3);
  (void)restore::staged_discard(*vb, org, "data", s1);
  EXPECT_FALSE(kyv_core::volume::get(icl, "default", "data-restore-" + s1));

  // Has the name of a staged restore but none of the labels a restore sets. The name alone must
  // not be enough to have a volume deleted.
  kyv_core::volume::ensure(icl, "default", "data-restore-20200101T000000Z", {});
  try {
    (void)restore::staged_discard(*vb, org, "data", "20200101T000000Z");
    ADD_FAILURE() << "discarded";
  } catch (const kyv_core::error::Error& e) {
    EXPECT_EQ(e.message(), "data-restore-20200101T000000Z is not a staged restore of data; refusing to delete it");
  }
  EXPECT_TRUE(kyv_core::volume::get(icl, "default", "data-restore-20200101T000000Z"));
}

TEST_F(RgwVolumeRestores, RequestsNameOneOriginOfTheVolume) {
  rgw_destination("q", "");
  BackupSpec db = spec("db", "shop", "q");
  // The db schedule names the app shop and its database, so the app is stored before the schedule
  // is created.
  kyv_apps::apps::testing::store_app(root, org,
                                     {{"name", "shop"}, {"project", "shop"}, {"source", {{"database", {{"engine", "postgres"}}}}}});
  service().create(org, db);
  // This schedule is never run, so its prefix holds no objects for a restore to pick.
  service().create(org, volume_spec("empty", "q", Compression::Gzip));
  const std::string one =
      "restore from a `snapshot`, a `backup` (and maybe `key`), or a `destination` and `key`: one of them";
  struct Case {
    restore::VolumeRestoreRequest request;
    std::string error;
  };
  // The cases go from no origin and two origins to origins that do not exist or do not fit the
  // volume. For the last, with a path as volume name, the empty error means that any refusal will
  // do.
  const std::vector<Case> cases{
      {{"data", {}, {}, {}, {}, {}}, one},
      {{"data", std::string("s"), std::string("empty"), {}, {}, {}}, one},
      {{"data", std::string("nope"), {}, {}, {}, {}}, "snapshot nope of volume data not found"},
      {{"data", {}, std::string("db"), {}, {}, {}}, "backup db does not back up volume data"},
      {{"data", {}, std::string("empty"), {}, {}, {}}, "no volume backups under acme/empty/"},
      {{"data", {}, {}, std::string("q"), {}, {}}, "with `destination`, name the object with `key`"},
      {{"data", {}, {}, std::string("q"), std::string("a/notes.txt"), {}}, "a/notes.txt: not a volume backup kyv wrote"},
      {{"../x", std::string("s"), {}, {}, {}, {}}, ""},
  };
  for (const auto& c : cases) {
    const std::string got = restore_error(c.request);
    if (c.error.empty()) {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  // A second restore in the same second is refused.
  VolumeBackups::allow_snapshots(icl, org);
  incus::snapshot_create(icl, "default", "data", "s1", "");
  // Called directly because restored() would wait and then advance the clock, and the second
  // request has to fall in the same second.
  auto [run, staged] = restore::restore(*vb, service(), org, {"data", "s1", {}, {}, {}, {}}, "ann");
  const std::string second = restore_error({"data", "s1", {}, {}, {}, {}});
  // Which message comes depends on how far the first restore has got: its entry may still be held,
  // or the staged volume may already exist. Both are refusals, so either passes.
  EXPECT_TRUE(second == "volume " + staged.volume + " (a restore started this second; try again) already exists" ||
              second == "a restore into " + staged.volume + " is running")
      << second;
  (void)finished(service().restore_runs(org), run.id);
}

TEST_F(RgwVolumeRestores, AnObjectThatDoesNotImportFailsTheRunAndLeavesNoVolume) {
  auto d = rgw_destination("c", "");
  // The key lies outside any schedule's prefix. With a destination and a key given, the object's
  // own name has to fit, not its folder. The plain .tar suffix means no decoder is involved, so it
  // is the import that fails.
  const std::string key = "elsewhere/data-20250101T000000Z.volume.tar";
  service().client(org, d).put(key, std::string(4096, 'x'));
  const std::string s = stamp();
  auto r = restored({"data", {}, {}, std::string("c"), key, {}});
  EXPECT_EQ(r.status, RunStatus::Failed);
  // Asks only for some reason, since the wording comes from the import and is not fixed here.
  EXPECT_FALSE(r.error.value_or("").empty());
  EXPECT_FALSE(kyv_core::volume::get(icl, "default", "data-restore-" + s));
  EXPECT_TRUE(restore::staged_list(*vb, org, std::nullopt).empty());
  const auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& e : controller->events(0, 1000).second) out.push_back(e.kind.value_or(""));
    return out;
  }();
  // Looks at the last event alone, as setting up the destination and starting the restore may have
  // left others before it.
  EXPECT_EQ(kinds.back(), "volume.restore.failed");
}

// An object that does not decode fails its restore within seconds with the
// decoder's reason, however far into the upload the decoder gets: the
// upload to incusd is cut off at once rather than left waiting for its
// answer, and no volume is left behind.
TEST_F(RgwVolumeRestores, AnObjectThatDoesNotDecodeFailsItsRestoreAtOnce) {
  auto d = rgw_destination("c", "");
  // Random bytes hardly compress, so the 3000000 that go in stay above a million after gzip or
  // zstd, and half of the result is still a large upload.
  auto made = [&](const std::string& pipeline) {
    const fs::path out = dir.path() / "made";
    auto r = kyv_core::process::run_collected(
        {"sh", "-c", "head -c 3000000 /dev/urandom | " + pipeline + " > '" + out.string() + "'"});
    EXPECT_TRUE(r && WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) << pipeline;
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string gz = made("gzip -1"), zst = made("zstd -q -1");
  ASSERT_GT(gz.size(), 1000000u);
  ASSERT_GT(zst.size(), 1000000u);
  // Wrong formats fail at the first bytes, while the halved files decode well into the upload
  // before they end. Between them they cover a decoder that stops before and one that stops during
  // the transfer.
  struct Case {
    std::string what;
    std::string suffix;
    std::string body;
    std::string error;
  } cases[] = {
      {"not gzip", ".gz", std::string(1 << 20, 'x'), "gzip: incorrect header check"},
      {"gzip cut off", ".gz", gz.substr(0, gz.size() / 2), "gzip: the data ends inside a member"},
      {"zstd named gzip", ".gz", zst, "gzip: incorrect header check"},
      {"zstd cut off", ".zst", zst.substr(0, zst.size() / 2), "zstd: the data ends inside a frame"},
      {"gzip named zstd", ".zst", gz, "zstd: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter is raised before use, so the stamps run from 20250101 to 20250105. It fills a
    // single digit of the day, which leaves room for nine cases.
    const std::string key = fmt::format("bad/data-2025010{}T000000Z.volume.tar{}", ++n, c.suffix);
    service().client(org, d).put(key, c.body);
    const std::string s = stamp();
    // Measured on the real steady clock, since the fake one stands still while a restore hangs.
    const auto began = std::chrono::steady_clock::now();
    auto r = restored({"data", {}, {}, std::string("c"), key, {}});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(r.status, RunStatus::Failed);
    // Searched for as a part of the error, so text around the decoder's reason is allowed. For
    // gzip data named zstd just the "zstd: " prefix is asked for.
    EXPECT_NE(r.error.value_or("").find(c.error), std::string::npos) << r.error.value_or("");
    EXPECT_FALSE(kyv_core::volume::get(icl, "default", "data-restore-" + s));
  }
  EXPECT_TRUE(restore::staged_list(*vb, org, std::nullopt).empty());
}

// A restore still running when its daemon stops is failed as interrupted
// by the next start.
TEST_F(RgwVolumeRestores, ARestoreItsDaemonStoppedInReadsInterruptedAfterTheRestart) {
  auto d = rgw_destination("c", "");
  const std::string key = "held/data-20250102T000000Z.volume.tar";
  service().client(org, d).put(key, std::string(4096, 'x'));
  // Makes the operation behind the import hang, which holds the restore in the middle of its work
  // for as long as the test needs.
  sim.add_fault({{"kind", "op_hang"}, {"method", "POST"}, {"path", "/1.0/storage-pools/default/volumes/custom"}});
  auto [run, staged] = restore::restore(*vb, service(), org, {"data", {}, {}, std::string("c"), key, {}}, "ann");
  std::vector<std::string> held;
  ASSERT_TRUE(kyv_test::eventually([&] {
    const json ops = sim.get("/1.0/operations?all-projects=true");
    // Emptied on each try, so that the ids kept are those of the last answer and not a sum of
    // several.
    held.clear();
    if (ops.contains("running")) {
      for (const auto& op : ops["running"]) held.push_back(op.get<std::string>());
    }
    return !held.empty();
  }));
  // Confirms that the run is still open before the restart; otherwise the failed status below
  // could come from the restore itself.
  ASSERT_EQ(service().restore_runs(org).get(run.id).status, RunStatus::Running);
  // What the next start opens finds the run its predecessor left.
  const auto restarted = kyv_apps::backup::Backups::open(root, *apps, options);
  // The second Backups opens the same root while the first is still alive, which stands in for a
  // restart. The run must read failed even though its thread is still waiting.
  const auto r = restarted.restore_runs(org).get(run.id);
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(r.error, std::string(jobs::runs::kInterrupted));
  // This process's thread ends once its import does.
  sim.clear_faults();
  // Ends the held operations with an error so the waiting thread can return. The wait below then
  // sees its entry released before the fixture is torn down.
  for (const auto& op : held) sim.finish_operation(op, 400, "stopped");
  EXPECT_TRUE(kyv_test::eventually([&] { return !vb->inner()->running->is_running(org, "restore", staged.volume); }));
}

}  // namespace
}  // namespace kyv_apps::volume_backup::export_
