// The data and volume tools' shared frame, their registration, the volume
// gate and the argument conventions, on services over a temporary state
// root (no incusd is reached by these calls).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "callers.h"
#include "kyv_apps/apps_fixture.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/store.h"
#include "kyv_daemon/audit.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/data.h"
#include "kyv_daemon/volumes.h"
#include "kyv_apps/volume_backup/restore.h"
#include "kyv_core/volume.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace data = kyv_daemon::daemon::data;
namespace volumes = kyv_daemon::daemon::volumes;
namespace mcp = kyv_server::server::mcp;
namespace jobs = kyv_apps::jobs;
namespace t = kyv_daemon::testing;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;
using namespace std::chrono_literals;

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(DataFrame, ArgvSplitsLikeAShell) {
  EXPECT_EQ(data::argv("sh -c 'echo hi'"), (std::vector<std::string>{"sh", "-c", "echo hi"}));
  EXPECT_EQ(data::argv("a"), std::vector<std::string>{"a"});
  EXPECT_TRUE(message_of([] { data::argv("echo 'open"); }).starts_with("command: "));
}

TEST(DataFrame, TimeoutArgCutsToAnHourBeforeTheClock) {
  struct Case {
    std::optional<std::string> text;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {"2h", 3600s}, {"3600s", 3600s}, {"30m", 1800s}, {"99999999999d", 3600s}, {std::nullopt, 7200s}, {"250ms", 250ms},
  };
  for (const auto& c : cases) EXPECT_EQ(data::timeout_arg(c.text, 7200s), c.want) << c.text.value_or("(none)");
  EXPECT_FALSE(message_of([] { data::timeout_arg("abc", 1s); }).empty());
  EXPECT_EQ(data::unix_rfc3339(std::nullopt), json(nullptr));
  EXPECT_EQ(data::unix_rfc3339(0), json("1970-01-01T00:00:00Z"));
}

class WaitRun : public ::testing::Test {
 protected:
  jobs::Run start() {
    auto [run, log] = store.start("job", jobs::RunTrigger::Manual, "local", std::nullopt, 10);
    return run;
  }
  kyv_test::TempDir dir;
  kyv_core::clock::FakeClock clock;
  jobs::RunStore store{dir.path() / "runs"};
};

TEST_F(WaitRun, WaitsWithinItsLimit) {
  auto running = start();
  struct Case {
    std::optional<std::string> timeout;
    std::chrono::nanoseconds slept;
  };
  // The limit comes from the same reading the tools use.
  const std::vector<Case> cases = {{"0s", 0s}, {"2h", 3600s}, {"99999999999d", 3600s}, {std::nullopt, 600s}};
  for (const auto& c : cases) {
    const auto before = clock.slept();
    auto got = data::wait_run(store, running.id, data::timeout_arg(c.timeout, 600s), clock);
    EXPECT_EQ(got.status, jobs::RunStatus::Running);
    EXPECT_EQ(clock.slept() - before, c.slept) << c.timeout.value_or("(none)");
  }

  auto done = start();
  done.status = jobs::RunStatus::Succeeded;
  store.save(done);
  const auto before = clock.slept();
  EXPECT_EQ(data::wait_run(store, done.id, 3600s, clock).status, jobs::RunStatus::Succeeded);
  EXPECT_EQ(clock.slept(), before);

  EXPECT_THROW(data::wait_run(store, 999, 10s, clock), Error);
}

// A clock on which something happens at each sleep of a wait (the run's
// record saved), and that notes whether the wait was already woken then.
class SavesWhileAsleep : public kyv_core::clock::FakeClock {
 public:
  std::vector<std::function<void()>> at_sleep;
  std::vector<bool> woken;
  bool sleep_unless(kyv_core::clock::Duration d, const kyv_core::clock::Cancel& cancel) override {
    if (woken.size() < at_sleep.size()) at_sleep[woken.size()]();
    woken.push_back(cancel.raised());
    return FakeClock::sleep_unless(d, cancel);
  }
};

