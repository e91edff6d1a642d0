// What the engine reads of the server before it resolves a sandbox: the
// server record's environment and extensions, and the keys of the system
// project.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/sim.h"

namespace {

using kyv_test::Sim;
using Json = nlohmann::json;

TEST(SimServerFacts, EnvironmentDescribesThisHost) {
  Sim sim;
  Json srv = sim.get("/1.0?project=default");
  Json env = srv["environment"];
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(env["kernel"], u.sysname);
  EXPECT_EQ(env["kernel_version"], u.release);
  EXPECT_EQ(env["kernel_architecture"], u.machine);
  ASSERT_TRUE(env["architectures"].is_array());
  EXPECT_EQ(env["architectures"][0], u.machine);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(env["server_name"], host);
  EXPECT_EQ(env["server_pid"].get<int>() > 0, true);
  EXPECT_EQ(env["server_version"], "6.8");
  EXPECT_EQ(env["storage"], "dir");
  EXPECT_EQ(env["project"], "default");
  for (const char* key : {"addresses", "certificate", "driver", "driver_version", "firewall", "kernel_features",
                          "lxc_features", "os_name", "os_version", "server", "server_clustered",
                          "server_event_mode", "storage_supported_drivers", "storage_version"}) {
    EXPECT_TRUE(env.contains(key)) << key;
  }
  // The extensions whose presence changes what the engine writes.
  Json ext = srv["api_extensions"];
  for (const char* name : {"storage_initial_owner", "disk_initial_copy", "instance_oci", "etag"}) {
    EXPECT_NE(std::find(ext.begin(), ext.end(), Json(name)), ext.end()) << name;
  }
  // An older server: both settable, the rest stays.
  sim.set_server("6.0.3", std::vector<std::string>{"etag", "instance_oci"});
  srv = sim.get("/1.0");
  EXPECT_EQ(srv["api_extensions"], Json::array({"etag", "instance_oci"}));
  EXPECT_EQ(srv["environment"]["kernel_version"], u.release);
}

TEST(SimServerFacts, SystemProjectKeysAreReadable) {
  Sim sim;
  EXPECT_EQ(sim.request("GET", "/1.0/projects/kyv-system").status, 404);
  sim.create_project("kyv-system",
                     {{"user.kyv.registry.addr", "10.0.0.5:5000"}, {"user.kyv.registry.ca", "-----BEGIN CERT-----"}});
  Json p = sim.get("/1.0/projects/kyv-system");
  EXPECT_EQ(p["config"]["user.kyv.registry.addr"], "10.0.0.5:5000");
  EXPECT_EQ(p["config"]["user.kyv.registry.ca"], "-----BEGIN CERT-----");
}

}  // namespace
