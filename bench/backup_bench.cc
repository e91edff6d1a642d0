// A postgres app's database backed up through kyv serve on the simulator
// (`backup_run` with wait: pg_dump in the guest, zstd and the upload in the
// daemon, HEAD) into a radosgw cluster of its own, beside the pipe that does
// the same by hand: `kyv exec GUEST pg_dump --format=custom --compress=0 |
// zstd -1 | aws s3 cp -`. Then that object restored into a second database
// app through `backup_restore` (target, wait), beside `aws s3 cp - | zstd -d |
// kyv exec -i GUEST pg_restore` into a new database of that server. Wall
// time, MiB/s of dump, the objects' sizes and the daemon's resident set
// before and at its peak. Each pair runs in interleaved rounds
// (KYV_BACKUP_BENCH_ROUNDS, default 5), with the spread of its per-round
// ratio; pgbench fills the database, KYV_BACKUP_BENCH_SCALE sets its scale
// (default 50, about 750 MB).
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/jobs.h"
#include "kyv_apps/s3.h"
#include "kyv_apps/s3/upload.h"
#include "kyv_core/org.h"
#include "support/pairs.h"
#include "support/paths.h"
#include "support/postgres_entry.h"
#include "support/rgw.h"
#include "support/rgw_cluster.h"
#include "support/run.h"
#include "support/serve.h"

