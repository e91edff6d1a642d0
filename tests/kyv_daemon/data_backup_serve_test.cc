// A managed Postgres through kyv serve's socket on the simulator, backed up
// to the S3 store (radosgw on loopback) and restored into a new database;
// a volume backed up there and staged beside the live volume in its guest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "kyv_apps/backup/fixture.h"
#include "kyv_core/clock.h"
#include "kyv_core/cron.h"
#include "serve_support.h"
#include "support/poll.h"
#include "support/rgw_cluster.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using nlohmann::json;

class DataBackupServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    kyv_apps::backup::testing::add_database_images(sim_);
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }
  json call(const std::string& tool, const json& args, int want = 200) {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    EXPECT_EQ(r.status, want) << tool << ": " << r.body;
    auto v = json::parse(r.body, nullptr, false);
    if (v.is_discarded()) return json();
    return want == 200 ? v.value("result", json()) : v;
  }

  // A destination on the shared cluster, made over the socket.
  void store(const std::string& name, const std::string& bucket) {
    const auto& rgw = kyv_test::shared_rgw();
    auto dest = call("backup_destination_create", {{"name", name},
                                                   {"endpoint", rgw.http_endpoint()},
                                                   {"bucket", bucket},
                                                   {"path_style", true},
                                                   {"access_key", rgw.access_key},
                                                   {"secret_key", rgw.secret_key},
                                                   {"create_bucket", true}});
    ASSERT_EQ(dest["bucket_created"], true) << dest;
  }
  // Standard output of a command in a guest of the default org, or the
  // failure with its standard error.
  std::string in_guest(const std::string& instance, const std::string& script) {
    auto [out, err, code] = kyv_test::run_exec(sim_, instance, {"sh", "-c", script}, "kyv-default");
    return code == 0 ? out : "exit " + std::to_string(code) + ": " + err;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
};