TEST_F(WaitRun, WakesOnTheRunsFinalRecord) {
  auto running = start();
  auto other = start();
  // The tools make a store for each call: the save comes through another
  // value of the same directory.
  const jobs::RunStore same_dir{dir.path() / "runs"};
  SavesWhileAsleep clk;
  clk.at_sleep = {
      // Progress of the run and the end of another run: neither wakes it.
      [&] {
        auto progress = running;
        progress.output_bytes = 10;
        same_dir.save(progress);
        auto done = other;
        done.status = jobs::RunStatus::Failed;
        same_dir.save(done);
      },
      // Its end does, before the sleep would begin.
      [&] {
        auto done = running;
        done.status = jobs::RunStatus::Succeeded;
        same_dir.save(done);
      }};
  auto got = data::wait_run(store, running.id, 3600s, clk);
  EXPECT_EQ(got.status, jobs::RunStatus::Succeeded);
  EXPECT_EQ(clk.woken, (std::vector<bool>{false, true}));
  // The first sleep ran to the guard's re-read; the second not at all.
  EXPECT_EQ(clk.slept(), 5s);
}

TEST(VolumeGate, AdminsAndOwnersChangeVolumes) {
  const std::string refused = "forbidden: deleting a volume is for admins and owners of org acme; members and viewers read";
  using R = kyv_server::auth::Role;
  struct Case {
    const char* who;
    mcp::Caller caller;
    std::string want;  // empty: passes
  };
  auto narrowed = [] {
    auto p = t::principal({}, true).downscoped_to(OrgId::parse("acme"));
    return t::of(std::move(p));
  };
  const std::vector<Case> cases = {
      {"viewer", t::session({{"acme", R::Viewer}}), refused},
      {"member", t::session({{"acme", R::Member}}), refused},
      {"admin of another org", t::session({{"other", R::Owner}, {"acme", R::Member}}), refused},
      {"admin", t::session({{"acme", R::Admin}}), ""},
      {"owner", t::token({}, {{"acme", R::Owner}}), ""},
      {"platform admin", t::session({}, true), ""},
      {"narrowed platform admin", narrowed(), ""},
      {"superadmin", t::superadmin(), ""},
      {"local", t::local(), ""},
      {"edge identity", t::access("ann@example.com"), "forbidden: deleting a volume: sign in"},
      {"unauthenticated", t::unauthenticated(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { volumes::require_admin(c.caller, OrgId::parse("acme"), "deleting a volume"); }), c.want)
        << c.who;
  }
}

// The services over an empty state root; nothing here reaches incusd.
class DataTools : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "state";
    secrets = kyv_apps::apps::testing::make_secrets(dir.path() / "secrets");
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        {}, kyv_core::stack::Store::open(dir.path() / "stacks"), 5s, secrets, nullptr));
    apps.emplace(kyv_apps::apps::Apps::bare(root, {}, *controller, secrets));
    jobs_svc.emplace(jobs::Jobs::open(root, {}));
    backups.emplace(kyv_apps::backup::Backups::open(root, *apps));
  }
  void TearDown() override {
    backups->shutdown(10s);
    jobs_svc->shutdown(10s);
    controller->shutdown();
  }
  data::Ctx ctx() const { return {*apps, *jobs_svc, *backups, {}}; }
  json call(const mcp::Registry& r, const std::string& tool, json args, const mcp::Caller& caller = t::local()) {
    const auto* found = r.find(tool);
    EXPECT_NE(found, nullptr) << tool;
    return (*found->handler)(std::move(args), caller);
  }
  std::string refusal(const mcp::Registry& r, const std::string& tool, json args) {
    return message_of([&] { call(r, tool, std::move(args)); });
  }
  // A job stored as it is, with `runs` finished run records.
  void store_job(const std::string& name, bool enabled, int runs) {
    jobs::Job job{jobs::spec::spec_from_value({{"name", name},
                                                {"schedule", "@daily"},
                                                {"target", {{"stack", "web"}, {"service", "app"}}},
                                                {"command", {"true"}},
                                                {"enabled", enabled}}),
                  1, 1, 0};
    jobs_svc->save(OrgId::default_org(), job);
    auto store = jobs_svc->runs(OrgId::default_org(), name);
    for (int i = 0; i < runs; ++i) {
      auto [run, log] = store.start("job", jobs::RunTrigger::Manual, "local", std::nullopt, 1000);
      run.status = jobs::RunStatus::Succeeded;
      store.save(run);
    }
  }

  kyv_test::TempDir dir;
  fs::path root;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<kyv_apps::apps::Apps> apps;
  std::optional<jobs::Jobs> jobs_svc;
  std::optional<kyv_apps::backup::Backups> backups;
};

