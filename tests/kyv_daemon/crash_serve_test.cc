// kyv serve killed with SIGKILL while eight long calls are in flight, one
// of each kind of long work: a stack deploy and an app deploy waiting for a
// service that is healthy only once the test says so, a job run, a backup
// and a restore against a store that never answers, snapshots of volumes
// with and without a schedule whose guest hook sleeps, and a volume
// restore. Started again on the same root, every run and deployment ends
// final and says what runs, and each call's "started" audit row is ended
// by the restart ("interrupted by a restart") in an intact chain.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "kyv_apps/backup/fixture.h"
#include "kyv_apps/backup/keys.h"
#include "kyv_apps/volume_backup/names.h"
#include "kyv_core/json_parse.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using nlohmann::json;
using namespace std::chrono_literals;

// An S3 endpoint that takes every connection and never answers it.
class Silent {
 public:
  Silent() {
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  ~Silent() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", listener_.port); }

 private:
  kyv_test::LoopbackListener listener_ = kyv_test::listen_loopback(64);
  std::thread thread_;
  std::vector<int> held_;
};

// A service that is healthy once /tmp/ready exists in its replica.
const json kGated = {{"test", json::array({"CMD-SHELL", "test -f /tmp/ready"})},
                     {"interval", "300ms"},
                     {"start_period", "600s"}};

const char* const kStack = R"(services:
  web:
    image: base
    command: ["sleep", "infinity"]
    healthcheck:
      test: ["CMD-SHELL", "test -f /tmp/ready"]
      interval: 300ms
      start_period: 600s
)";

class CrashServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    sim_.add_image({"base"});
    kyv_apps::backup::testing::add_database_images(sim_);
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }
  json call(const std::string& tool, const json& args) {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    auto v = kyv_core::json_parse::parse_or_discarded(r.body);
    return v.is_object() ? v.value("result", json()) : json();
  }
  // The tool's answer without failing the test on a refusal.
  json quietly(const std::string& tool, const json& args) {
    auto v = kyv_core::json_parse::parse_or_discarded(serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump()).body);
    return v.is_object() ? v.value("result", json()) : json();
  }
  // The record at `p`, an empty object while it is missing or half written.
  static json file(const fs::path& p) {
    std::ifstream in(p);
    json v = kyv_core::json_parse::parse_or_discarded(std::string((std::istreambuf_iterator<char>(in)), {}));
    return v.is_object() ? v : json::object();
  }
  // Every run and deployment record under the state root that is not
  // final, by path.
  std::vector<std::string> unfinished() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(serve_.state(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".json") continue;
      const std::string parent = p.parent_path().filename().string();
      if (parent != "runs" && parent != "deployments") continue;
      const json rec = file(p);
      if (!rec.is_object()) continue;
      const std::string s = rec.value("status", "");
      if (s == "running" || s == "queued" || s == "building" || s == "deploying") {
        out.push_back(fs::relative(p, serve_.state()).string() + ": " + s);
      }
    }
    return out;
  }
  // Opens the health check of every replica of a service.
  void ready(const std::string& service) {
    for (const auto& i : sim_.get("/1.0/instances?project=kyv-default&recursion=1")) {
      // A replica the rollout is replacing may stop meanwhile.
      if (i.value("status", "") != "Running") continue;
      if (i.value("config", json::object()).value("user.kyv.service", "") != service) continue;
      kyv_test::run_exec(sim_, i["name"], {"touch", "/tmp/ready"}, "kyv-default");
    }
  }
  std::size_t replicas(const std::string& service) {
    std::size_t n = 0;
    for (const auto& i : sim_.get("/1.0/instances?project=kyv-default&recursion=1")) {
      n += i.value("config", json::object()).value("user.kyv.service", "") == service;
    }
    return n;
  }
  std::size_t job_instances() {
    std::size_t n = 0;
    for (const auto& i : sim_.get("/1.0/instances?all-projects=true&recursion=1")) {
      n += i.value("config", json::object()).contains("user.kyv.job");
    }
    return n;
  }

  Silent silent_;
  kyv_test::Sim sim_;
  Serve serve_{sim_};
};

