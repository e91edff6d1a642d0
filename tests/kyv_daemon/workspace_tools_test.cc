// The workspace tools as registered, and the pure pieces of setup runs and
// secret refreshes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_daemon/workspaces/image_tools.h"
#include "kyv_daemon/workspaces/rebuild.h"
#include "kyv_daemon/workspaces/settings.h"
#include "kyv_daemon/workspaces/setup.h"
#include "callers.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace wsd = kyv_daemon::daemon::workspaces;
using kyv_core::org::OrgId;
using nlohmann::json;

TEST(WorkspaceRegistration, TheToolsInOrderWithTheirSets) {
  auto d = std::make_shared<kyv_daemon::daemon::Daemon>();
  auto r = kyv_daemon::daemon::registry(d);
  struct Want {
    const char* name;
    const char* title;
    const char* set;  // read, change, destructive
    std::vector<std::string> props;
  };
  const std::vector<Want> want = {
      {"workspace_get", "Get the workspace", "read", {"name", "org"}},
      {"workspace_list", "List workspaces", "read", {"org"}},
      {"workspace_create", "Create the workspace", "change",
       {"cpus", "env", "home_bind", "home_size", "image", "labels", "memory", "name", "org", "root_size", "secrets",
        "setup", "token_role", "user"}},
      {"workspace_update", "Change the workspace", "change",
       {"confirm", "cpus", "env", "home_size", "image", "labels", "memory", "name", "org", "root_size", "secrets",
        "setup", "token_role"}},
      {"workspace_start", "Start the workspace", "change", {"name", "org"}},
      {"workspace_stop", "Stop the workspace", "change", {"confirm", "name", "org"}},
      {"workspace_restart", "Restart the workspace", "change", {"confirm", "name", "org"}},
      {"workspace_rebuild", "Rebuild the workspace", "destructive", {"confirm", "image", "name", "org"}},
      {"workspace_delete", "Delete the workspace", "destructive", {"confirm", "keep_home", "name", "org"}},
      {"workspace_token_rotate", "Rotate the workspace's token", "change", {"name", "org"}},
      {"workspace_settings", "Workspace settings", "change",
       {"home_kind", "home_pool", "max_workspaces", "org", "sandbox_expiry", "sandbox_idle", "secret_refresh"}},
      {"workspace_setup_run", "Run the workspace's setup script", "change", {"name", "org"}},
      {"workspace_terminals", "The workspace's terminal sessions", "read", {"name", "org"}},
      {"workspace_terminal_update", "Rename or end a terminal session", "change",
       {"end", "name", "org", "rename", "session"}},
      {"workspace_image_build", "Build a workspace image", "open",
       {"base", "description", "force", "name", "org", "recipe", "timeout"}},
      {"workspace_image_logs", "Follow a workspace image build", "read", {"id", "org", "since", "wait"}},
      {"workspace_image_list", "List workspace images", "read", {"org"}},
      {"workspace_image_remove", "Remove a workspace image", "destructive", {"name", "org"}},
      {"org_nesting", "Allow Docker in an org's workspace", "change", {"allow_nesting", "org"}},
      {"workspace_port_list", "List the workspace's ports", "read", {"name", "org"}},
      {"workspace_port_add", "Publish a workspace port", "change", {"host", "name", "org", "port"}},
      {"workspace_port_remove", "Unpublish a workspace port", "change", {"name", "org", "port"}},
      {"workspace_port_open", "Open a workspace port's preview", "change", {"name", "org", "origin", "port"}},
  };
  const std::map<std::string, json> required = {{"workspace_terminal_update", json::array({"session"})},
                                                {"workspace_image_logs", json::array({"id"})},
                                                {"workspace_image_remove", json::array({"name"})},
                                                {"org_nesting", json::array({"org"})},
                                                {"workspace_port_add", json::array({"port"})},
                                                {"workspace_port_remove", json::array({"port"})},
                                                {"workspace_port_open", json::array({"port"})}};
  auto first = std::find_if(r->tools.begin(), r->tools.end(), [](const auto& t) { return t.name == "workspace_get"; });
  ASSERT_NE(first, r->tools.end());
  ASSERT_GE(static_cast<std::size_t>(r->tools.end() - first), want.size());
  const json sets = {{"read", {{"readOnlyHint", true}, {"openWorldHint", false}}},
                     {"change", {{"destructiveHint", false}, {"openWorldHint", false}}},
                     {"destructive", {{"destructiveHint", true}, {"openWorldHint", false}}},
                     {"open", {{"destructiveHint", false}, {"openWorldHint", true}}}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& t = first[static_cast<std::ptrdiff_t>(i)];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.title.value_or(""), want[i].title);
    EXPECT_EQ(t.annotations.value_or(json()), sets[want[i].set]);
    EXPECT_EQ(t.input_schema["additionalProperties"], false);
    std::vector<std::string> props;
    for (const auto& [k, v] : t.input_schema["properties"].items()) props.push_back(k);
    EXPECT_EQ(props, want[i].props);
    auto req = required.find(t.name);
    EXPECT_EQ(t.input_schema["required"], req == required.end() ? json::array() : req->second);
  }
  // One listing entry for org_nesting.
  EXPECT_EQ(std::count_if(r->tools.begin(), r->tools.end(), [](const auto& t) { return t.name == "org_nesting"; }), 1);
  // The confirm property reads the same wherever it stands.
  EXPECT_EQ(first[5].input_schema["properties"]["confirm"], first[8].input_schema["properties"]["confirm"]);
}

