// The data commands as a user runs them against one kyv serve on the
// simulator, each from process start to exit beside the peer making the
// same rows (curl of the same MCP call, jq -r, column -t):
//   `kyv job runs j` over 1,000 run records,
//   `kyv backup files nightly` over 1,000 objects in radosgw,
//   `kyv notify deliveries alerts -n 50` over 50 deliveries.
// Also the number of tool calls `kyv job run` makes for a job that runs
// 10 s, counted in the daemon's audit (run with --audit-all).
//
// The run records are written by the run store the daemon keeps them in
// (a job keeps up to 1,000); the objects are put into the destination's
// bucket under the backup's keys by the S3 client; the deliveries are real
// test deliveries to a closed loopback port.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/app.h"
#include "kyv_apps/backup/keys.h"
#include "kyv_apps/jobs/runs.h"
#include "kyv_apps/s3.h"
#include "kyv_core/org.h"
#include "support/cli.h"
#include "support/port.h"
#include "support/rgw.h"
#include "support/rgw_cluster.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace runs = kyv_apps::jobs::runs;

constexpr int kRuns = 1000;
constexpr int kObjects = 1000;
constexpr int kDeliveries = 50;
constexpr std::uint64_t kEpochMs = 1798400000000;

// A stack service for the jobs to run in: a fresh instance per run.
bool kyv_ok(const kyv_bench::CliDaemon& d, std::vector<std::string> words, const std::string& stdin_text = "") {
  std::string line;
  for (auto& w : d.kyv(std::move(words))) line += kyv_bench::shell_quote(w) + " ";
  std::string env;
  for (const auto& e : d.kyv_env()) env += kyv_bench::shell_quote(e) + " ";
  return kyv_bench::capture("printf %s " + kyv_bench::shell_quote(stdin_text) + " | env -i " + env + line +
                            " >/dev/null 2>&1")
      .second;
}

std::string set_up_runs(const kyv_bench::CliDaemon& d) {
  if (!kyv_ok(d, {"job", "create", "j", "--schedule", "@daily", "--stack", "web", "--service", "app", "--mode", "run",
                  "--keep", "1000", "--", "sh", "-c", "echo hi"})) {
    return "kyv job create j failed";
  }
  const runs::RunStore store(kyv_apps::app::org_root(d.serve.state, kyv_core::org::OrgId::default_org()) / "jobs" /
                             "j" / "runs");
  fs::create_directories(store.dir());
  for (int i = 1; i <= kRuns; ++i) {
    runs::Run r;
    r.id = static_cast<std::uint64_t>(i);
    r.kind = "job";
    r.trigger = i % 7 ? runs::RunTrigger::Schedule : runs::RunTrigger::Manual;
    r.by = i % 7 ? "scheduler" : "local(uid 0)";
    r.scheduled_for = i % 7 ? std::optional<std::int64_t>(static_cast<std::int64_t>(kEpochMs / 1000) + i * 86400)
                            : std::nullopt;
    r.started_at = kEpochMs + static_cast<std::uint64_t>(i) * 86400000;
    r.status = i % 13 ? runs::RunStatus::Succeeded : runs::RunStatus::Failed;
    r.exit_code = i % 13 ? 0 : 3;
    if (i % 13 == 0) r.error = "exit 3";
    r.output_bytes = static_cast<std::uint64_t>(i) * 17;
    r.finish(r.started_at + 1234 + static_cast<std::uint64_t>(i % 50) * 100);
    store.save(r);
  }
  return "";
}

