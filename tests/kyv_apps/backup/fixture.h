// The backups service in tests: on the apps service over no incusd (the
// files, locks and destinations), or on the simulator with real database
// servers inside its guests (Debian's postgresql, mariadb and redis behind
// images that start them as the official ones do, and a mongo image whose
// tools are stand-ins that write and read an archive file), with the
// radosgw cluster as the bucket.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../apps_fixture.h"
#include "incusd_sim/exec_client.h"
#include "kyv_apps/app.h"
#include "kyv_apps/backup.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/record.h"
#include "support/database_images.h"
#include "support/poll.h"
#include "support/rgw_cluster.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::backup::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyv_apps::apps::Apps;
using kyv_apps::jobs::RunStatus;
using nlohmann::json;

using kyv_test::database_images::kPostgresEntry;
using kyv_test::database_images::mariadb_entry;

// Runs the app's command (the password-setting start) in /data.
inline const char* const kRedisEntry =
    "#!/bin/sh\nmkdir -p /data\ncd /data\n[ $# -gt 0 ] && exec \"$@\"\nexec redis-server\n";
// The same server with the append-only file on.
inline const char* const kRedisAof = "#!/bin/sh\nexec /usr/bin/redis-server \"$@\" --appendonly yes\n";

inline const char* const kMongoEntry = "#!/bin/sh\nmkdir -p /data/db\nexec sleep 2147483647\n";
inline const char* const kMongosh = "#!/bin/sh\necho 1\n";
// The dump stand-in: the flags the tools take, the password in a private
// file, then "archive of DB" and the stored contents.
inline const char* const kMongodump = R"SH(#!/bin/sh
set -eu
cfg= db= archive=0
for a in "$@"; do
  case $a in
    --config=*) cfg=${a#--config=} ;;
    --db=*) db=${a#--db=} ;;
    --archive) archive=1 ;;
    --quiet|--username=*|--authenticationDatabase=admin) ;;
    *) echo "mongodump: unexpected $a" >&2; exit 2 ;;
  esac
done
[ "$archive" = 1 ] || { echo "mongodump: no --archive" >&2; exit 2; }
[ "$(stat -c %a "$cfg")" = 600 ] || { echo "mongodump: the config file is not private" >&2; exit 2; }
grep -q '^password: "' "$cfg" || { echo "mongodump: no password in the config file" >&2; exit 2; }
printf 'archive of %s\n' "$db"
cat /data/db/contents 2>/dev/null || true
)SH";
// The restore stand-in: keeps what came after the archive's first line
// and records the mapping it was given.
inline const char* const kMongorestore = R"SH(#!/bin/sh
set -eu
cfg= from= to= archive=0 drop=0
for a in "$@"; do
  case $a in
    --config=*) cfg=${a#--config=} ;;
    --nsFrom=*) from=${a#--nsFrom=} ;;
    --nsTo=*) to=${a#--nsTo=} ;;
    --archive) archive=1 ;;
    --drop) drop=1 ;;
    --quiet|--username=*|--authenticationDatabase=admin) ;;
    *) echo "mongorestore: unexpected $a" >&2; exit 2 ;;
  esac
done
[ "$archive" = 1 ] && [ "$drop" = 1 ] || { echo "mongorestore: no --archive --drop" >&2; exit 2; }
grep -q '^password: "' "$cfg" || { echo "mongorestore: no password in the config file" >&2; exit 2; }
cat > /data/db/incoming
tail -n +2 /data/db/incoming > /data/db/contents
rm -f /data/db/incoming
printf '%s %s\n' "$from" "$to" > /data/db/mapping
)SH";

using kyv_test::database_images::add_image;