TEST(WorkspaceSetup, CommandLineAndTail) {
  using V = std::vector<std::string>;
  struct Case {
    std::string script;
    V argv;
  };
  for (const auto& c : std::vector<Case>{
           {"#!/bin/bash\necho hi\n", V{"/run/kyv/setup.sh"}},
           {"#!", V{"/run/kyv/setup.sh"}},
           {"#", V{"/bin/sh", "/run/kyv/setup.sh"}},
           {"echo plain\n", V{"/bin/sh", "/run/kyv/setup.sh"}},
           {" #!/bin/sh", V{"/bin/sh", "/run/kyv/setup.sh"}},
       }) {
    EXPECT_EQ(wsd::setup::setup_argv(c.script), c.argv) << c.script;
  }

  kyv_core::exec::ExecOutput out;
  for (int i = 1; i <= 250; ++i) out.stdout += "out " + std::to_string(i) + "\n";
  for (int i = 1; i <= 10; ++i) out.stderr += "err " + std::to_string(i) + "\r\n";
  auto lines = wsd::setup::tail(out, 200);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "out 61");
  EXPECT_EQ(lines[189], "out 250");
  EXPECT_EQ(lines[190], "err 1");
  EXPECT_EQ(lines.back(), "err 10");

  // No empty line after a final newline; a last line without one is kept;
  // bad UTF-8 is replaced.
  kyv_core::exec::ExecOutput small;
  small.stdout = "a\n\nb";
  small.stderr = std::string("\xff\n");
  EXPECT_EQ(wsd::setup::tail(small, 200), (V{"a", "", "b", "\xEF\xBF\xBD"}));
}

TEST(WorkspaceSecrets, MovedComparesOnlyDriverReferences) {
  const OrgId acme = OrgId::parse("acme");
  kyv_daemon::workspace::Workspace a, b;
  a.name = "a";
  a.secrets = {"vault/item/field", "plain"};
  b.name = "b";
  b.secrets = {"vault/item/field"};
  wsd::Seen seen;
  seen[{"acme", "a", "vault/item/field"}] = 3;
  seen[{"acme", "a", "plain"}] = 1;
  const std::map<std::string, std::uint64_t> current = {{"vault/item/field", 4}, {"plain", 9}};
  auto moved = wsd::secrets::moved(acme, {a, b}, current, seen);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].secret, "vault/item/field");
  EXPECT_EQ(moved[0].workspace.name, "a");
  EXPECT_EQ(moved[0].seen, 3u);
  EXPECT_EQ(moved[0].current, 4u);
  // b was never seen: recorded at 4, nothing moved; the moved entry is not
  // marked seen here.
  EXPECT_EQ((seen[{"acme", "b", "vault/item/field"}]), 4u);
  EXPECT_EQ((seen[{"acme", "a", "vault/item/field"}]), 3u);
  EXPECT_TRUE(wsd::secrets::moved(acme, {a, b}, {}, seen).empty());
}

