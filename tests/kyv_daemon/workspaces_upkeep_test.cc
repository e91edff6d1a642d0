// The upkeep loop driven turn by turn on a clock the test moves: credential
// deliveries that follow the instance's init, the hourly repeat of a
// failing one, the external secrets' refresh schedule, and the reaping
// schedule with its history rows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/secret_drivers.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_server/audit.h"
#include "kyv_server/history.h"
#include "kyv_server/history/recorder.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace wsd = kyv_daemon::daemon::workspaces;
using kyv_core::org::OrgId;
using nlohmann::json;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Event {
  std::string kind, level, stack, service, message;
};

class Upkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    // A stand-in password manager whose item versions and values the test
    // sets; every version read is logged with the asking org's token.
    op_ = dir.path() / "op";
    {
      std::ofstream f(op_);
      f << "#!/bin/sh\n"
        << "d=" << dir.path().string() << "\n"
        << "case \"$1\" in\n"
           "  item) echo \"$OP_SERVICE_ACCOUNT_TOKEN\" >> \"$d/asked\"; echo \"{\\\"version\\\": $(cat \"$d/version\")}\" ;;\n"
           "  *) cat \"$d/value\" ;;\n"
           "esac\n";
    }
    ::chmod(op_.c_str(), 0755);
    env_.set("KYV_OP_BIN", op_.string());
    set_secret(3, "three");

    secrets_ = kyv_core::secrets::Secrets::open(dir.path() / "state", {}, {}).store;
    kyv_daemon::daemon::with_external_drivers(*secrets_, dir.path() / "state");
    log_ = kyv_server::audit::AuditLog::open(dir.path() / "audit.db", {});
    recorder_ = kyv_server::history::Recorder::start(log_);
    kyv_core::client::Client client;
    client.socket = sim.socket();
    wsd::Workspaces::Options o;
    o.root = dir.path() / "state";
    o.client = client;
    o.secrets = secrets_;
    o.recorder = recorder_;
    ws = wsd::Workspaces::make(std::move(o));
  }
  void TearDown() override {
    if (ws) ws->shutdown(10s);
    if (recorder_) recorder_->shutdown();
  }
  void start() {
    wsd::Upkeep up;
    up.clock = &clk;
    up.snapshot = [this] {
      std::lock_guard lock(mu_);
      snapshots_.push_back(clk.now());
      return snap_;
    };
    up.emit = [this](const std::string& kind, const std::string& level, const std::string& stack,
                     const std::string& service, const std::string& message) {
      std::lock_guard lock(mu_);
      events_.push_back({kind, level, stack, service, message});
    };
    up.local = local;
    ws->start(std::move(up), false);
  }
  void set_secret(int version, const std::string& value) const {
    std::ofstream(dir.path() / "version") << version;
    std::ofstream(dir.path() / "value") << value;
  }
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    std::ifstream in(dir.path() / "asked");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void project(const OrgId& org) {
    if (projects_.insert(org.str()).second) sim.create_project("kyv-" + org.str());
  }
  // A workspace record with a minted token; its instance placed in that
  // state unless none.
  void place(const OrgId& org, const std::string& name, const char* status,
             std::vector<std::string> secrets = {}, std::optional<std::string> setup = std::nullopt) {
    project(org);
    if (status) {
      sim.add_instance(name, "kyv-" + org.str(), status, "container",
                       {{"config", {{"user.kyv.workspace", "true"}, {"user.kyv.owner", "ann"}}}});
    }
    kyv_daemon::workspace::Workspace w;
    w.name = name;
    w.id = "0123456789abcdef";
    w.image = "dev-base";
    w.user = "root";
    w.home_size = "20GiB";
    w.created_by = "local";
    w.secrets = std::move(secrets);
    if (setup) {
      w.setup = setup;
      kyv_daemon::workspace::SetupState st;
      st.status = kyv_daemon::workspace::SetupStatus::Pending;
      w.setup_state = st;
    }
    ws->mint(org, w);
    ws->store().put(org, w);
  }
  void power(const std::string& name, const char* action) const {
    auto op = sim.request("PUT", fmt::format("/1.0/instances/{}/state?project=kyv-acme", name),
                          json{{"action", action}, {"timeout", 30}, {"force", true}}.dump());
    ASSERT_LT(op.status, 300) << op.body;
    if (op.json().contains("operation")) sim.wait(op.json()["operation"]);
  }
  std::int64_t pid(const std::string& name) const {
    return sim.get(fmt::format("/1.0/instances/{}/state?project=kyv-acme", name)).value("pid", 0);
  }
  std::string guest_file(const std::string& name, const std::string& path) const {
    auto r = sim.request("GET", fmt::format("/1.0/instances/{}/files?path={}&project=kyv-acme", name, path));
    return r.status == 200 ? r.body : "";
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Every history record sent so far is written (the recorder stops).
  void flush_history() { recorder_->shutdown(); }
  // Turns of the loop, the clock moved by one pass between them.
  void turns(int n) {
    for (int i = 0; i < n; ++i) {
      clk.advance(15s);
      ws->tick();
    }
  }

  kyv_test::TempDir dir;
  kyv_test::Sim sim;
  kyv_core::clock::FakeClock clk{static_cast<long long>(kyv_core::stack::now_secs())};
  std::shared_ptr<wsd::Workspaces> ws;
  const OrgId acme = OrgId::parse("acme");
  kyv_core::stack::controller::Snapshot snap_;
  std::vector<kyv_core::clock::TimePoint> snapshots_;
  std::shared_ptr<kyv_server::audit::AuditLog> log_;
  std::function<bool(const OrgId&)> local;  // every org when none

 private:
  fs::path op_;
  kyv_test::ScopedEnv env_;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets_;
  std::shared_ptr<kyv_server::history::Recorder> recorder_;
  std::set<std::string> projects_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(Upkeep, CredentialsAndTheSetupRunFollowTheInstancesInit) {
  place(acme, "ws", "Stopped", {}, "echo set up");
  start();
  testing::internal::CaptureStderr();
  ws->tick();
  EXPECT_FALSE(ws->delivered(wsd::key("kyv-acme", "ws")));
  EXPECT_FALSE(ws->setup_running(acme, "ws"));
  EXPECT_EQ(ws->store().get(acme, "ws")->setup_state->status, kyv_daemon::workspace::SetupStatus::Pending);

  power("ws", "start");
  const auto first = pid("ws");
  ws->tick();
  EXPECT_EQ(ws->delivered(wsd::key("kyv-acme", "ws")), first);
  EXPECT_EQ(guest_file("ws", "/run/kyv/token"), ws->read_token(acme, "ws").value_or("none"));
  // The pending script was kicked by the same pass.
  EXPECT_TRUE(kyv_test::eventually([&] {
    return ws->store().get(acme, "ws")->setup_state->status == kyv_daemon::workspace::SetupStatus::Succeeded;
  }));
  turns(3);  // kept running: nothing written again

  power("ws", "restart");
  const auto second = pid("ws");
  ASSERT_NE(second, first);
  ws->tick();
  turns(2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "credentials delivered"), 2u) << err;
  EXPECT_EQ(count(err, fmt::format("kyv serve: workspace acme/ws: credentials delivered (pid {})\n", first)), 1u);
  EXPECT_EQ(count(err, fmt::format("kyv serve: workspace acme/ws: credentials delivered (pid {})\n", second)), 1u);
  // The setup ran once: a restart is no rebuild.
  EXPECT_EQ(ws->store().get(acme, "ws")->setup_state->runs, 1u);
}

