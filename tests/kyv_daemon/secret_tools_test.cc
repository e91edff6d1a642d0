// The secret and org tools in this process, on the simulator, with the
// controller's and the apps service's steps put in through the hooks.
#include "kyv_daemon/secret_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "callers.h"
#include "kyv_core/rpc.h"
#include "kyv_daemon/org_nesting.h"
#include "kyv_daemon/org_tools.h"
#include "kyv_daemon/secret_hooks.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace hooks = kyv_daemon::daemon::secret_hooks;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_core::spec::secret::OnChange;
using kyv_core::stack::secrets::Cycle;
using nlohmann::json;

class SecretTools : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_shared<kyv_daemon::daemon::Daemon>();
    d->client.socket = sim_.socket();
    d->state_dir = dir_.path() / "state";
    fs::create_directories(d->state_dir);
    d->secrets = kyv_core::secrets::Secrets::open(d->state_dir, {}, {}).store;
    d_ = d;
    hooks::register_tools(registry_, d_);
    kyv_daemon::daemon::orgs::register_tools(registry_, d_);
    kyv_daemon::daemon::workspaces::nesting::register_tool(registry_, d_);
    call("org_create", {{"org", "acme"}});
    call("secret_set", {{"org", "acme"}, {"name", "db"}, {"value", kyv_core::rpc::b64_encode("v1")}});
  }
  void TearDown() override {
    hooks::install({});
    kyv_daemon::daemon::workspaces::nesting::set_workspaces({});
  }

  json call(const std::string& tool, const json& args,
            const kyv_server::server::mcp::Caller& caller = kyv_daemon::testing::local()) const {
    const auto* t = registry_.find(tool);
    if (!t) throw Error::not_found("tool " + tool);
    return (*t->handler)(args, caller);
  }
  std::string value() const {
    return kyv_core::rpc::b64_decode(call("secret_get", {{"org", "acme"}, {"name", "db"}})["value"].get<std::string>());
  }

  kyv_test::Sim sim_;
  kyv_test::TempDir dir_;
  std::shared_ptr<const kyv_daemon::daemon::Daemon> d_;
  kyv_server::server::mcp::Registry registry_;
};

TEST_F(SecretTools, AFailingRotateCommandWritesNothingAndKeepsTheValueOutOfItsMessage) {
  const std::string marker = "MARKER-rotate-4411";
  hooks::Hooks h;
  int changed = 0;
  h.rotate_before_set = [&](const OrgId&, const std::string& name, const std::string&) -> std::vector<kyv_core::stack::secrets::Applied> {
    throw Error::invalid(fmt::format("secret {} not changed: stack web: rotate: exit status 3", name));
  };
  h.secret_changed = [&](const OrgId&, const std::string&) {
    ++changed;
    return std::vector<Cycle>{};
  };
  hooks::install(h);
  Error e = kyv_test::error_of(
      [&] { call("secret_set", {{"org", "acme"}, {"name", "db"}, {"value", kyv_core::rpc::b64_encode(marker)}}); });
  EXPECT_EQ(e.message(), "secret db not changed: stack web: rotate: exit status 3");
  EXPECT_EQ(e.message().find(marker), std::string::npos);
  EXPECT_EQ(value(), "v1");
  EXPECT_EQ(call("secret_inspect", {{"org", "acme"}, {"name", "db"}})["version"], 1);
  EXPECT_EQ(changed, 0);
}

TEST_F(SecretTools, AValueOfTheWrongTypeIsNamedNotShown) {
  for (const char* tool : {"secret_set", "secret_create"}) {
    Error e = kyv_test::error_of([&] { call(tool, {{"org", "acme"}, {"name", "db2"}, {"value", 12345678}}); });
    EXPECT_EQ(e.message(), "bad arguments: value: expected a string") << tool;
  }
  EXPECT_EQ(value(), "v1");
}