// Reaping over placed instances, on a clock the test moves.
TEST(WorkspaceReaping, WhatIsReapedAndWhatIsKept) {
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_core::client::Client client;
  client.socket = sim.socket();
  wsd::Workspaces::Options o;
  o.root = dir.path();
  o.client = client;
  auto ws = wsd::Workspaces::make(std::move(o));
  const std::uint64_t t0 = kyv_core::stack::now_secs();
  kyv_core::clock::FakeClock clk(static_cast<long long>(t0));
  const std::uint64_t later = t0 + 7200;  // two hours on: idle sandboxes are due
  clk.advance(std::chrono::hours(2));

  struct Case {
    const char* name;
    const char* project;
    std::map<std::string, std::string> sampled;  // labels in the snapshot
    std::optional<std::map<std::string, std::string>> live;  // none: not on incusd
    std::optional<float> cpu;
    bool terminal = false;
    bool reaped = false;
  };
  const std::string past = std::to_string(later - 10);
  const std::string future = std::to_string(later + 3600);
  const std::map<std::string, std::string> expired = {{"kyv.expires_at", past}, {"kyv.owner", "ann"}};
  const std::map<std::string, std::string> idle = {{"kyv.expires_at", future}, {"kyv.idle_timeout", "60"}};
  const std::vector<Case> cases = {
      {"expired", "kyv-acme", expired, expired, std::nullopt, false, true},
      {"watched", "kyv-acme", expired, expired, std::nullopt, true, false},
      {"busy", "kyv-acme", idle, idle, 2.0F, false, false},
      {"quiet", "kyv-acme", idle, idle, 1.9F, false, true},
      {"extended", "kyv-acme", expired, std::map<std::string, std::string>{{"kyv.expires_at", future}}, std::nullopt,
       false, false},
      {"gone", "kyv-acme", expired, std::nullopt, std::nullopt, false, false},
      {"elsewhere", "other", expired, expired, std::nullopt, false, false},
      {"replica", "kyv-acme", {{"kyv.expires_at", past}, {"kyv.stack", "web"}},
       std::map<std::string, std::string>{{"kyv.expires_at", past}, {"kyv.stack", "web"}}, std::nullopt, false, false},
  };
  sim.create_project("kyv-acme");
  sim.create_project("other");
  kyv_core::stack::controller::Snapshot snap;
  std::vector<wsd::SessionGuard> guards;
  for (const auto& c : cases) {
    if (c.live) {
      json config = json::object();
      for (const auto& [k, v] : *c.live) config["user." + k] = v;
      sim.add_instance(c.name, c.project, "Running", "container", {{"config", config}});
    }
    kyv_core::metrics::InstanceSample s;
    s.name = c.name;
    s.project = c.project;
    s.labels = c.sampled;
    s.cpu_pct = c.cpu;
    snap.instances.emplace(std::string(c.project) + "/" + c.name, s);
    if (c.terminal) guards.push_back(ws->session(c.project, c.name));
  }
  ws->mark_active("kyv-acme", "gone");
  wsd::Upkeep up;
  up.snapshot = [&] { return snap; };
  up.clock = &clk;
  ws->start(std::move(up), false);
  sim.clear_log();
  ws->reap();
  // Nothing was asked of incusd for the instance outside any org.
  for (const auto& r : sim.log()) {
    EXPECT_EQ(r.value("path", "").find("/elsewhere"), std::string::npos) << r.dump();
  }
  for (const auto& c : cases) {
    if (!c.live) continue;
    const int status =
        sim.request("GET", fmt::format("/1.0/instances/{}?project={}", c.name, c.project)).status;
    EXPECT_EQ(status, c.reaped ? 404 : 200) << c.name;
  }
  // Gone before the check: skipped silently, its activity left as it was.
  EXPECT_TRUE(ws->last_seen("kyv-acme", "gone").has_value());
  EXPECT_EQ(ws->last_seen("kyv-acme", "busy"), later);
}

// The settings' gates, on a service over a state root of its own.
class Settings : public ::testing::Test {
 protected:
  Settings() {
    wsd::Workspaces::Options o;
    o.root = dir.path();
    d->workspaces = wsd::Workspaces::make(std::move(o));
  }
  json call(json args, const kyv_server::server::mcp::Caller& c) {
    args["org"] = "acme";
    return wsd::settings::workspace_settings(*d, kyv_daemon::daemon::read_args<wsd::SettingsArgs>(std::move(args)), c);
  }
  std::string refusal(json args, const kyv_server::server::mcp::Caller& c) {
    try {
      call(std::move(args), c);
    } catch (const kyv_core::error::Error& e) {
      return e.message();
    }
    return "";
  }
  kyv_test::TempDir dir;
  std::shared_ptr<kyv_daemon::daemon::Daemon> d = std::make_shared<kyv_daemon::daemon::Daemon>();
  const OrgId acme = OrgId::parse("acme");
};