TEST_F(DataBackupServe, ADatabaseIsBackedUpAndRestoredIntoANewOne) {
  const auto& rgw = kyv_test::shared_rgw();
  const std::string bucket = kyv_test::unique_bucket("data-tools");
  call("project_create", {{"name", "shop"}});

  auto made = call("database_create", {{"name", "main-db"}, {"project", "shop"}, {"engine", "PG"}, {"wait", true}});
  EXPECT_EQ(made["database"]["source"]["database"]["engine"], "postgres") << made;
  EXPECT_EQ(made["deployment"]["status"], "done") << made << serve_.err();
  EXPECT_EQ(made["deployment"]["trigger"], "manual") << made;

  auto plain = call("database_get", {{"name", "main-db"}});
  EXPECT_FALSE(plain["connection"].contains("password_value")) << plain;
  EXPECT_EQ(plain["connection"]["password"], json({{"secret", "db.main-db.password"}}));
  auto revealed = call("database_get", {{"name", "main-db"}, {"reveal", true}});
  EXPECT_EQ(revealed["connection"]["password_value"].get<std::string>().size(), 32u) << revealed;
  EXPECT_NE(revealed["connection"]["url_value"].get<std::string>().find(
                revealed["connection"]["password_value"].get<std::string>()),
            std::string::npos);
  EXPECT_EQ(call("database_list", {{"project", "other"}})["databases"], json::array());
  EXPECT_EQ(call("database_list", json::object())["databases"].size(), 1u);
  EXPECT_NE(call("database_list", {{"project", 7}}, 400).value("message", "").find("bad arguments: project: "),
            std::string::npos);

  // A store on loopback, from the local socket.
  auto dest = call("backup_destination_create", {{"name", "store"},
                                                 {"endpoint", rgw.http_endpoint()},
                                                 {"bucket", bucket},
                                                 {"path_style", true},
                                                 {"access_key", rgw.access_key},
                                                 {"secret_key", rgw.secret_key},
                                                 {"create_bucket", true},
                                                 {"test", true}});
  EXPECT_EQ(dest["destination"]["access_key_secret"], "backup.store.access-key") << dest;
  EXPECT_EQ(dest["destination"]["allow_local"], true);
  EXPECT_EQ(dest["bucket_created"], true);
  EXPECT_EQ(dest["test"]["ok"], true) << dest;
  EXPECT_EQ(dest.dump().find(rgw.secret_key), std::string::npos);
  EXPECT_EQ(call("backup_destination_test", {{"name", "store"}})["ok"], true);
  auto wrong = call("backup_destination_create", {{"name", "wrong"},
                                                  {"endpoint", rgw.http_endpoint()},
                                                  {"bucket", bucket},
                                                  {"path_style", true},
                                                  {"access_key", "nobody"},
                                                  {"secret_key", "nothing"},
                                                  {"test", true}});
  EXPECT_EQ(wrong["test"]["ok"], false) << wrong;

  call("backup_create", {{"name", "nightly"}, {"database", "main-db"}, {"destination", "store"}, {"schedule", "@daily"}});
  auto run = call("backup_run", {{"name", "nightly"}, {"wait", true}})["run"];
  EXPECT_EQ(run["status"], "succeeded") << run << serve_.err();
  auto listed = call("backup_list", {{"name", "nightly"}})["backups"];
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0]["files"].is_array()) << listed;
  EXPECT_EQ(listed[0]["files"].size(), 1u) << listed;
  EXPECT_EQ(listed[0]["last_run"]["id"], run["id"]);
  auto log = call("backup_run_log", {{"name", "nightly"}, {"run", run["id"]}});
  EXPECT_TRUE(log["finished"].get<bool>());

  auto used = call("backup_destination_delete", {{"name", "store"}}, 400);
  EXPECT_NE(used.dump().find("is used by backups nightly"), std::string::npos) << used;

  auto refused = call("backup_restore", {{"backup", "nightly"}, {"target", "main-db"}}, 400);
  EXPECT_NE(refused.dump().find("confirm"), std::string::npos) << refused;
  auto restore = call("backup_restore", {{"backup", "nightly"}, {"new", {{"name", "copy-db"}}}, {"wait", true}})["run"];
  EXPECT_EQ(restore["status"], "succeeded") << restore << serve_.err();
  auto restores = call("backup_runs", {{"restores", true}})["runs"];
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(call("database_get", {{"name", "copy-db"}})["connection"]["engine"], "postgres");

  call("backup_delete", {{"name", "nightly"}});
  EXPECT_EQ(call("backup_destination_delete", {{"name", "store"}}), json({{"ok", true}}));
  EXPECT_EQ(serve_.err().find(rgw.secret_key), std::string::npos) << "no key value in the log";
  const auto audit = serve_.sql("SELECT action, details FROM audit");
  EXPECT_NE(audit.find("backup_destination_create"), std::string::npos) << audit;
  EXPECT_EQ(audit.find(rgw.secret_key), std::string::npos) << "no key value in the audit log";
}