// Every database image the backups are tested on.
inline void add_database_images(const kyv_test::Sim& sim) {
  add_image(sim, "library/postgres:17", kPostgresEntry);
  add_image(sim, "library/mariadb:11.4", mariadb_entry("MARIADB_"));
  add_image(sim, "library/mysql:8.4", mariadb_entry("MYSQL_"));
  add_image(sim, "library/redis:7.4", kRedisEntry, {}, "/data");
  add_image(sim, "library/redis:7.4-aof", kRedisEntry, {{"/usr/local/bin/redis-server", kRedisAof}}, "/data");
  add_image(sim, "library/mongo:8.0", kMongoEntry,
            {{"/usr/local/bin/mongosh", kMongosh},
             {"/usr/local/bin/mongodump", kMongodump},
             {"/usr/local/bin/mongorestore", kMongorestore}});
}

// The run once it is no longer running.
inline Run finished(const RunStore& store, std::uint64_t id, std::chrono::milliseconds limit = 300s) {
  Run out;
  kyv_test::eventually(
      [&] {
        try {
          out = store.get(id);
        } catch (const kyv_core::error::Error&) {
          return false;
        }
        return out.status != RunStatus::Running;
      },
      limit, 50ms);
  return out;
}

inline std::string log_of(const RunStore& store, std::uint64_t id) { return store.log(id, 0).text; }

// The apps service over no incusd.
class OfflineBackups : public kyv_apps::apps::testing::OfflineApps {
 protected:
  void SetUp() override {
    OfflineApps::SetUp();
    options.line = [this](const std::string& l) {
      std::lock_guard g(lines_mu);
      lines.push_back(l);
    };
  }
  void TearDown() override {
    if (backups) backups->shutdown(30s);
    OfflineApps::TearDown();
  }
  Backups& service() {
    if (!backups) backups.emplace(Backups::open(root, *apps, options));
    return *backups;
  }
  // A destination record written as the service writes one, its keys in
  // two org secrets.
  void put_destination(const std::string& name, const std::string& endpoint = "https://s3.example.com") {
    Destination d;
    d.name = name;
    d.endpoint = endpoint;
    d.bucket = "bucket";
    d.access_key_secret = fmt::format("backup.{}.access-key", name);
    d.secret_key_secret = fmt::format("backup.{}.secret-key", name);
    secrets->set(org.str(), d.access_key_secret, "AK");
    secrets->set(org.str(), d.secret_key_secret, "SK");
    kyv_apps::apps::testing::write_file(
        kyv_apps::app::org_root(root, org) / "backups" / "destinations" / (name + ".json"),
        kyv_core::record::to_json_pretty(d));
  }
  void put_app(const std::string& name, const json& source) {
    kyv_apps::apps::testing::store_app(root, org, {{"name", name}, {"project", "shop"}, {"source", source}});
  }
  void put_database(const std::string& name, const std::string& engine = "postgres") {
    put_app(name, {{"database", {{"engine", engine}}}});
  }
  BackupSpec spec(const std::string& name, const std::string& db = "shop", const std::string& dest = "s3") {
    BackupSpec s;
    s.name = name;
    s.database = db;
    s.destination = dest;
    s.schedule = "0 3 * * *";
    return s;
  }
  std::vector<std::string> taken_lines() {
    std::lock_guard g(lines_mu);
    return lines;
  }

  Options options;
  std::optional<Backups> backups;
  std::mutex lines_mu;
  std::vector<std::string> lines;
};