TEST_F(DataTools, RegistersInOrderAndStopsAtATakenName) {
  mcp::Registry r;
  data::register_tools(r, ctx());
  std::vector<std::string> names;
  for (const auto& tool : r.tools) names.push_back(tool.name);
  const std::vector<std::string> want = {
      "database_create", "database_list", "database_get", "backup_destination_create", "backup_destination_list",
      "backup_destination_delete", "backup_destination_test", "backup_create", "backup_update", "backup_list",
      "backup_delete", "backup_run", "backup_runs", "backup_run_log", "backup_restore", "job_create", "job_list",
      "job_get", "job_update", "job_delete", "job_run", "job_runs", "job_run_log"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(r.find("database_get")->annotations->dump(),
            R"({"kyvSecretReadArg":"reveal","openWorldHint":false,"readOnlyHint":true})");
  EXPECT_EQ(r.find("backup_restore")->annotations->dump(), R"({"destructiveHint":true,"openWorldHint":true})");
  EXPECT_EQ(r.find("backup_destination_test")->annotations->dump(), R"({"destructiveHint":false,"openWorldHint":true})");
  // A reveal counts as a secret read; a plain read does not.
  const auto& get = *r.find("database_get");
  EXPECT_EQ(kyv_daemon::daemon::audit::class_for(get, {{"name", "db"}, {"reveal", true}}),
            (kyv_daemon::daemon::ToolClass{false, true}));
  EXPECT_EQ(kyv_daemon::daemon::audit::class_for(get, {{"name", "db"}}), (kyv_daemon::daemon::ToolClass{true, false}));
  for (const auto& tool : r.tools) {
    EXPECT_TRUE(tool.title.has_value()) << tool.name;
    EXPECT_EQ(tool.input_schema["additionalProperties"], false) << tool.name;
    EXPECT_TRUE(tool.input_schema["properties"].contains("org")) << tool.name;
  }

  mcp::Registry taken;
  taken.register_tool(mcp::Tool::make("backup_list", "x", {{"type", "object"}},
                                      [](json, const mcp::Caller&) { return json::object(); }));
  EXPECT_THROW(data::register_tools(taken, ctx()), Error);
  ASSERT_NE(taken.find("backup_update"), nullptr) << "the tools before it stay";
  EXPECT_EQ(taken.find("backup_delete"), nullptr) << "nothing after it";
  EXPECT_EQ(taken.find("backup_update")->description, std::string("Change a backup's settings (a merge patch: schedule, "
                                                                    "timezone, destination, keep, compression, enabled, "
                                                                    "missed_grace). A changed schedule counts from now."));
}

TEST_F(DataTools, ArgumentConventions) {
  mcp::Registry r;
  data::register_tools(r, ctx());
  store_job("nightly", false, 60);
  struct Case {
    const char* tool;
    json args;
    std::string want;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"job_get", {{"name", "nightly"}, {"org", 5}}, "bad arguments: "},
      {"job_get", {{"name", "nightly"}, {"force", true}}, "bad arguments: "},
      {"job_get", {{"name", "nightly"}, {"org", "Bad Org"}}, "org name "},
      {"job_get", json::array({"gone"}), "job gone"},
      {"job_run", {{"name", "nightly"}, {"force", true}}, "bad arguments: "},
      {"job_create", {{"name", "j"}, {"schedule", "@daily"}, {"target", {{"app", "web"}}}, {"command", "echo 'open"}},
       "command: "},
      {"job_create", {{"name", "j"}, {"schedule", "@daily"}, {"target", {{"app", "web"}}}, {"command", 5}},
       "bad arguments: command: "},
      {"job_update", {{"name", "nightly"}, {"keep", "many"}}, "bad arguments: keep: "},
      {"job_update", {{"name", "nightly"}, {"command", "echo 'open"}}, "command: "},
      {"job_update", {{"name", "nightly"}, {"rename", "x"}}, "bad arguments: unknown argument `rename`"},
      {"job_create", {{"name", "j"}, {"schedule", "@daily"}, {"command", {"x"}}, {"wait", true}}, "bad arguments: "},
      {"job_run_log", {{"name", "nightly"}}, "bad arguments: missing field `run`"},
      {"job_run_log", {{"name", "nightly"}, {"run", 99}}, "run 99"},
      {"job_runs", {{"name", "nightly"}, {"limit", "10"}}, "bad arguments: limit: "},
      {"job_runs", {{"name", "nightly"}, {"limit", -1}}, "bad arguments: limit: "},
      {"job_runs", {{"name", "nightly"}, {"limit", 2.5}}, "bad arguments: limit: "},
      {"job_list", {{"org", 5}}, "bad arguments: org: "},
      {"backup_runs", json::object(), "name (or restores: true) is required"},
      {"backup_runs", {{"restores", "true"}}, "bad arguments: restores: "},
      {"backup_run_log", {{"run", 1}}, "name (or restore: true) is required"},
      {"backup_run_log", {{"name", "b"}}, "bad arguments: missing field `run`"},
      {"backup_run_log", {{"name", "gone"}, {"run", 1}}, "backup gone in org default"},
      {"backup_list", {{"name", "gone"}}, "backup gone in org default"},
      {"backup_list", {{"database", "gone"}}, "database gone in org default not found"},
      {"backup_list", {{"app", "gone"}}, "bad arguments: unknown argument `app`"},
      {"backup_create", {{"name", "b"}, {"destination", "d"}, {"schedule", "@daily"}, {"database", "db"}, {"wait", true}},
       "bad arguments: "},
      {"backup_destination_create", {{"name", "d"}, {"endpoint", "https://s3.example.com"}, {"bucket", "b"}},
       "give the access key pair (access_key and secret_key), or the secrets holding it"},
      {"database_create", {{"name", "db"}, {"project", "shop"}}, "bad arguments: missing field `engine`"},
      {"database_create", {{"name", "db"}, {"project", "shop"}, {"engine", ""}},
       "engine : postgres, mysql, mariadb, mongodb or redis"},
      // Only what a database takes: not the rest of an app's settings.
      {"database_create", {{"name", "db"}, {"project", "shop"}, {"engine", "pg"}, {"replicas", 2}},
       "bad arguments: unknown argument `replicas`"},
      {"database_create", {{"name", "db"}, {"project", "shop"}, {"engine", "pg"}, {"deploy", "no"}},
       "bad arguments: deploy: "},
      {"database_create", {{"name", "db"}, {"project", "shop"}, {"engine", "oracle"}},
       "engine oracle: postgres, mysql, mariadb, mongodb or redis"},
      {"database_create", {{"name", "db"}, {"project", "shop"}, {"engine", "pg"}, {"publish", "70000"}},
       "publish \"70000\": [IP:]PORT"},
      {"database_create", {{"name", "db"}, {"project", "shop"}, {"engine", "redis"}, {"publish", "x:"}},
       "publish \"x:\": [IP:]PORT"},
      {"database_get", {{"name", "db"}, {"reveal", "yes"}}, "bad arguments: "},
      {"database_get", {{"name", "gone"}}, "database gone in org default not found"},
      // What the daemon sets of a destination is no argument.
      {"backup_destination_create",
       {{"name", "d"}, {"endpoint", "https://s3.example.com"}, {"bucket", "b"}, {"allow_local", true}},
       "bad arguments: unknown argument `allow_local`"},
      {"backup_destination_create",
       {{"name", "d"}, {"endpoint", "https://s3.example.com"}, {"bucket", "b"}, {"created_at", 1}},
       "bad arguments: unknown argument `created_at`"},
      {"backup_destination_create",
       {{"name", "d"}, {"endpoint", "https://s3.example.com"}, {"bucket", "b"}, {"secret_key", 12345}},
       "bad arguments: secret_key: expected a string"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(r, c.tool, c.args);
    EXPECT_TRUE(got.starts_with(c.want)) << c.tool << " " << c.args.dump() << ": " << got;
  }
  EXPECT_TRUE(apps->list(OrgId::default_org()).empty()) << "a refused database leaves no app";

  EXPECT_EQ(call(r, "job_list", json::object())["jobs"].size(), 1u);

  struct Limit {
    json limit;
    std::size_t want;
  };
  const std::vector<Limit> limits = {{nullptr, 50}, {0, 0}, {5000, 60}, {3, 3}};
  for (const auto& l : limits) {
    json args = {{"name", "nightly"}};
    if (!l.limit.is_null()) args["limit"] = l.limit;
    auto runs = call(r, "job_runs", args)["runs"];
    EXPECT_EQ(runs.size(), l.want) << l.limit;
    if (!runs.empty()) {
      EXPECT_EQ(runs[0]["id"], 60) << "newest first";
    }
  }
}

TEST_F(DataTools, JobViews) {
  mcp::Registry r;
  data::register_tools(r, ctx());
  store_job("off", false, 0);
  auto got = call(r, "job_get", {{"name", "off"}});
  EXPECT_EQ(got["next_run"], json(nullptr));
  EXPECT_EQ(got["last_run"], json(nullptr));
  EXPECT_EQ(got["command"], json::array({"true"}));
  EXPECT_EQ(call(r, "job_runs", {{"name", "off"}}), json({{"runs", json::array()}}));
}

// The whole list a client sees: the 23 data tools, then the 13 volume
// tools, with titles, annotations, schemas and descriptions.
TEST_F(DataTools, TheToolsAsListed) {
  mcp::Registry r;
  data::register_tools(r, ctx());
  auto vols = kyv_apps::volume_backup::VolumeBackups::open(root, *apps);
  volumes::register_tools(r, {vols, *backups});
  ASSERT_EQ(r.tools.size(), 36u);
  json listed = json::array();
  for (const auto& tool : r.tools) listed.push_back(tool.describe());
  const fs::path golden = kyv_test::source_dir() / "tests/kyv_daemon/data_tools.golden.json";
  if (std::getenv("KYV_WRITE_GOLDEN")) {
    std::ofstream(golden) << listed.dump(2) << "\n";
    return;
  }
  std::ifstream in(golden);
  EXPECT_EQ(listed, json::parse(in)) << listed.dump(2);
  std::vector<std::string> tail;
  for (std::size_t i = 23; i < r.tools.size(); ++i) tail.push_back(r.tools[i].name);
  const std::vector<std::string> want = {"volume_list",          "volume_get",
                                         "volume_snapshot_list", "volume_snapshot_runs",
                                         "volume_snapshot_run_log", "volume_restore_list",
                                         "volume_create",        "volume_delete",
                                         "volume_snapshot_create", "volume_snapshot_delete",
                                         "volume_snapshot_schedule", "volume_restore",
                                         "volume_restore_discard"};
  EXPECT_EQ(tail, want);

  // A volume tool name already taken stops the volume tools there.
  mcp::Registry taken;
  taken.register_tool(mcp::Tool::make("volume_create", "x", {{"type", "object"}},
                                      [](json, const mcp::Caller&) { return json::object(); }));
  EXPECT_THROW(volumes::register_tools(taken, {vols, *backups}), Error);
  EXPECT_NE(taken.find("volume_restore_list"), nullptr);
  EXPECT_EQ(taken.find("volume_delete"), nullptr);
}

// The restore tools' own refusals come before anything reaches incusd.
TEST_F(DataTools, RestoreArguments) {
  mcp::Registry r;
  auto vols = kyv_apps::volume_backup::VolumeBackups::open(root, *apps);
  volumes::register_tools(r, {vols, *backups});
  struct Case {
    const char* tool;
    json args;
    mcp::Caller caller;
    std::string want;
  };
  using R = kyv_server::auth::Role;
  const std::vector<Case> cases = {
      {"volume_restore", {{"name", "data"}, {"org", "acme"}, {"snapshot", "s"}}, t::session({{"acme", R::Member}}),
       "restoring a volume is for admins and owners of org acme; members and viewers read"},
      {"volume_restore_discard", {{"name", "data"}, {"org", "acme"}, {"stamp", "20261003T090912Z"}},
       t::session({{"acme", R::Viewer}}), "discarding a restore is for admins and owners of org acme; members and viewers read"},
      {"volume_restore", {{"name", "data"}, {"pool", "x"}}, t::local(), "bad arguments: unknown argument `pool`"},
      {"volume_restore", {{"snapshot", "s"}, {"wait", true}}, t::local(), "bad arguments: missing field `name`"},
      {"volume_restore", {{"name", "data"}, {"snapshot", 5}}, t::local(), "bad arguments: snapshot: invalid type"},
      {"volume_restore", {{"name", "data"}, {"wait", "yes"}}, t::local(), "bad arguments: wait: invalid type"},
      {"volume_restore_discard", {{"name", "data"}}, t::local(), "bad arguments: missing field `stamp`"},
      {"volume_restore_discard", {{"name", "data"}, {"stamp", "2026-10-03"}}, t::local(),
       "stamp \"2026-10-03\": like 20261003T090912Z"},
      {"volume_restore_discard", {{"name", "data"}, {"stamp", 7}}, t::local(), "bad arguments: stamp: invalid type"},
      // The stamp is checked before the name.
      {"volume_restore_discard", {{"name", "no such/name"}, {"stamp", "tomorrow"}}, t::local(),
       "stamp \"tomorrow\": like 20261003T090912Z"},
      {"volume_restore_discard", {{"stamp", "20261003T090912Z"}}, t::local(), "bad arguments: missing field `name`"},
  };
  for (const auto& c : cases) {
    const std::string got = message_of([&] { (*r.find(c.tool)->handler)(c.args, c.caller); });
    EXPECT_NE(got.find(c.want), std::string::npos) << c.tool << " " << c.args.dump() << ": " << got;
  }

  // The reader itself: null is absence, any other member is refused.
  auto req = kyv_core::record::from_json_value<kyv_apps::volume_backup::restore::VolumeRestoreRequest>(
      json{{"name", "v"}, {"backup", "b"}, {"key", nullptr}});
  EXPECT_EQ(req.backup, "b");
  EXPECT_FALSE(req.key);
}

// The restore tools as the endpoint runs them (its authorize rule, then the
// tool) for every kind of caller, on the simulator: a refused call sends
// nothing to incusd, an admitted one reaches it.
class RestoreGate : public ::testing::Test {
 protected:
  void SetUp() override {
    client.socket = sim.socket();
    sim.create_project("kyv-acme", {{"features.storage.volumes", "true"}});
    kyv_core::volume::ensure(client.in_project("kyv-acme"), "default", "data", {});
    secrets = kyv_apps::apps::testing::make_secrets(dir.path() / "secrets");
    // The controller reaches no incusd, so the log holds the tools' requests only.
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        {}, kyv_core::stack::Store::open(dir.path() / "stacks"), 5s, secrets, nullptr));
    apps.emplace(kyv_apps::apps::Apps::bare(dir.path() / "state", client, *controller, secrets));
    backups.emplace(kyv_apps::backup::Backups::open(dir.path() / "state", *apps));
    volumes::register_tools(r, {kyv_apps::volume_backup::VolumeBackups::open(dir.path() / "state", *apps), *backups});
  }
  void TearDown() override {
    backups->shutdown(10s);
    controller->shutdown();
  }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<kyv_apps::apps::Apps> apps;
  std::optional<kyv_apps::backup::Backups> backups;
  mcp::Registry r;
};

