/*
 * Runs host_facts against a simulated incusd and checks the facts it gathers for planning. The
 * server's version, extensions and pools come from requests, the path map from the environment,
 * and the user and group ids from the process itself. The client carries the socket and an
 * optional project, and the org is derived from that project's name. A lookup that finds nothing
 * leaves its fact empty, while a failed request throws.
 */
#include "kyv_core/sandbox/host_facts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_core::sandbox {
namespace {

using nlohmann::json;

// Without a project the client's field stays unset, which host_facts reports as "default".
client::Client client_of(const kyv_test::Sim& sim, std::optional<std::string> project = std::nullopt) {
  client::Client c;
  c.socket = sim.socket();
  c.project = std::move(project);
  return c;
}

TEST(HostFacts, ReadsPoolsServerProjectOrgAndRegistry) {
  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  env.set("KYV_HOST_PATH_MAP", "/a=/b");
  // Just one of the two extensions that become flags is listed, so disk_initial_copy must be true
  // and storage_initial_owner false.
  sim.set_server("6.3", std::vector<std::string>{"disk_initial_copy", "other"});
  sim.create_project("kyv-acme");
  sim.create_project("kyv-system", json{{"user.kyv.registry.addr", "10.0.0.5:5000"}, {"user.kyv.registry.ca", "PEM"}});

  plan::HostFacts f = host_facts(client_of(sim, "kyv-acme"));
  EXPECT_EQ(f.pools, std::vector<std::string>{"default"});
  EXPECT_EQ(f.server_version, "6.3");
  EXPECT_TRUE(f.disk_initial_copy);
  EXPECT_FALSE(f.storage_initial_owner);
  EXPECT_EQ(f.project, "kyv-acme");
  ASSERT_TRUE(f.org.has_value());
  EXPECT_EQ(f.org->str(), "acme");
  EXPECT_EQ(f.registry, "10.0.0.5:5000");
  EXPECT_EQ(f.path_map, (plan::PathMap{"/a", "/b"}));
  EXPECT_EQ(f.uid, ::getuid());
  EXPECT_EQ(f.gid, ::getgid());
  EXPECT_EQ(f.shared_root, std::nullopt);
  // The registry lookup reads the kyv-system project whatever the client's.
  EXPECT_EQ(sim.requests("GET", "/1.0/projects/kyv-system").size(), 1u);
}

TEST(HostFacts, NoOrgNoRegistryNoExtensions) {
  kyv_test::Sim sim;
  // An empty version string must come out as no version, not as an empty one.
  sim.set_server("", std::vector<std::string>{});
  sim.create_project("kyv-");
  sim.create_project("other");
  // Three ways to have no org: no project at all, the prefix "kyv-" with nothing after it, and a
  // name without the prefix.
  for (std::optional<std::string> p : {std::optional<std::string>(), std::optional<std::string>("kyv-"),
                                       std::optional<std::string>("other")}) {
    plan::HostFacts f = host_facts(client_of(sim, p));
    EXPECT_EQ(f.project, p.value_or("default"));
    EXPECT_EQ(f.org, std::nullopt);
    EXPECT_EQ(f.registry, std::nullopt);
    EXPECT_EQ(f.server_version, std::nullopt);
    EXPECT_FALSE(f.disk_initial_copy);
  }
  // A kyv-system project without an address gives no registry either.
  sim.create_project("kyv-system");
  EXPECT_EQ(host_facts(client_of(sim)).registry, std::nullopt);
}

TEST(HostFacts, RequestFailuresArePassedOn) {
  kyv_test::Sim sim;
  // One request fails per round, and the faults are cleared first so that each error comes from
  // the path named in the failure output.
  for (const char* path : {"/1.0/storage-pools", "/1.0", "/1.0/projects/kyv-system"}) {
    sim.clear_faults();
    sim.add_fault(json{{"kind", "error"}, {"path", path}, {"status", 500}, {"message", "boom"}});
    auto e = kyv_test::error_of([&] { host_facts(client_of(sim)); });
    EXPECT_EQ(e.kind(), error::Kind::Api) << path;
  }
}

}  // namespace
}  // namespace kyv_core::sandbox