namespace {

namespace fs = std::filesystem;
using kyv_bench::shell_quote;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1 << 20;

// A shell line run by bash with pipefail: any step's failure fails it.
std::pair<std::string, bool> piped(const std::string& line) {
  return kyv_bench::capture("bash -o pipefail -c " + shell_quote(line));
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  const char* s = std::getenv("KYV_BACKUP_BENCH_SCALE");
  const int scale = s ? std::atoi(s) : 50;
  kyv_test::TempDir dir;
  kyv_bench::OwnRgw cluster(dir.path() / "cluster", (3ULL << 30));
  if (!cluster.error.empty()) {
    std::fprintf(stderr, "radosgw: %s\n", cluster.error.c_str());
    return 1;
  }
  const kyv_test::RgwCluster& rgw = cluster.rgw;

  kyv_bench::Daemon d("kyv-bench-backup");
  if (!d.error.empty()) {
    std::fprintf(stderr, "%s\n", d.error.c_str());
    return 1;
  }
  {
    const json files = json::array({{{"path", "/usr/local/bin/docker-entrypoint.sh"},
                                     {"type", "file"},
                                     {"content", kyv_test::database_images::kPostgresEntry},
                                     {"mode", "0755"}}});
    auto r = d.sim.request("POST", "/sim/remote-images",
                           json{{"server", "https://docker.io"},
                                {"protocol", "oci"},
                                {"aliases", {"library/postgres:17"}},
                                {"type", "container"},
                                {"files", files},
                                {"oci",
                                 {{"entrypoint", "/usr/local/bin/docker-entrypoint.sh"},
                                  {"cwd", "/"},
                                  {"uid", "0"},
                                  {"gid", "0"}}}}
                               .dump());
    if (r.status >= 400) {
      std::fprintf(stderr, "image: %s\n", r.body.c_str());
      return 1;
    }
  }
  auto ok = [](const json& v, const char* what) {
    if (v.is_null()) std::fprintf(stderr, "%s failed\n", what);
    return !v.is_null();
  };
  if (!ok(d.call("project_create", {{"name", "shop"}}), "project_create")) return 1;
  for (const char* app : {"pg", "pg2"}) {
    if (!ok(d.call("app_create", {{"name", app}, {"project", "shop"}, {"source", {{"database", {{"engine", "postgres"}}}}}}),
            "app_create") ||
        !ok(d.call("app_deploy", {{"name", app}, {"wait", true}}), "app_deploy")) {
      std::fprintf(stderr, "%s\n", d.serve.call("app_get", json{{"name", app}}.dump()).c_str());
      return 1;
    }
  }
  const auto org = kyv_core::org::OrgId::default_org();
  std::string guest, guest2;
  try {
    guest = kyv_apps::jobs::running_instance(d.sim.client(), org, "shop-production", "pg");
    guest2 = kyv_apps::jobs::running_instance(d.sim.client(), org, "shop-production", "pg2");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "guest: %s\n", e.what());
    return 1;
  }
  // kyv exec as the peers run it, straight on the simulator.
  const std::string kyv = fmt::format("env INCUS_SOCKET={} {}", shell_quote(d.sim.socket().string()), KYV_BINARY);
  auto in_guest = [&](const std::string& g, const std::string& flags, const std::string& script) {
    return fmt::format("{} --project kyv-default exec {} {} -- sh -c {}", kyv, flags, g, shell_quote(script));
  };
  const std::string pg_env = "export PGPASSWORD=\"$POSTGRES_PASSWORD\"; ";
  const std::string psql = pg_env + "psql -X -q -tA -v ON_ERROR_STOP=1 -U \"$POSTGRES_USER\" -d \"$POSTGRES_DB\" ";
  // The servers take a moment after the deploy.
  for (const auto& g : {guest, guest2}) {
    auto deadline = Clock::now() + std::chrono::minutes(2);
    while (!kyv_bench::capture(in_guest(g, "-T -n", psql + "-c 'SELECT 1'") + " 2>/dev/null").second) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "postgres in %s did not answer\n", g.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  auto t0 = Clock::now();
  if (!kyv_bench::capture(in_guest(guest, "-T -n",
                                   pg_env + fmt::format("pgbench -i -q -s {} -U \"$POSTGRES_USER\" \"$POSTGRES_DB\"", scale)) +
                          " >/dev/null 2>&1")
           .second) {
    std::fprintf(stderr, "pgbench -i failed\n");
    return 1;
  }
  const double fill_s = since(t0);
  const auto db_bytes =
      kyv_bench::capture(in_guest(guest, "-T -n", psql + "-c 'SELECT pg_database_size(current_database())'"));

  const std::string bucket = "backup-bench";
  if (!ok(d.call("backup_destination_create", {{"name", "store"},
                                               {"endpoint", rgw.http_endpoint()},
                                               {"bucket", bucket},
                                               {"path_style", true},
                                               {"access_key", rgw.access_key},
                                               {"secret_key", rgw.secret_key},
                                               {"create_bucket", true}}),
          "backup_destination_create") ||
      !ok(d.call("backup_create", {{"name", "nightly"},
                                   {"database", "pg"},
                                   {"destination", "store"},
                                   {"schedule", "@daily"},
                                   {"compression", "zstd"}}),
          "backup_create")) {
    return 1;
  }
  const kyv_apps::s3::Client s3 = kyv_bench::bucket_client(rgw, bucket);
  {
    // A fresh cluster makes its data pool on the first writes: before any timing.
    auto u = s3.upload("warm-up", "application/octet-stream");
    if (!u.write_all(std::string(40u << 20, 'w'))) return 1;
    u.finish();
    s3.remove("warm-up");
  }

  const char* r = std::getenv("KYV_BACKUP_BENCH_ROUNDS");
  const int rounds = std::max(1, r ? std::atoi(r) : 5);

  // The backup through the daemon; each round's object replaces the last
  // (the restore below reads the newest).
  const double idle_rss = kyv_bench::rss_mib(d.serve.pid);
  double backup_peak = 0;
  json backed;
  std::string key;
  auto own_backup = [&](int) -> std::optional<double> {
    auto t = Clock::now();
    {
      kyv_bench::RssPeak rss(d.serve.pid);
      backed = d.call("backup_run", {{"name", "nightly"}, {"wait", true}, {"timeout", "1h"}});
      backup_peak = std::max(backup_peak, rss.stop());
    }
    const double s = since(t);
    if (backed.is_null() || backed["run"]["status"] != "succeeded") {
      std::fprintf(stderr, "backup: %s\n", backed.dump().c_str());
      return std::nullopt;
    }
    if (!key.empty()) s3.remove(key);
    key = backed["run"]["detail"].value("key", "");
    return s;
  };

  // The pipe.
  const std::string aws_cmd = fmt::format(
      "env -u AWS_CA_BUNDLE AWS_ACCESS_KEY_ID={} AWS_SECRET_ACCESS_KEY={} AWS_DEFAULT_REGION=us-east-1 "
      "AWS_CONFIG_FILE={}/aws-config AWS_SHARED_CREDENTIALS_FILE={}/aws-credentials aws --endpoint-url {} s3 cp",
      rgw.access_key, rgw.secret_key, dir.path().string(), dir.path().string(), rgw.http_endpoint());
  const std::string pipe_key = "pipe/shop.dump.zst";
  auto pipe_backup = [&](int) -> std::optional<double> {
    auto t = Clock::now();
    const bool ok =
        piped(in_guest(guest, "-T -n",
                       pg_env + "pg_dump --format=custom --compress=0 -U \"$POSTGRES_USER\" -d \"$POSTGRES_DB\"") +
              " | zstd -1 -q -c | " + aws_cmd + " - s3://" + bucket + "/" + pipe_key + " >/dev/null")
            .second;
    const double s = since(t);
    if (!ok) {
      std::fprintf(stderr, "the backup pipe failed\n");
      return std::nullopt;
    }
    return s;
  };
  kyv_bench::Rounds backups;
  if (!kyv_bench::interleave(rounds, backups, own_backup, pipe_backup)) return 1;
  const double own_mib = static_cast<double>(s3.head(key).value_or(0)) / kMiB;
  const double pipe_mib = static_cast<double>(s3.head(pipe_key).value_or(0)) / kMiB;

  // The dump's own size, uncompressed, for the MiB/s of both.
  t0 = Clock::now();
  auto dumped = kyv_bench::capture(
      in_guest(guest, "-T -n",
               pg_env + "pg_dump --format=custom --compress=0 -U \"$POSTGRES_USER\" -d \"$POSTGRES_DB\"") +
      " | wc -c");
  const double dump_only_s = since(t0);
  const double dump_mib = dumped.second ? std::stod(dumped.first) / kMiB : 0;

  // The restore through the daemon, into the second app's database.
  double restore_peak = 0;
  const double restore_idle = kyv_bench::rss_mib(d.serve.pid);
  json restored;
  auto own_restore = [&](int) -> std::optional<double> {
    auto t = Clock::now();
    {
      kyv_bench::RssPeak rss(d.serve.pid);
      restored = d.call("backup_restore",
                        {{"backup", "nightly"}, {"target", "pg2"}, {"confirm", true}, {"wait", true}, {"timeout", "1h"}});
      restore_peak = std::max(restore_peak, rss.stop());
    }
    const double s = since(t);
    if (restored.is_null() || restored["run"]["status"] != "succeeded") {
      std::fprintf(stderr, "restore: %s\n", restored.dump().c_str());
      return std::nullopt;
    }
    return s;
  };
  // The pipe, from the pipe's object into a new database of that server,
  // with the daemon's pg_restore flags.
  if (!kyv_bench::capture(in_guest(guest2, "-T -n", psql + "-c 'CREATE DATABASE piped'")).second) {
    std::fprintf(stderr, "CREATE DATABASE failed\n");
    return 1;
  }
  auto pipe_restore = [&](int) -> std::optional<double> {
    auto t = Clock::now();
    const bool ok =
        piped(aws_cmd + " s3://" + bucket + "/" + pipe_key + " - | zstd -d -q -c | " +
              in_guest(guest2, "-i",
                       pg_env + "pg_restore --clean --if-exists --no-owner --no-privileges --single-transaction "
                                "--exit-on-error -U \"$POSTGRES_USER\" -d piped"))
            .second;
    const double s = since(t);
    if (!ok) {
      std::fprintf(stderr, "the restore pipe failed\n");
      return std::nullopt;
    }
    return s;
  };
  kyv_bench::Rounds restores;
  if (!kyv_bench::interleave(rounds, restores, own_restore, pipe_restore)) return 1;
  const double backup_s = kyv_bench::spread(backups.kyv).median, pipe_s = kyv_bench::spread(backups.peer).median;
  const double restore_s = kyv_bench::spread(restores.kyv).median, unpipe_s = kyv_bench::spread(restores.peer).median;
  auto rows = [&](const std::string& db) {
    return kyv_bench::capture(in_guest(guest2, "-T -n",
                                       pg_env + "psql -X -q -tA -U \"$POSTGRES_USER\" -d " + db +
                                           " -c 'SELECT count(*) FROM pgbench_accounts'"))
        .first;
  };
  auto trimmed = [](std::string v) {
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  };
  const std::string own_rows = trimmed(rows("\"$POSTGRES_DB\"")), pipe_rows = trimmed(rows("piped"));

  std::printf("pgbench scale %d: database %.0f MiB (filled in %.1f s), custom dump %.0f MiB (pg_dump | wc -c alone %.2f s)\n",
              scale, db_bytes.second ? std::stod(db_bytes.first) / kMiB : 0, fill_s, dump_mib, dump_only_s);
  std::printf("%d interleaved rounds of each pair, medians below\n", rounds);
  std::printf("backup_run (wait) through kyv serve: %.2f s, %.1f MiB/s of dump, object %.1f MiB\n", backup_s,
              dump_mib / backup_s, own_mib);
  std::printf("kyv exec pg_dump | zstd -1 | aws s3 cp -: %.2f s, %.1f MiB/s of dump, object %.1f MiB\n", pipe_s,
              dump_mib / pipe_s, pipe_mib);
  kyv_bench::print_rounds("backup wall", "daemon", "pipe", backups, 1, "s", false, "target at most 1.0x");
  std::printf("daemon RSS: %.1f MiB before, %.1f MiB at peak, +%.1f MiB (target at most +48 MiB)\n", idle_rss,
              backup_peak, backup_peak - idle_rss);
  std::printf("backup_restore (target, wait) through kyv serve: %.2f s, %.1f MiB/s of dump; daemon RSS +%.1f MiB\n",
              restore_s, dump_mib / restore_s, restore_peak - restore_idle);
  std::printf("the last runs themselves (their duration_ms; the calls add their start and the wait's re-reads): backup "
              "%.2f s, restore %.2f s\n",
              backed["run"].value("duration_ms", 0.0) / 1000, restored["run"].value("duration_ms", 0.0) / 1000);
  std::printf("aws s3 cp - | zstd -d | kyv exec -i pg_restore: %.2f s, %.1f MiB/s of dump\n", unpipe_s,
              dump_mib / unpipe_s);
  kyv_bench::print_rounds("restore wall", "daemon", "pipe", restores, 1, "s", false, "target at most 1.0x");
  std::printf("pgbench_accounts rows restored: daemon %s, pipe %s\n", own_rows.c_str(), pipe_rows.c_str());
  if (auto load = kyv_bench::capture("cat /proc/loadavg"); load.second) std::printf("load average: %s", load.first.c_str());
  return 0;
}
