// The default org, the service-name watcher and the stray-stack warning
// against the simulator.
#include "kyv_daemon/default_org.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyv_core/stack/def.h"
#include "kyv_daemon/orgs.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace {

using namespace kyv_daemon::daemon;

struct DefaultOrg : ::testing::Test {
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  kyv_core::client::Client client;
  std::vector<std::string> lines;
  default_org::LineFn line = [this](const std::string& l) { lines.push_back(l); };

  void SetUp() override {
    client.socket = sim.socket();
    env.set("KYV_DNS_DIR", (dir.path() / "dns").string());
  }
  std::size_t count(const std::string& text) const {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

TEST_F(DefaultOrg, MadeOnceAndAForeignProjectOnlyWarns) {
  auto store = kyv_core::stack::Store::open(dir.path() / "state");
  default_org::ensure(client, store, line)->stop(std::chrono::seconds(30));
  default_org::ensure(client, store, line)->stop(std::chrono::seconds(30));
  EXPECT_EQ(count("kyv serve: created the default org (incus project kyv-default)"), 1u);

  kyv_test::Sim other;
  kyv_core::client::Client c2;
  c2.socket = other.socket();
  other.create_project("kyv-default");
  lines.clear();
  default_org::ensure(c2, store, line)->stop(std::chrono::seconds(30));
  EXPECT_EQ(count("kyv serve: WARNING: the default org: incus project kyv-default exists but is not kyv's default org"),
            1u)
      << ::testing::PrintToString(lines);
}

TEST_F(DefaultOrg, TheWatcherPrintsARecurringProblemOnce) {
  auto store = kyv_core::stack::Store::open(dir.path() / "state");
  default_org::ensure(client, store, line)->stop(std::chrono::seconds(30));
  // A hosts directory that cannot be made: every pass reports it.
  std::ofstream(dir.path() / "dns") << "not a directory";
  lines.clear();
  std::set<std::string> seen;
  auto first = default_org::Watcher::pass(client, seen, line);
  auto second = default_org::Watcher::pass(client, seen, line);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(second.empty()) << ::testing::PrintToString(second);
  EXPECT_EQ(lines.size(), first.size());
  EXPECT_EQ(lines.front(), "kyv serve: " + first.front());

  // The thread stops when told, without waiting out its period.
  auto w = default_org::Watcher::start(client, line, std::chrono::hours(1));
  EXPECT_TRUE(w->stop(std::chrono::seconds(30)));
}

TEST_F(DefaultOrg, StrayDefaultOrgStacksAreNamedOnce) {
  auto store = kyv_core::stack::Store::open(dir.path() / "state");
  EXPECT_EQ(default_org::stray_warning(client, store), std::nullopt);
  sim.clear_log();
  EXPECT_EQ(default_org::stray_warning(client, store), std::nullopt);
  // No default-org stack: incusd's default project is not asked.
  EXPECT_TRUE(sim.requests("GET", "/1.0/instances").empty());

  for (const char* name : {"web", "db"}) {
    kyv_core::stack::StackDef def;
    def.name = name;
    store.save(def);
  }
  kyv_core::stack::StackDef other;
  other.name = "api";
  other.org = kyv_core::org::OrgId::parse("acme");
  store.save(other);
  auto labelled = [](const char* stack) { return nlohmann::json{{"config", {{"user.kyv.stack", stack}}}}; };
  sim.add_instance("web-1", "default", "Running", "container", labelled("web"));
  sim.add_instance("web-2", "default", "Running", "container", labelled("web"));
  sim.add_instance("api-1", "default", "Running", "container", labelled("api"));
  sim.add_instance("loose", "default", "Running", "container");
  EXPECT_EQ(default_org::stray_warning(client, store),
            "kyv serve: WARNING: default-org stack(s) web have instances in incus' default project, which is not an "
            "org: they run afresh in kyv-default (new volumes), and the old instances and volumes there are left for "
            "you to move or delete");
}

TEST_F(DefaultOrg, ExistingOrgsAreListedSorted) {
  auto store = kyv_core::stack::Store::open(dir.path() / "state");
  auto existing = orgs::existing_fn(client);
  ASSERT_TRUE((*existing)());
  EXPECT_EQ((*existing)()->orgs, std::vector<std::string>{});
  default_org::ensure(client, store, line)->stop(std::chrono::seconds(30));
  sim.create_project("kyv-zeta", {{"user.kyv.org", "zeta"}});
  sim.create_project("kyv-alpha", {{"user.kyv.org", "alpha"}});
  sim.create_project("unrelated");
  auto listed = (*existing)();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->orgs, (std::vector<std::string>{"alpha", "default", "zeta"}));
  EXPECT_TRUE(listed->unreachable.empty());

  kyv_core::client::Client gone;
  gone.socket = dir.path() / "no.sock";
  EXPECT_FALSE((*orgs::existing_fn(gone))().has_value());
}

}  // namespace