TEST_F(CrashServe, EveryRecordIsFinalTrueAndAuditedAfterAKill) {
  const fs::path root = serve_.state();
  // What the calls need: a project with a database and a gated app, a stack
  // for the job's one-off instances, the silent store, and volumes mounted
  // in a guest whose pre-snapshot hook sleeps.
  call("project_create", {{"name", "shop"}});
  auto db = call("database_create", {{"name", "main-db"}, {"project", "shop"}, {"engine", "PG"}, {"wait", true}});
  ASSERT_EQ(db["deployment"]["status"], "done") << db << serve_.err();
  call("app_create", {{"name", "img"},
                      {"project", "shop"},
                      {"source", {{"image", "base"}}},
                      {"command", {"sleep", "infinity"}},
                      {"healthcheck", kGated}});
  call("stack_deploy", {{"name", "tasks"}, {"compose", "services:\n  app:\n    image: base\n    deploy:\n      replicas: 0\n"}});
  call("job_create", {{"name", "long"},
                      {"schedule", "@daily"},
                      {"mode", "run"},
                      {"target", {{"stack", "tasks"}, {"service", "app"}}},
                      {"command", "sleep 600"}});
  call("backup_destination_create", {{"name", "silent"},
                                     {"endpoint", silent_.endpoint()},
                                     {"bucket", "kept-dumps"},
                                     {"path_style", true},
                                     {"access_key", "k"},
                                     {"secret_key", "s"}});
  call("backup_create", {{"name", "nightly"}, {"database", "main-db"}, {"destination", "silent"}, {"schedule", "@daily"}});
  for (const char* v : {"loose", "kept", "files"}) call("volume_create", {{"name", v}});
  call("volume_snapshot_schedule", {{"name", "kept"}, {"schedule", "@daily"}});
  json devices = json::object();
  for (const char* v : {"loose", "kept"}) {
    devices[v] = {{"type", "disk"}, {"pool", "default"}, {"source", v}, {"path", std::string("/") + v}};
  }
  sim_.add_instance("hooked", "kyv-default", "Running", "container", {{"devices", devices}});
  {
    const fs::path hook = sim_.rootfs("hooked", "kyv-default") / "etc" / "kyv" / "pre-snapshot";
    fs::create_directories(hook.parent_path());
    std::ofstream(hook) << "#!/bin/sh\nsleep 600\n";
    ::chmod(hook.c_str(), 0755);
  }
  const std::string dump_key = kyv_apps::backup::keys::object_key(
      "default/nightly/", "main-db", 1767225600, kyv_apps::backup::keys::Engine::Postgres,
      kyv_apps::backup::compress::Compression::Gzip);
  const std::string volume_key = kyv_apps::volume_backup::names::volume_key(
      "exports/", "files", 1767225600, kyv_apps::backup::compress::Compression::Gzip);

  // Where each call is when the daemon is killed, and what must hold after
  // the restart besides every record being final.
  const fs::path restores = root / "backups" / "restores" / "runs";
  auto run_file = [](const fs::path& dir, int id) { return file(dir / fmt::format("{}.json", id)); };
  auto restore_of = [&](const std::string& what) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(restores, ec)) {
      const json r = file(e.path());
      if (r.is_object() && r.value("detail", json::object()).value("target", "").starts_with(what)) return r;
    }
    return json();
  };
  auto log_has = [&](const fs::path& log, const std::string& text) {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), {}).find(text) != std::string::npos;
  };
  auto interrupted = [](const json& run) {
    return run.is_object() && run.value("status", "") == "failed" &&
           run.value("error", "") == "interrupted: the daemon stopped during it";
  };
  const fs::path apps = root / "apps";
  struct Row {
    const char* what;
    const char* tool;
    json args;
    std::function<bool()> at_point;
    std::function<void()> after;
  };
  const std::vector<Row> rows = {
      {"stack deploy", "stack_deploy", {{"name", "shop"}, {"compose", kStack}, {"wait", true}, {"timeout", "10m"}},
       [&] { return file(root / "stack-meta/shop/deployments/1.json").value("status", "") == "deploying"; },
       [&] {
         json rec;
         EXPECT_TRUE(kyv_test::eventually(
             [&] {
               ready("web");
               rec = file(root / "stack-meta/shop/deployments/1.json");
               return rec.value("status", "") == "done";
             },
             120s, 500ms))
             << rec.dump();
         EXPECT_EQ(call("stack_status", {{"name", "shop"}})["converged"], true);
       }},
      {"app deploy", "app_deploy", {{"name", "img"}, {"wait", true}, {"timeout", "10m"}},
       // Deploying, its replica made: the controller took the settings.
       [&] {
         return file(apps / "img/deployments/1.json").value("status", "") == "deploying" && replicas("img") > 0;
       },
       [&] {
         json rec;
         EXPECT_TRUE(kyv_test::eventually(
             [&] {
               ready("img");
               rec = file(apps / "img/deployments/1.json");
               return rec.value("status", "") == "done";
             },
             120s, 500ms))
             << rec.dump();
         EXPECT_EQ(file(apps / "img/app.json")["current"], 1);
         EXPECT_EQ(call("app_get", {{"name", "img"}})["status"]["state"], "converged");
       }},
      {"job run", "job_run", {{"name", "long"}, {"wait", true}, {"timeout", "10m"}},
       [&] { return log_has(root / "jobs/long/runs/1.log", "kyv: run: sleep 600"); },
       [&] {
         EXPECT_TRUE(interrupted(run_file(root / "jobs/long/runs", 1)));
         EXPECT_TRUE(kyv_test::eventually([&] { return job_instances() == 0; }, 60s)) << "the one-off instance goes";
       }},
      {"backup", "backup_run", {{"name", "nightly"}, {"wait", true}, {"timeout", "10m"}},
       [&] { return log_has(root / "backups/schedules/nightly/runs/1.log", "kyv: dumping"); },
       [&] { EXPECT_TRUE(interrupted(run_file(root / "backups/schedules/nightly/runs", 1))); }},
      {"restore", "backup_restore",
       {{"destination", "silent"}, {"key", dump_key}, {"new", {{"name", "copy-db"}}}, {"wait", true}, {"timeout", "10m"}},
       [&] { return restore_of("copy-db").value("status", "") == "running"; },
       [&] { EXPECT_TRUE(interrupted(restore_of("copy-db"))) << restore_of("copy-db"); }},
      {"volume snapshot without a schedule", "volume_snapshot_create", {{"name", "loose"}, {"wait", true}},
       [&] { return run_file(root / "volumes/loose/runs", 1).value("status", "") == "running"; },
       [&] { EXPECT_TRUE(interrupted(run_file(root / "volumes/loose/runs", 1))); }},
      {"volume snapshot with a schedule", "volume_snapshot_create", {{"name", "kept"}, {"wait", true}},
       [&] { return run_file(root / "volumes/kept/runs", 1).value("status", "") == "running"; },
       [&] { EXPECT_TRUE(interrupted(run_file(root / "volumes/kept/runs", 1))); }},
      {"volume restore", "volume_restore",
       {{"name", "files"}, {"destination", "silent"}, {"key", volume_key}, {"wait", true}, {"timeout", "10m"}},
       [&] { return restore_of("files-restore-").value("status", "") == "running"; },
       [&] { EXPECT_TRUE(interrupted(restore_of("files-restore-"))) << restore_of("files-restore-"); }},
  };

  // Every call in flight, then one kill once each has reached its point.
  std::vector<std::thread> calls;
  for (const auto& r : rows) {
    calls.emplace_back([this, tool = std::string(r.tool), args = r.args] { (void)quietly(tool, args); });
  }
  for (const auto& r : rows) {
    EXPECT_TRUE(kyv_test::eventually(r.at_point, 180s, 200ms)) << r.what << "\n" << serve_.err();
  }
  serve_.stop(SIGKILL);
  for (auto& t : calls) t.join();
  // Each call was recorded as begun, and none as ended.
  for (const auto& r : rows) {
    EXPECT_EQ(serve_.sql(fmt::format("SELECT outcome FROM audit WHERE action = '{}' ORDER BY id DESC LIMIT 1", r.tool)),
              "started\n")
        << r.what;
  }

  ASSERT_TRUE(serve_.start()) << serve_.err();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.after();
  }
  std::vector<std::string> left;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        left = unfinished();
        return left.empty();
      },
      120s, 500ms))
      << ::testing::PrintToString(left);
  // Each killed call's row was ended by the restart, and no row is left begun.
  EXPECT_EQ(serve_.sql("SELECT count(*) FROM audit AS o JOIN audit AS s ON s.id = json_extract(o.details, "
                       "'$.started_row') WHERE o.outcome = 'interrupted by a restart' AND s.outcome = 'started' AND "
                       "s.action = o.action AND s.action IN ('stack_deploy', 'app_deploy', 'job_run', 'backup_run', "
                       "'backup_restore', 'volume_snapshot_create', 'volume_restore')"),
            fmt::format("{}\n", rows.size()))
      << "one row ended by the restart per killed call";
  EXPECT_EQ(serve_.sql("SELECT count(*) FROM audit WHERE outcome = 'started' AND id NOT IN (SELECT "
                       "json_extract(details, '$.started_row') FROM audit WHERE json_extract(details, "
                       "'$.started_row') IS NOT NULL)"),
            "0\n");
  auto verified = kyv_test::run_command(fmt::format("{} audit verify --state-dir {} 2>&1",
                                                    kyv_test::kyv_binary().string(),
                                                    daemon_test::shell_quote(root.string())));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(serve_.stop(), 0) << serve_.err();
}

}  // namespace