TEST_F(Settings, WhoChangesWhat) {
  namespace t = kyv_daemon::testing;
  const auto admin = t::session({{"acme", kyv_server::auth::Role::Admin}});
  const auto member = t::session({{"acme", kyv_server::auth::Role::Member}});
  const auto platform = t::session({}, true);
  const std::string reserved = "forbidden: max_workspaces, home_pool and home_kind are for platform admins";
  struct Row {
    json args;
    const kyv_server::server::mcp::Caller* caller;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {{{"max_workspaces", 1}}, &admin, ""},  // the stored value sent back
      {{{"max_workspaces", 2}}, &admin, reserved},
      {{{"home_pool", " fast "}}, &admin, reserved},
      {{{"home_pool", ""}}, &admin, ""},  // unset stays unset
      {{{"home_kind", "volume"}}, &admin, reserved},
      {{{"sandbox_idle", " none "}}, &member, "forbidden: changing workspace settings is for the org's admins and above; you are a member in acme"},
      {{{"max_workspaces", 0}}, &platform, "max_workspaces: 1 to 100"},
      {{{"max_workspaces", 101}}, &platform, "max_workspaces: 1 to 100"},
      {{{"home_kind", " Host "}}, &platform, "home_kind \"Host\": volume, host, or \"\" for the daemon's default"},
      {{{"sandbox_expiry", "45d"}}, &admin, "*"},
      {{{"secret_refresh", "5s"}}, &admin, "*"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.dump());
    const std::string before = d->workspaces->store().settings(acme).sandbox_idle;
    const std::string got = refusal(r.args, *r.caller);
    if (r.error == "*") {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, r.error);
    }
    if (!got.empty()) {
      EXPECT_EQ(d->workspaces->store().settings(acme).sandbox_idle, before);
    }
  }
  // A member reads them (the endpoint keeps viewers out), trimmed as stored.
  EXPECT_EQ(call({{"sandbox_idle", " none "}}, admin)["settings"]["sandbox_idle"], "none");
  EXPECT_EQ(call(json::object(), member)["settings"]["sandbox_idle"], "none");
  EXPECT_EQ(call({{"max_workspaces", 3}}, t::local())["settings"]["max_workspaces"], 3);
}

TEST_F(Settings, ConcurrentChangesKeepEachOther) {
  namespace t = kyv_daemon::testing;
  const auto admin = t::session({{"acme", kyv_server::auth::Role::Admin}});
  const auto platform = t::session({}, true);
  std::thread raise([&] {
    for (std::uint32_t i = 1; i <= 100; ++i) call({{"max_workspaces", i}}, platform);
  });
  std::thread flip([&] {
    for (int i = 0; i < 200; ++i) call({{"sandbox_idle", i % 2 ? "3h" : "4h"}}, admin);
  });
  raise.join();
  flip.join();
  const auto s = d->workspaces->store().settings(acme);
  EXPECT_EQ(s.max_workspaces, 100u);
  EXPECT_EQ(s.sandbox_idle, "3h");
}