// The apps service on the simulator, with every database image, the org
// "acme" and its project "shop".
class SimBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    dns = sim.dir() / "dns";
    fs::create_directories(dns);
    fs::permissions(dns, fs::perms(0755));
    env.set("KYV_DNS_DIR", dns.string());
    client.socket = sim.socket();
    kyv_core::org::ensure::ensure(client, org, {}, [](const std::string&) {});
    add_database_images(sim);
    root = dir.path() / "state";
    secrets = kyv_apps::apps::testing::make_secrets(dir.path() / "secrets");
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        client, kyv_core::stack::Store::open(dir.path() / "stacks"), 200ms, secrets, nullptr));
    apps.emplace(Apps::bare(root, client, *controller, secrets));
    apps->inner()->poll = 100ms;
    apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
    apps->project_create(org, "shop", "", {});
    options.line = [this](const std::string& l) {
      std::lock_guard g(lines_mu);
      lines.push_back(l);
    };
  }
  void TearDown() override {
    if (backups) backups->shutdown(60s);
    if (apps) apps->shutdown(30s);
    if (controller) controller->shutdown();
  }
  Backups& service() {
    if (!backups) backups.emplace(Backups::open(root, *apps, options));
    return *backups;
  }
  // A database app made and deployed.
  void database(const std::string& name, const std::string& engine, const std::string& version = "") {
    json source = {{"engine", engine}};
    if (!version.empty()) source["version"] = version;
    auto a = kyv_apps::apps::testing::store_app(root, org,
                                                {{"name", name}, {"project", "shop"}, {"source", {{"database", source}}}});
    apps->database_credentials(org, a.spec, *a.spec.source.database());
    auto d = apps->enqueue(org, name, kyv_apps::apps::Trigger::Manual, "ann", std::nullopt, std::nullopt);
    auto done = apps->wait(org, name, d.id, 300s);
    ASSERT_EQ(done.status, kyv_apps::apps::Status::Done)
        << name << ": " << done.error.value_or("") << "\n"
        << apps->log_and_record(org, name, d.id, 0).text;
  }
  std::string instance(const std::string& app) {
    return kyv_apps::jobs::running_instance(
        client, org, fmt::format("acme/{}", kyv_apps::app::stack_name("shop", "production")), app);
  }
  // Runs a shell script in the app's running instance: (output, status).
  std::pair<std::string, int> in(const std::string& app, const std::string& script) {
    auto [o, e, c] = kyv_test::run_exec(sim, instance(app), {"sh", "-c", script}, "kyv-acme");
    return {o + e, c};
  }
  // Runs the script until it succeeds (a server may be starting).
  std::string in_ok(const std::string& app, const std::string& script) {
    std::pair<std::string, int> r{"", -1};
    kyv_test::eventually(
        [&] {
          try {
            r = in(app, script);
          } catch (const std::exception& e) {
            r = {e.what(), -1};
            return false;
          }
          return r.second == 0;
        },
        90s, 250ms);
    EXPECT_EQ(r.second, 0) << app << ": " << r.first;
    return r.first;
  }
  // A destination on a fresh radosgw bucket of the test's own.
  Destination rgw_destination(const std::string& name, const std::string& prefix = "db") {
    const auto& r = kyv_test::shared_rgw();
    Destination d;
    d.name = name;
    d.endpoint = r.http_endpoint();
    d.bucket = kyv_test::unique_bucket(name);
    d.prefix = prefix;
    d.path_style = true;
    auto stored = service().destination_create(org, d, r.access_key, r.secret_key, true);
    service().destination_create_bucket(org, name);
    return stored;
  }
  BackupSpec spec(const std::string& name, const std::string& db, const std::string& dest,
                  Compression compression = Compression::Gzip, std::uint32_t keep = 7) {
    BackupSpec s;
    s.name = name;
    s.database = db;
    s.destination = dest;
    s.schedule = "0 3 * * *";
    s.compression = compression;
    s.keep = keep;
    return s;
  }
  std::vector<std::string> taken_lines() {
    std::lock_guard g(lines_mu);
    return lines;
  }
  // Once a run's or restore's record is saved, its registry entry goes
  // after the event.
  void settled(const std::string& kind, const std::string& name) {
    EXPECT_TRUE(kyv_test::eventually([&] { return !service().inner()->running->is_running(org, kind, name); }));
  }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  fs::path dns;
  fs::path root;
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  Options options;
  std::optional<Backups> backups;
  std::mutex lines_mu;
  std::vector<std::string> lines;
  kyv_core::org::OrgId org = kyv_core::org::OrgId::parse("acme");
};

}  // namespace kyv_apps::backup::testing