TEST_F(SecretTools, ANewVersionReportsTheServicesCycledAndTellsTheAppsService) {
  std::vector<std::string> told;
  hooks::Hooks h;
  h.rotate_before_set = [](const OrgId&, const std::string&, const std::string& v) {
    EXPECT_EQ(v, "v2");
    return std::vector<kyv_core::stack::secrets::Applied>{{"web", "app", "acme-web-app-1"}};
  };
  h.secret_changed = [](const OrgId& org, const std::string& name) {
    EXPECT_EQ(org.str(), "acme");
    return std::vector<Cycle>{{"web", "app", "DB", name, 1, 2, OnChange::Restart, std::nullopt},
                              {"api", "srv", "db", name, 1, 2, OnChange::Roll, std::nullopt},
                              {"jobs", "cron", "db", name, 1, 2, OnChange::None, std::nullopt}};
  };
  h.apps_changed = [&](const OrgId& org, const std::string& name) { told.push_back(org.str() + "/" + name); };
  hooks::install(h);
  json r = call("secret_set", {{"org", "acme"}, {"name", "db"}, {"value", kyv_core::rpc::b64_encode("v2")}});
  EXPECT_EQ(r["version"], 2);
  EXPECT_EQ(r["rolled"], json::array({"api", "web"}));
  ASSERT_EQ(r["services"].size(), 3u);
  EXPECT_EQ(r["services"][0]["action"], "restart");
  EXPECT_EQ(r["services"][0]["key"], "DB");
  EXPECT_EQ(r["services"][1]["from"], 1);
  EXPECT_EQ(r["services"][1]["to"], 2);
  EXPECT_EQ(r["skipped"], json::array());
  EXPECT_EQ(r["applied"][0]["instance"], "acme-web-app-1");
  EXPECT_EQ(told, std::vector<std::string>{"acme/db"});
  EXPECT_EQ(value(), "v2");

  // A local secret has no source to re-read: the refresh changes nothing.
  bool refreshed = false;
  h.refresh_secret = [&](const OrgId&, const std::string&) {
    refreshed = true;
    return std::pair<std::vector<std::pair<std::string, std::uint64_t>>, std::vector<Cycle>>{};
  };
  hooks::install(h);
  json f = call("secret_refresh", {{"org", "acme"}, {"name", "db"}});
  EXPECT_EQ(f["version"], 2);
  EXPECT_EQ(f["services"], json::array());
  EXPECT_FALSE(refreshed);
}

TEST_F(SecretTools, TheDeployedStacksTheHookNamesGuardTheirSecretsAndTheirOrg) {
  auto def = std::make_shared<kyv_core::stack::StackDef>();
  def->name = "web";
  def->org = OrgId::parse("acme");
  def->secrets["pw"] = kyv_core::stack::secrets::SecretBinding{"db", "local", 1, false};
  auto other = std::make_shared<kyv_core::stack::StackDef>(*def);
  other->org = OrgId::parse("default");
  hooks::Hooks h;
  h.deployed = [&] { return std::vector<std::shared_ptr<const kyv_core::stack::StackDef>>{def, other}; };
  h.org_limits_changed = [](const OrgId& org) -> std::size_t { return org.str() == "acme" ? 2 : 0; };
  hooks::install(h);
  EXPECT_EQ(hooks::users_of(*d_, OrgId::parse("acme"), "db"), std::vector<std::string>{"web"});
  EXPECT_EQ(kyv_test::error_of([&] { call("secret_delete", {{"org", "acme"}, {"name", "db"}}); }).message(),
            "secret db is used by stack(s) web; remove them first");
  EXPECT_EQ(kyv_test::error_of([&] { call("org_delete", {{"org", "acme"}}); }).message(),
            "org acme has stacks deployed (web); remove them first");
  json u = call("org_update", {{"org", "acme"}, {"cpus", "none"}, {"memory", "none"}});
  EXPECT_EQ(u["notes"], json::array({"2 service(s) waiting on a limit retry now"}));
  EXPECT_EQ(u["stacks"], json::array({"web"}));
}