// Once delivered, a pass asks incusd for each workspace's state and for
// each org's bridge network, nothing more; an org served elsewhere is
// never asked about.
TEST_F(Upkeep, APassReadsOneStatePerWorkspaceAndOneNetworkPerOrg) {
  const OrgId beta = OrgId::parse("beta");
  place(acme, "one", "Running");
  place(acme, "two", "Running");
  place(beta, "three", "Running");
  place(beta, "gone", nullptr);
  place(OrgId::parse("far"), "away", "Running");
  local = [](const OrgId& org) { return org.str() != "far"; };
  start();
  testing::internal::CaptureStderr();
  ws->tick();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(count(err, "credentials delivered"), 3u) << err;
  sim.clear_log();
  ws->upkeep_pass();
  std::multiset<std::string> asked;
  for (const auto& r : sim.log()) asked.insert(r.value("method", "") + " " + r.value("path", ""));
  const std::multiset<std::string> want = {
      "GET /1.0/networks/kyvbr-acme",
      "GET /1.0/instances/one/state?project=kyv-acme",
      "GET /1.0/instances/two/state?project=kyv-acme",
      "GET /1.0/networks/kyvbr-beta",
      "GET /1.0/instances/three/state?project=kyv-beta",
      "GET /1.0/instances/gone/state?project=kyv-beta",
  };
  EXPECT_EQ(asked, want);
}