TEST(WorkspaceImageJobs, LogCapAndTheTableTrim) {
  namespace it = wsd::image_tools;
  auto job = std::make_shared<it::Job>();
  for (int i = 0; i < 25'000; ++i) job->push("line " + std::to_string(i));
  {
    std::lock_guard lock(job->mu);
    EXPECT_EQ(job->state.lines.size(), it::kMaxLines);
    EXPECT_EQ(job->state.dropped, 5'000u);
    EXPECT_EQ(job->state.lines.front(), "line 5000");
  }
  EXPECT_EQ(job->summary("wi1-x")["state"], "running");

  it::Jobs jobs;
  auto running = std::make_shared<it::Job>();
  jobs.add("wi0-run", running);
  for (int i = 10; i < 31; ++i) {
    auto done = std::make_shared<it::Job>();
    jobs.add(fmt::format("wi{}-done", i), done);  // accepted running, then ends
    done->finish(it::Failed{"no"});
  }
  // 21 finished: the next build accepted trims the oldest.
  EXPECT_TRUE(jobs.find("wi10-done"));
  jobs.add("wi99-new", std::make_shared<it::Job>());
  EXPECT_FALSE(jobs.find("wi10-done"));
  EXPECT_TRUE(jobs.find("wi11-done"));
  EXPECT_TRUE(jobs.find("wi0-run"));
  EXPECT_EQ(jobs.running().size(), 22u);
}

TEST(WorkspaceImageTools, GatedAndABuildThatCannotStartLeavesNoJob) {
  kyv_test::Sim sim;
  auto d = std::make_shared<kyv_daemon::daemon::Daemon>();
  d->client.socket = sim.socket();
  auto r = kyv_daemon::daemon::registry(d);
  auto tool = [&](const std::string& name) {
    auto t = std::find_if(r->tools.begin(), r->tools.end(), [&](const auto& x) { return x.name == name; });
    EXPECT_NE(t, r->tools.end()) << name;
    return *t->handler;
  };
  namespace t = kyv_daemon::testing;
  const auto owner = t::session({{"acme", kyv_server::auth::Role::Owner}});
  const auto ws_token = t::workspace("acme");
  for (const auto* c : {&owner, &ws_token}) {
    for (const auto& [name, args, what] : std::vector<std::tuple<std::string, json, std::string>>{
             {"workspace_image_build", {{"name", "x"}}, "building workspace images"},
             {"workspace_image_logs", {{"id", "x"}}, "workspace image builds"},
             {"workspace_image_list", json::object(), "workspace images"},
             {"workspace_image_remove", {{"name", "x"}}, "removing workspace images"}}) {
      std::string got;
      try {
        tool(name)(args, *c);
      } catch (const kyv_core::error::Error& e) {
        got = e.message();
      }
      EXPECT_EQ(got, "forbidden: " + what + " is for platform admins (images are shared by every org on the host)");
    }
  }
  d->workspaces->set_thread_starter([](std::string, std::function<void()>) -> std::unique_ptr<kyv_daemon::daemon::OwnedThread> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  std::string got;
  try {
    tool("workspace_image_build")(json{{"recipe", "echo hi\n"}}, t::local());
  } catch (const kyv_core::error::Error& e) {
    got = e.message();
  }
  EXPECT_NE(got.find("cannot start a build thread"), std::string::npos) << got;
  auto list = tool("workspace_image_list")(json::object(), t::local());
  EXPECT_EQ(list["builds"], json::array());
  EXPECT_EQ(list["default"]["exists"], false);
  std::string unknown;
  try {
    tool("workspace_image_logs")(json{{"id", "wi1-0000"}}, t::local());
  } catch (const kyv_core::error::Error& e) {
    unknown = e.message();
  }
  EXPECT_EQ(unknown, "image build wi1-0000 not found");
}

// A rotation whose record cannot be saved: the old token keeps working, on
// disk as well, and the new one never did.
TEST(WorkspaceRotation, AFailedSaveKeepsTheOldToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  kyv_test::TempDir keys, root;
  ASSERT_EQ(::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=1m"), 0);
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{root.path().string()};
  auto secrets = kyv_core::secrets::Secrets::open(keys.path(), {}, {}).store;
  auto make = [&] {
    wsd::Workspaces::Options o;
    o.root = root.path();
    o.secrets = secrets;
    return wsd::Workspaces::make(std::move(o));
  };
  const OrgId acme = OrgId::parse("acme");
  auto d = std::make_shared<kyv_daemon::daemon::Daemon>();
  d->workspaces = make();
  kyv_daemon::workspace::Workspace w;
  w.name = "workspace";
  w.id = "0123456789abcdef";
  w.image = "dev-base";
  w.user = "dev";
  w.home_size = "20GiB";
  w.created_by = "local";
  // A record of three pages beside a token of one.
  w.env["BIG"] = std::string(10'000, 'x');
  d->workspaces->mint(acme, w);
  d->workspaces->store().put(acme, w);
  const std::string old = *d->workspaces->read_token(acme, "workspace");
  // Fill the disk up to two free pages: the new token fits, the record not.
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(root.path().c_str(), &fs), 0);
  const std::uint64_t page = fs.f_bsize;
  {
    std::ofstream fill(root.path() / "fill", std::ios::binary);
    const std::uint64_t bytes = (fs.f_bavail - 2) * page;
    fill << std::string(bytes, '\0');
  }
  struct stat before {};
  ASSERT_EQ(::stat(d->workspaces->store().token_path(acme, "workspace").c_str(), &before), 0);
  std::string got;
  try {
    wsd::workspace_token_rotate(*d, {.org = "acme"}, kyv_daemon::testing::local());
  } catch (const kyv_core::error::Error& e) {
    got = e.message();
  }
  EXPECT_FALSE(got.empty());
  // The new token's file was written, then the old one put back.
  struct stat after {};
  ASSERT_EQ(::stat(d->workspaces->store().token_path(acme, "workspace").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(d->workspaces->read_token(acme, "workspace"), old);
  EXPECT_TRUE(d->workspaces->authenticate(old));
  EXPECT_EQ(d->workspaces->store().get(acme, "workspace")->token->hash, w.token->hash);
  auto again = make();
  EXPECT_TRUE(again->authenticate(old));
}

}  // namespace