TEST_F(SecretTools, NestingIsReadAndSwitchedBySuperadminsAndReachesTheWorkspaces) {
  namespace nesting = kyv_daemon::daemon::workspaces::nesting;
  EXPECT_EQ(call("org_nesting", {{"org", "acme"}}),
            (json{{"org", "acme"}, {"allow_nesting", false}, {"warning", nullptr}, {"workspaces", json::array()}}));
  EXPECT_EQ(kyv_test::error_of([&] {
              call("org_nesting", {{"org", "acme"}, {"allow_nesting", true}},
                   kyv_daemon::testing::session({{"acme", kyv_server::auth::Role::Owner}}, true));
            }).message(),
            "forbidden: org_nesting is for superadmins");
  EXPECT_EQ(kyv_test::error_of([&] { call("org_nesting", {{"org", "ghost"}}); }).message(), "org ghost not found");
  EXPECT_TRUE(kyv_test::error_of([&] { call("org_nesting", {{"org", "acme"}, {"on", true}}); })
                  .message()
                  .starts_with("bad arguments: unknown argument `on`"));

  sim_.add_instance("ws", "kyv-acme", "Running");
  sim_.add_instance("idle", "kyv-acme", "Stopped");
  nesting::set_workspaces([](const kyv_daemon::daemon::Daemon&, const OrgId&) {
    return std::vector<std::string>{"idle", "gone", "ws"};
  });
  json on = call("org_nesting", {{"org", "acme"}, {"allow_nesting", true}}, kyv_daemon::testing::superadmin());
  EXPECT_EQ(on["allow_nesting"], true);
  EXPECT_EQ(on["warning"], "Nesting allowed: this workspace can run Docker; more of the host kernel is exposed.");
  ASSERT_EQ(on["workspaces"].size(), 3u) << on.dump();
  EXPECT_EQ(on["workspaces"][0], (json{{"name", "idle"}, {"status", "Stopped"}, {"nesting", true}, {"restart_needed", false}}));
  EXPECT_EQ(on["workspaces"][1], (json{{"name", "gone"}, {"status", nullptr}, {"nesting", false}, {"restart_needed", false}}));
  EXPECT_EQ(on["workspaces"][2]["restart_needed"], true);
  EXPECT_EQ(sim_.get("/1.0/instances/ws?project=kyv-acme")["config"]["security.syscalls.intercept.setxattr"], "true");
  // A second call changes nothing, so no restart is asked for.
  EXPECT_EQ(call("org_nesting", {{"org", "acme"}, {"allow_nesting", true}})["workspaces"][2]["restart_needed"], false);

  Error running = kyv_test::error_of([&] { call("org_nesting", {{"org", "acme"}, {"allow_nesting", false}}); });
  EXPECT_TRUE(running.message().starts_with("workspace ws in org acme is running with nesting")) << running.message();
  EXPECT_EQ(call("org_nesting", {{"org", "acme"}})["allow_nesting"], true);
  nesting::set_workspaces({});
  EXPECT_EQ(call("org_nesting", {{"org", "acme"}, {"allow_nesting", false}})["allow_nesting"], false);
}

TEST(OrgSettings, ReadAsOrgCreateChecksThem) {
  kyv_test::TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  using kyv_daemon::daemon::orgs::Settings;
  struct Row {
    json args;
    std::string error;  // empty: accepted
  } rows[] = {
      {{{"org", "a"}, {"cpus", 2}, {"memory", "4GiB"}}, ""},
      {json::parse(R"({"cpus": 2, "instances": "10"})"), ""},
      {{{"cpus", "none"}, {"memory", nullptr}, {"disk", "none"}}, ""},
      {{{"cpus", 0}}, "cpus must be at least 1 (\"none\" lifts the limit)"},
      {{{"instances", -3}}, "instances must be at least 1 (\"none\" lifts the limit)"},
      {{{"memory", 5}}, "memory: a size such as 16GiB, or \"none\""},
      {{{"egress", {"nonsense"}}}, "*"},
      {{{"udp", {"0.0.0.0:53"}}}, "*"},
      {{{"bind_roots", {"relative/dir"}}}, "bind root \"relative/dir\": an absolute path"},
      {{{"bind_roots", {(dir.path() / "missing").string()}}}, "*"},
      {{{"colour", "red"}}, "bad arguments: unknown argument `colour`*"},
  };
  for (const auto& r : rows) {
    if (r.error.empty()) {
      EXPECT_NO_THROW(Settings::read(r.args).options({})) << r.args;
      continue;
    }
    Error e = kyv_test::error_of([&] { Settings::read(r.args).options({}); });
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid) << r.args;
    if (r.error == "*") continue;
    if (r.error.back() == '*') {
      EXPECT_TRUE(e.message().starts_with(r.error.substr(0, r.error.size() - 1))) << e.message();
    } else {
      EXPECT_EQ(e.message(), r.error) << r.args;
    }
  }
  auto lifted = Settings::read({{"cpus", "none"}, {"instances", nullptr}, {"memory", nullptr}}).options({});
  EXPECT_EQ(lifted.lift, (std::vector<std::string>{"cpus", "instances"}));
  EXPECT_EQ(lifted.memory, "none");
  auto roots = Settings::read({{"bind_roots", {(dir.path() / "link").string()}}}).options({});
  EXPECT_EQ(roots.bind_roots, std::vector<std::string>{fs::canonical(dir.path() / "real").string()});

  struct Place {
    json args;
    bool local;
  } places[] = {
      {json::object(), true},
      {{{"placement", "local"}}, true},
      {{{"server", "local"}}, true},
      {{{"placement", {{"server", "local"}}}}, true},
      {{{"placement", {{"server", "s1"}}}}, false},
      {{{"placement", {{"vm", json::object()}}}}, false},
      {{{"server", "s1"}}, false},
  };
  for (const auto& p : places) EXPECT_EQ(Settings::read(p.args).local(), p.local) << p.args;
}

}  // namespace