TEST_F(Upkeep, AFailingDeliveryIsToldWhenItChangesAndOtherwiseHourly) {
  place(acme, "ws", "Running");
  start();
  sim.add_fault({{"kind", "error"}, {"method", "POST"}, {"path", "/1.0/instances/ws/files"}, {"prefix", true},
                 {"status", 500}, {"message", "disk full"}});
  testing::internal::CaptureStderr();
  ws->tick();
  // One pass a minute for an hour: retried each time, told at the start
  // and once the hour is up.
  for (int i = 0; i < 60; ++i) {
    clk.advance(1min);
    ws->tick();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "kyv serve: workspace acme/ws: credentials not delivered: "), 2u) << err;
  EXPECT_EQ(count(err, "disk full"), 2u) << err;
  EXPECT_EQ(sim.requests("POST", "/1.0/instances/ws/files").size(), 61u);

  // Another failure is told at once; once it heals, the delivery is told.
  sim.clear_faults();
  sim.add_fault({{"kind", "error"}, {"method", "POST"}, {"path", "/1.0/instances/ws/files"}, {"prefix", true},
                 {"status", 500}, {"message", "read-only file system"}});
  testing::internal::CaptureStderr();
  turns(2);
  sim.clear_faults();
  turns(2);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "credentials not delivered: "), 1u) << err;
  EXPECT_EQ(count(err, "read-only file system"), 1u) << err;
  EXPECT_EQ(count(err, "credentials delivered (pid "), 1u) << err;
}

TEST_F(Upkeep, AChangedExternalSecretReachesTheRunningWorkspace) {
  const std::string ref = "vault/item/field";
  ws->secrets()->set("acme", kyv_daemon::daemon::kOnePasswordToken, "acme-token");
  place(acme, "ws", "Running", {ref});
  start();
  ws->tick();
  const std::string file = "/run/kyv/secrets/" + ref;
  ASSERT_EQ(guest_file("ws", file), "three");
  fs::remove(dir.path() / "asked");  // what the delivery asked

  // Nothing asked before one interval (1 h): the first check records v3.
  testing::internal::CaptureStderr();
  turns(239);
  EXPECT_TRUE(asked().empty());
  turns(1);
  EXPECT_FALSE(asked().empty());
  EXPECT_TRUE(events().empty());

  set_secret(4, "four");
  turns(240);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "secret.rotated");
  EXPECT_EQ(ev[0].level, "warn");
  EXPECT_EQ(ev[0].stack, "acme/@workspaces");
  EXPECT_EQ(ev[0].service, "ws");
  EXPECT_TRUE(ev[0].message.starts_with("new version of secret vault/item/field (v3 -> v4): workspace ws delivered "))
      << ev[0].message;
  EXPECT_EQ(guest_file("ws", file), "four");

  // Changed while stopped: nothing said, the version marked seen, and the
  // value there at the next start.
  power("ws", "stop");
  set_secret(5, "five");
  turns(240);
  EXPECT_EQ(events().size(), 1u);
  power("ws", "start");
  turns(1);
  EXPECT_EQ(guest_file("ws", file), "five");
  turns(240);
  EXPECT_EQ(events().size(), 1u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "kyv serve: acme/@workspaces: new version of secret "), 1u) << err;
}

TEST_F(Upkeep, EachOrgsRefreshIntervalWithItsFallback) {
  struct Case {
    const char* org;
    const char* refresh;  // none: the settings file cannot be read
    std::chrono::seconds first;  // when the first check comes
  };
  const std::vector<Case> cases = {
      {"short", "5s", 3600s},
      {"words", "soon", 3600s},
      {"broken", nullptr, 3600s},
      {"quick", "20s", 30s},  // due at 20 s, seen by the pass at 30 s
      {"spaced", " 10m ", 600s},
  };
  for (const auto& c : cases) {
    const auto org = OrgId::parse(c.org);
    ws->secrets()->set(c.org, kyv_daemon::daemon::kOnePasswordToken, std::string(c.org) + "-token");
    place(org, "ws", nullptr, {"vault/item/field"});
    const fs::path settings = dir.path() / "state" / "orgs" / c.org / "workspaces" / "settings.json";
    if (c.refresh) {
      kyv_daemon::workspace::Settings st;
      st.secret_refresh = c.refresh;
      std::ofstream(settings) << kyv_core::record::to_json_pretty(st);
    } else {
      std::ofstream(settings) << "{not json";
    }
  }
  start();
  ws->tick();
  std::map<std::string, std::chrono::seconds> first;
  for (std::chrono::seconds t = 15s; t <= 3600s; t += 15s) {
    clk.advance(15s);
    ws->tick();
    for (const auto& line : asked()) {
      const std::string org = line.substr(0, line.find("-token"));
      first.emplace(org, t);
    }
  }
  for (const auto& c : cases) EXPECT_EQ(first[c.org], c.first) << c.org;
}