// The volume's object in the bucket (its snapshot gone from incusd), then a
// later snapshot, each staged as a new volume and read at its restore path
// by the running guest that mounts the live one, at once, as the restore
// says; discarded, each is gone from the guest at once.
TEST_F(DataBackupServe, AVolumeBackupIsStagedBesideTheLiveVolumeInItsGuest) {
  const std::string bucket = kyv_test::unique_bucket("volume-restore");
  store("vstore", bucket);
  EXPECT_EQ(call("volume_create", {{"name", "files"}})["created"], true);
  const fs::path live = sim_.state_dir() / "storage-pools" / "default" / "custom" / "kyv-default_files";
  ASSERT_TRUE(fs::is_directory(live)) << live;
  std::ofstream(live / "hello.txt") << "as backed up";
  fs::create_directories(live / "sub");
  std::ofstream(live / "sub" / "big.bin") << std::string(200000, 'q');

  call("backup_create", {{"name", "vols"}, {"volume", "files"}, {"destination", "vstore"}, {"schedule", "@daily"}});
  auto backed = call("backup_run", {{"name", "vols"}, {"wait", true}})["run"];
  ASSERT_EQ(backed["status"], "succeeded") << backed << serve_.err();
  auto files = call("backup_list", {{"name", "vols"}})["backups"][0]["files"];
  ASSERT_TRUE(files.is_array() && files.size() == 1u) << files;
  const std::string key = files[0]["key"].get<std::string>();
  // Gone from incusd: only the bucket's object can bring the file back.
  EXPECT_EQ(call("volume_snapshot_list", {{"name", "files"}})["snapshots"], json::array());
  std::ofstream(live / "hello.txt") << "changed since";

  sim_.add_instance(
      "web", "kyv-default", "Running", "container",
      {{"devices", {{"files", {{"type", "disk"}, {"pool", "default"}, {"source", "files"}, {"path", "/data"}}}}}});
  auto staged = call("volume_restore", {{"name", "files"}, {"backup", "vols"}, {"wait", true}});
  ASSERT_EQ(staged["run"]["status"], "succeeded") << staged << serve_.err();
  EXPECT_EQ(staged["run"]["detail"]["key"], key) << staged;
  EXPECT_EQ(staged["run"]["detail"]["instance"], "web") << staged;
  const std::string path = staged["staged"]["path"].get<std::string>();
  ASSERT_TRUE(path.starts_with("/restore/")) << staged;
  const std::string stamp = path.substr(std::string("/restore/").size());

  EXPECT_EQ(in_guest("web", "cat " + path + "/hello.txt"), "as backed up");
  EXPECT_EQ(in_guest("web", "wc -c < " + path + "/sub/big.bin"), "200000\n");
  EXPECT_EQ(in_guest("web", "cat /data/hello.txt"), "changed since") << "the live volume is never touched";

  auto listed = call("volume_restore_list", {{"name", "files"}})["restores"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["from"], "backup:" + key) << listed;
  EXPECT_EQ(listed[0]["attached"], true) << listed;

  // A snapshot of the changed volume, staged beside the first (stamps are
  // whole seconds).
  auto snapped = call("volume_snapshot_create", {{"name", "files"}, {"snapshot", "now"}, {"wait", true}})["run"];
  ASSERT_EQ(snapped["status"], "succeeded") << snapped << serve_.err();
  EXPECT_EQ(in_guest("web", "echo later > /data/hello.txt && cat /data/hello.txt"), "later\n");
  ASSERT_TRUE(kyv_test::eventually(
      [&] { return kyv_core::cron::compact_utc(kyv_core::clock::system().unix_seconds()) != stamp; }));
  auto from_snapshot = call("volume_restore", {{"name", "files"}, {"snapshot", "now"}, {"wait", true}});
  ASSERT_EQ(from_snapshot["run"]["status"], "succeeded") << from_snapshot << serve_.err();
  const std::string snap_path = from_snapshot["staged"]["path"].get<std::string>();
  ASSERT_NE(snap_path, path);
  EXPECT_EQ(in_guest("web", "cat " + snap_path + "/hello.txt"), "changed since");
  EXPECT_EQ(in_guest("web", "cat " + path + "/hello.txt"), "as backed up");

  for (const auto& p : {path, snap_path}) {
    auto discarded = call("volume_restore_discard", {{"name", "files"}, {"stamp", p.substr(9)}});
    EXPECT_EQ(discarded["detached_from"], json::array({"web"})) << discarded;
  }
  for (const auto& p : {path, snap_path}) {
    EXPECT_EQ(in_guest("web", "test -e " + p + "/hello.txt && echo there || echo gone"), "gone\n") << p;
  }
  EXPECT_EQ(call("volume_restore_list", json::object())["restores"], json::array());
  EXPECT_EQ(in_guest("web", "cat /data/hello.txt"), "later\n");
}

}  // namespace