std::string set_up_backup(const kyv_bench::CliDaemon& d, const kyv_test::RgwCluster& rgw) {
  json dest = d.call("backup_destination_create", {{"name", "store"},
                                                   {"endpoint", rgw.http_endpoint()},
                                                   {"bucket", "bench"},
                                                   {"path_style", true},
                                                   {"access_key", rgw.access_key},
                                                   {"secret_key", rgw.secret_key},
                                                   {"create_bucket", true},
                                                   {"test", true}});
  if (!dest.is_object() || dest["test"].value("ok", false) != true) return "backup_destination_create: " + dest.dump();
  // The database the schedule names, made without deploying it: the
  // listing reads only the bucket.
  d.call("project_create", {{"name", "shop"}});
  if (!kyv_ok(d, {"db", "create", "pg", "--project", "shop", "--engine", "postgres:17", "--no-deploy"})) {
    return "kyv db create failed";
  }
  std::string made = d.serve.call(
      "backup_create",
      json{{"name", "nightly"}, {"database", "pg"}, {"destination", "store"}, {"schedule", "@daily"}}.dump());
  if (!made.starts_with("HTTP/1.1 200")) return "backup_create: " + made;
  kyv_apps::backup::records::Destination where;
  where.name = "store";
  const std::string prefix = kyv_apps::backup::keys::backup_prefix(where, "default", "nightly");
  const kyv_apps::s3::Client c = kyv_bench::bucket_client(rgw, "bench");
  std::atomic<int> failed{0};
  kyv_bench::in_parallel(kObjects, 8, [&](int i) {
    try {
      c.put(kyv_apps::backup::keys::object_key(prefix, "pg", static_cast<std::int64_t>(kEpochMs / 1000) + i * 3600,
                                               kyv_apps::app::database::Engine::Postgres,
                                               kyv_apps::backup::records::Compression::Gzip),
            std::string(64 + i % 512, 'x'));
    } catch (const kyv_core::error::Error&) {
      ++failed;
    }
  });
  return failed ? fmt::format("{} uploads failed", failed.load()) : "";
}

std::string set_up_deliveries(const kyv_bench::CliDaemon& d) {
  if (!kyv_ok(d, {"notify", "settings", "--allow-private-targets", "true"})) return "kyv notify settings failed";
  // Nobody listens there: each test is a real delivery that fails fast.
  if (!kyv_ok(d, {"secret", "set", "hook.url"}, fmt::format("http://127.0.0.1:{}/hook", kyv_bench::free_port()))) {
    return "kyv secret set failed";
  }
  if (!kyv_ok(d, {"notify", "create", "alerts", "--webhook", "hook.url", "--events", "deploy.*,test"})) {
    return "kyv notify create failed";
  }
  for (int i = 0; i < kDeliveries; ++i) d.call("notification_test", {{"name", "alerts"}});
  return "";
}

std::string sql(const kyv_bench::CliDaemon& d, const std::string& q) {
  return kyv_bench::output_of("sqlite3 " + kyv_bench::shell_quote((d.serve.state / "audit.db").string()) + " " +
                              kyv_bench::shell_quote(q));
}