TEST_F(Upkeep, ReapingComesAMinuteApartAndRecordsWhatItRemoved) {
  project(acme);
  const std::uint64_t now = static_cast<std::uint64_t>(clk.unix_seconds());
  const json expired = {{"user.kyv.expires_at", std::to_string(now - 1)},
                        {"user.kyv.idle_timeout", "3600"},
                        {"user.kyv.owner", "ann"}};
  sim.add_instance("old", "kyv-acme", "Running", "container", {{"config", expired}});
  kyv_core::metrics::InstanceSample sample;
  sample.name = "old";
  sample.project = "kyv-acme";
  sample.labels = {{"kyv.expires_at", std::to_string(now - 1)}, {"kyv.idle_timeout", "3600"}, {"kyv.owner", "ann"}};
  snap_.instances.emplace("kyv-acme/old", sample);
  start();
  const auto t0 = clk.now();
  testing::internal::CaptureStderr();
  ws->tick();
  EXPECT_TRUE(snapshots_.empty());
  // 75 s on the clock: the sandbox is gone by then.
  turns(5);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/old?project=kyv-acme").status, 404);
  turns(20);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string said = "kyv serve: reaped sandbox acme/old (";
  ASSERT_EQ(count(err, said), 1u) << err;
  const auto from = err.find(said) + said.size();
  const std::string reason = err.substr(from, err.find(")\n", from) - from);
  EXPECT_TRUE(reason.starts_with("expired ")) << reason;
  // Reap passes at least a minute apart, the first a minute after start.
  ASSERT_GE(snapshots_.size(), 5u);
  EXPECT_GE(snapshots_[0] - t0, 60s);
  for (std::size_t i = 1; i < snapshots_.size(); ++i) EXPECT_GE(snapshots_[i] - snapshots_[i - 1], 60s);

  std::vector<kyv_server::history::Record> rows;
  ASSERT_TRUE(kyv_test::eventually([&] {
    rows = log_->history_list({}, std::nullopt, std::nullopt, std::nullopt, 10);
    return !rows.empty();
  }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "sandbox.reaped");
  EXPECT_EQ(rows[0].object, "old");
  EXPECT_EQ(rows[0].actor, "kyv");
  EXPECT_EQ(rows[0].message, "sandbox old deleted: " + reason);
  EXPECT_EQ(rows[0].details, (json{{"reason", reason},
                                   {"owner", "ann"},
                                   {"expires_at", std::to_string(now - 1)},
                                   {"idle_timeout", "3600"}}));
}

}  // namespace

namespace {

// Someone else removes the sandbox after the pass has read it and before
// its removal lands: the simulator holds the daemon's DELETE while the
// test removes the instance itself, so incusd answers that DELETE with a
// genuine not-found. Nothing is said or recorded; the activity entry goes.
TEST_F(Upkeep, ASandboxRemovedByAnotherBetweenTheChecksIsLeftQuiet) {
  project(acme);
  const std::uint64_t now = static_cast<std::uint64_t>(clk.unix_seconds());
  const json expired = {{"user.kyv.expires_at", std::to_string(now - 1)}, {"user.kyv.owner", "ann"}};
  sim.add_instance("raced", "kyv-acme", "Stopped", "container", {{"config", expired}});
  kyv_core::metrics::InstanceSample sample;
  sample.name = "raced";
  sample.project = "kyv-acme";
  sample.labels = {{"kyv.expires_at", std::to_string(now - 1)}, {"kyv.owner", "ann"}};
  snap_.instances.emplace("kyv-acme/raced", sample);
  ws->mark_active("kyv-acme", "raced");
  ASSERT_TRUE(ws->last_seen("kyv-acme", "raced").has_value());
  start();
  sim.add_fault({{"kind", "delay"}, {"method", "DELETE"}, {"path", "/1.0/instances/raced"}, {"delay_ms", 10000},
                 {"times", 1}});
  sim.clear_log();
  testing::internal::CaptureStderr();
  std::thread pass([&] { ws->reap(); });
  auto held = [&] {
    for (const auto& r : sim.log()) {
      if (r.value("method", "") == "DELETE" && r.value("path", "").starts_with("/1.0/instances/raced")) return true;
    }
    return false;
  };
  const bool seen = kyv_test::eventually(held, 30s);
  if (seen) {
    // The other remover: its own DELETE (the fault is used up) ends first.
    auto op = sim.request("DELETE", "/1.0/instances/raced?project=kyv-acme");
    EXPECT_LT(op.status, 300) << op.body;
    if (op.json().contains("operation")) sim.wait(op.json()["operation"]);
  }
  pass.join();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen) << "the pass never sent its removal: " << err;
  EXPECT_EQ(sim.request("GET", "/1.0/instances/raced?project=kyv-acme").status, 404);
  EXPECT_EQ(err.find("raced"), std::string::npos) << err;
  EXPECT_FALSE(ws->last_seen("kyv-acme", "raced").has_value());
  flush_history();
  EXPECT_TRUE(log_->history_list({}, std::nullopt, std::nullopt, std::nullopt, 10).empty());
}

}  // namespace
