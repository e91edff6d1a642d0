// org_nesting and workspace_update racing on the same instance: each
// replaces or patches the instance's configuration, so without the one
// record lock a whole-instance PUT drops the other's keys.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "callers.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/org_nesting.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_daemon/workspaces/update.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace wsd = kyv_daemon::daemon::workspaces;
using kyv_core::org::OrgId;
using nlohmann::json;

TEST(WorkspaceNesting, AChangeRacingAnUpdateKeepsBoth) {
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  auto d = std::make_shared<kyv_daemon::daemon::Daemon>();
  d->client.socket = sim.socket();
  wsd::Workspaces::Options o;
  o.root = dir.path();
  o.client = d->client;
  d->workspaces = wsd::Workspaces::make(std::move(o));
  const OrgId acme = OrgId::parse("acme");
  sim.create_project("kyv-acme", {{"user.kyv.org", "acme"}});
  sim.add_instance("workspace", "kyv-acme", "Stopped", "container",
                   {{"config", {{"user.kyv.workspace", "true"}, {"limits.cpu", "1"}}}});
  kyv_daemon::workspace::Workspace w;
  w.name = "workspace";
  w.id = "0123456789abcdef";
  w.image = "dev-base";
  w.user = "dev";
  w.home_size = "20GiB";
  w.created_by = "local";
  w.cpus = 1;
  d->workspaces->store().put(acme, w);

  const auto admin = kyv_daemon::testing::local();
  const auto super = kyv_daemon::testing::superadmin();
  auto config = [&] { return sim.get("/1.0/instances/workspace?project=kyv-acme")["config"]; };
  for (int round = 0; round < 100; ++round) {
    // Off while stopped takes the keys away; then both at once.
    wsd::nesting::org_nesting(*d, {.org = "acme", .allow_nesting = false}, super);
    ASSERT_FALSE(config().contains("security.nesting")) << round;
    const std::uint32_t cpus = round % 2 == 0 ? 2 : 1;
    std::string failed;
    std::thread update([&] {
      try {
        wsd::workspace_update(*d,
                              {.org = "acme",
                               .cpus = cpus,
                               .labels = std::map<std::string, std::string>{{"round", std::to_string(round)}},
                               .confirm = true},
                              admin);
      } catch (const std::exception& e) {
        failed = e.what();
      }
    });
    wsd::nesting::org_nesting(*d, {.org = "acme", .allow_nesting = true}, super);
    update.join();
    ASSERT_EQ(failed, "") << round;
    const json c = config();
    ASSERT_EQ(c.value("limits.cpu", ""), std::to_string(cpus)) << round << " " << c.dump();
    ASSERT_EQ(c.value("user.round", ""), std::to_string(round)) << round << " " << c.dump();
    for (const char* k : {"security.nesting", "security.syscalls.intercept.mknod", "security.syscalls.intercept.setxattr"}) {
      ASSERT_EQ(c.value(k, ""), "true") << round << " " << k << " " << c.dump();
    }
  }
}

}  // namespace