// The tool calls `kyv job run ten` made, from the audit rows after the last
// one before it; the audit is read until two reads agree.
int job_run_calls(const kyv_bench::CliDaemon& d, double& seconds) {
  if (!kyv_ok(d, {"job", "create", "ten", "--schedule", "@daily", "--stack", "web", "--service", "app", "--mode",
                  "run", "--", "sh", "-c", "sleep 10"})) {
    return -1;
  }
  const std::string mark = sql(d, "SELECT coalesce(max(id), 0) FROM audit");
  auto t = kyv_bench::run_timed(d.kyv({"job", "run", "ten"}), d.kyv_env(), d.serve.state / "ten.out");
  seconds = t.ms / 1000;
  if (!t.ok) return -1;
  const std::string q = "SELECT count(*) FROM audit WHERE id > " + mark.substr(0, mark.find('\n')) +
                        " AND action IN ('job_run', 'job_run_log')";
  std::string last = sql(d, q);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string now = sql(d, q);
    if (now == last) break;
    last = now;
  }
  std::string times = sql(d, "SELECT group_concat(time, ' ') FROM (SELECT time FROM audit WHERE id > " +
                                mark.substr(0, mark.find('\n')) +
                                " AND action IN ('job_run', 'job_run_log') ORDER BY id)");
  json r = d.call("job_runs", {{"name", "ten"}, {"limit", 1}});
  std::printf("  the run's own duration %s ms; call times %s", r.is_object() && !r["runs"].empty()
                                                                    ? r["runs"][0].value("duration_ms", json()).dump().c_str()
                                                                    : "?",
              times.c_str());
  return std::atoi(last.c_str());
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kyv-cli-data-bench-rgw-XXXXXX";
  const fs::path rgw_dir = ::mkdtemp(tmpl);
  kyv_test::RgwCluster rgw;
  try {
    rgw = kyv_test::start_rgw_cluster(rgw_dir / "cluster", 512ull << 20);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "set-up: radosgw: %s\n", e.what());
    return 1;
  }
  struct Stop {
    fs::path dir;
    ~Stop() {
      kyv_test::stop_rgw_cluster(dir / "cluster");
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } stop{rgw_dir};

  kyv_bench::CliDaemon d("kyv-cli-data-bench", {"--audit-all"});
  std::string error = d.error;
  // The jobs' target, deployed as a user would: a first start refuses a
  // state directory that already holds org data without accounts.
  if (error.empty() &&
      !d.call("stack_deploy", {{"name", "web"},
                               {"compose", "services:\n  app:\n    image: base\n    deploy:\n      replicas: 0\n"},
                               {"wait", true}})
           .is_object()) {
    error = "stack_deploy of the jobs' target failed";
  }
  auto t0 = std::chrono::steady_clock::now();
  if (error.empty()) error = set_up_runs(d);
  if (error.empty()) error = set_up_backup(d, rgw);
  if (error.empty()) error = set_up_deliveries(d);
  if (!error.empty()) {
    std::fprintf(stderr, "set-up: %s\n", error.c_str());
    return 1;
  }
  std::printf("set-up: %d runs, %d objects, %d deliveries in %.1f s\n", kRuns, kObjects, kDeliveries,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  const std::string runs_jq =
      R"jq((["RUN","STATUS","TRIGGER","STARTED","SECONDS","EXIT","DETAIL"] | @tsv), (.runs[] | [(.id|tostring), )jq"
      R"jq(.status, .trigger, (.started_at / 1000 | floor | todate), )jq"
      R"jq((if .duration_ms then (.duration_ms / 100 | round) as $d | "\($d / 10 | floor).\($d % 10)" else "" end), )jq"
      R"jq((.exit_code // "" | tostring), )jq"
      R"jq((if .detail.key then "\(.detail.key) (\(.detail.size // .detail.bytes) bytes)" else (.error // "") end)] )jq"
      R"jq(| @tsv))jq";
  const std::string files_jq =
      R"jq((["TAKEN","SIZE","KEY"] | @tsv), (.backups[0].files[] | [.taken_at, (.size|tostring), .key] | @tsv))jq";
  const std::string deliveries_jq =
      R"jq((["ID","KIND","STATUS","TRIES","HTTP","ERROR / SUMMARY"] | @tsv), (.deliveries[] | [.id, .kind, .status, )jq"
      R"jq((.attempts|tostring), (if .http_status then (.http_status|tostring) else "-" end), )jq"
      R"jq(((.error // .summary // "")[0:100])] | @tsv))jq";
  std::vector<kyv_bench::Case> cases = {
      {"kyv job runs j (1,000 records)", d.kyv({"job", "runs", "j"}), d.peer("job_runs", {{"name", "j"}}, runs_jq, true)},
      {"kyv backup files nightly (1,000)", d.kyv({"backup", "files", "nightly"}),
       d.peer("backup_list", {{"name", "nightly"}}, files_jq, true)},
      {"kyv notify deliveries -n 50", d.kyv({"notify", "deliveries", "alerts", "-n", "50"}),
       d.peer("notification_deliveries", {{"name", "alerts"}, {"limit", 50}}, deliveries_jq, true)},
  };
  auto figures = kyv_bench::compare(cases, d.kyv_env(), d.serve.state, 15);
  kyv_bench::report(figures, 1.2);

  double seconds = 0;
  int calls = job_run_calls(d, seconds);
  std::printf("kyv job run of a 10 s job: %d tool calls in %.1f s (expected 11 to 12)\n", calls, seconds);
  return figures.size() == cases.size() && calls > 0 ? 0 : 1;
}