TEST_F(RestoreGate, EveryCallerAgainstTheRestoreTools) {
  using R = kyv_server::auth::Role;
  const std::string gate = "is for admins and owners of org acme; members and viewers read";
  const std::string sign_in = "forbidden: sign in: send an API token as Authorization: Bearer (kyv token create)";
  const std::string no_account = "forbidden: ann@example.com has no kyv account; ask an org admin to invite you";
  auto narrowed = t::of(t::principal({}, true).downscoped_to(OrgId::parse("acme")));
  struct Case {
    const char* who;
    mcp::Caller caller;
    bool allow_unauthenticated;
    // The refusals of volume_restore, volume_restore_list and
    // volume_restore_discard; empty: admitted.
    std::string restore, list, discard;
  };
  const std::vector<Case> cases = {
      {"viewer", t::session({{"acme", R::Viewer}}), false,
       "forbidden: volume_restore changes things or reads secrets; a viewer in org acme only reads", "",
       "forbidden: volume_restore_discard changes things or reads secrets; a viewer in org acme only reads"},
      {"member", t::token({}, {{"acme", R::Member}}), false, "forbidden: restoring a volume " + gate, "",
       "forbidden: discarding a restore " + gate},
      {"owner elsewhere", t::session({{"other", R::Owner}}), false, "forbidden: no access to org acme",
       "forbidden: no access to org acme", "forbidden: no access to org acme"},
      {"admin", t::session({{"acme", R::Admin}}), false, "", "", ""},
      {"owner", t::token({}, {{"acme", R::Owner}}), false, "", "", ""},
      {"platform admin", t::session({}, true), false, "", "", ""},
      {"narrowed platform admin", narrowed, false, "", "", ""},
      {"superadmin", t::superadmin(), false, "", "", ""},
      {"local", t::local(), false, "", "", ""},
      {"edge identity", t::access("ann@example.com"), false, no_account, no_account, no_account},
      {"unauthenticated", t::unauthenticated(), false, sign_in, sign_in, sign_in},
      {"unauthenticated, every check off", t::unauthenticated(), true, "", "", ""},
  };
  struct Tool {
    const char* name;
    json args;
    std::string Case::*want;
  };
  // Each admitted call fails in incusd or the service (no such snapshot,
  // no such restore) or lists nothing; only the refusals are the gate's.
  const std::vector<Tool> tools = {
      {"volume_restore", {{"org", "acme"}, {"name", "data"}, {"snapshot", "absent"}}, &Case::restore},
      {"volume_restore_list", {{"org", "acme"}, {"name", "data"}}, &Case::list},
      {"volume_restore_discard", {{"org", "acme"}, {"name", "data"}, {"stamp", "20261003T090912Z"}}, &Case::discard},
  };
  for (const auto& c : cases) {
    for (const auto& tool : tools) {
      sim.clear_log();
      const auto& found = *r.find(tool.name);
      std::string got;
      bool forbidden = false;
      try {
        json args = kyv_daemon::daemon::authorize_call(c.caller, found, tool.args, std::nullopt, c.allow_unauthenticated);
        (*found.handler)(std::move(args), c.caller);
      } catch (const Error& e) {
        got = e.message();
        forbidden = e.get<kyv_core::error::Forbidden>() != nullptr;
      }
      const std::string& want = c.*tool.want;
      if (want.empty()) {
        EXPECT_FALSE(forbidden) << c.who << " " << tool.name << ": " << got;
        EXPECT_FALSE(sim.log().empty()) << c.who << " " << tool.name << ": admitted, it reaches incusd";
      } else {
        EXPECT_EQ(got, want) << c.who << " " << tool.name;
        EXPECT_EQ(sim.log(), json::array()) << c.who << " " << tool.name << ": refused, nothing reaches incusd";
      }
    }
  }
}

}  // namespace
