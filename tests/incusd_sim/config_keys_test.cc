// Configuration keys and devices are checked against incusd's option
// metadata, as incusd refuses unknown keys.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/sim.h"

namespace {

using kyv_test::Sim;
using Json = nlohmann::json;

// Sends one config key or one device per PATCH to an instance or to the default project, and
// compares the HTTP status with the one in a table. Creation requests with an unknown key follow,
// then the removal of a key by an empty value. All of this runs against a single simulator, so
// what an accepted PATCH sets stays for later steps: the removal at the end works on the
// limits.cpu that the first case set. The second test needs no simulator and compares the
// committed key list with a freshly extracted one.
TEST(SimConfigKeys, InstanceProjectAndDeviceKeys) {
  Sim sim;
  sim.add_instance("web");
  struct Case {
    const char* what;
    std::string target;
    Json body;
    int status;
  };
  const std::string inst = "/1.0/instances/web";
  const std::string proj = "/1.0/projects/default";
  // A list of pairs that each start with a string becomes a JSON object in nlohmann::json, which
  // is why the braces are doubled here and in the table.
  Json disk{{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/data"}};
  // Refused cases have accepted neighbours that differ in one point: limits.hugepages.1GB gives
  // 200 and 1XB gives 400, limits.cpu as the string "2" gives 200 and as the number 2 gives 400.
  const std::vector<Case> cases = {
      {"plain key", inst, {{"config", {{"limits.cpu", "2"}}}}, 200},
      {"user prefix", inst, {{"config", {{"user.anything.here", "x"}}}}, 200},
      {"environment prefix", inst, {{"config", {{"environment.FOO", "bar"}}}}, 200},
      {"sysctl prefix", inst, {{"config", {{"linux.sysctl.net.ipv4.ip_forward", "1"}}}}, 200},
      {"image properties", inst, {{"config", {{"image.os", "Debian"}}}}, 200},
      {"device placeholder", inst, {{"config", {{"volatile.eth0.hwaddr", "00:16:3e:00:00:01"}}}}, 200},
      {"unit in the key", inst, {{"config", {{"limits.hugepages.1GB", "1"}}}}, 200},
      {"unit is literal", inst, {{"config", {{"limits.hugepages.1XB", "1"}}}}, 400},
      {"unknown key", inst, {{"config", {{"bogus.key", "1"}}}}, 400},
      {"prefix needs a rest", inst, {{"config", {{"user.", "1"}}}}, 400},
      {"number value", inst, {{"config", {{"limits.cpu", 2}}}}, 400},
      {"project limit", proj, {{"config", {{"limits.instances", "3"}}}}, 200},
      {"project pool placeholder", proj, {{"config", {{"limits.disk.pool.default", "10GiB"}}}}, 200},
      {"unknown project key", proj, {{"config", {{"limits.bogus", "1"}}}}, 400},
      {"instance key on a project", proj, {{"config", {{"security.nesting", "true"}}}}, 400},
      {"custom volume disk", inst, {{"devices", {{"d", disk}}}}, 200},
      {"nic with nictype", inst, {{"devices", {{"n", {{"type", "nic"}, {"nictype", "bridged"}, {"parent", "br0"}}}}}}, 200},
      {"proxy", inst, {{"devices", {{"p", {{"type", "proxy"}, {"listen", "tcp:0.0.0.0:80"}, {"connect", "tcp:127.0.0.1:80"}}}}}}, 200},
      {"unknown device key", inst, {{"devices", {{"d", {{"type", "disk"}, {"path", "/x"}, {"source", "v"}, {"colour", "red"}}}}}}, 400},
      {"disk without path", inst, {{"devices", {{"d", {{"type", "disk"}, {"source", "v"}}}}}}, 400},
      {"disk without source", inst, {{"devices", {{"d", {{"type", "disk"}, {"path", "/x"}}}}}}, 400},
      {"device without type", inst, {{"devices", {{"d", {{"path", "/x"}}}}}}, 400},
  };
  for (const Case& c : cases) {
    auto r = sim.request("PATCH", c.target, c.body.dump());
    // EXPECT lets the remaining cases run after a mismatch, and the body shows the server's
    // reason.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  // Creation and profiles are checked too.
  EXPECT_EQ(sim.request("POST", "/1.0/instances", R"({"name":"x","source":{"type":"none"},"config":{"nope":"1"}})").status, 400);
  EXPECT_EQ(sim.request("POST", "/1.0/profiles", R"({"name":"p","config":{"nope":"1"}})").status, 400);
  EXPECT_EQ(sim.request("POST", "/1.0/projects", R"({"name":"p","config":{"nope":"1"}})").status, 400);
  // An empty value unsets an instance key.
  ASSERT_EQ(sim.request("PATCH", inst, R"({"config":{"limits.cpu":""}})").status, 200);
  // The key must be gone, not stored as an empty string.
  EXPECT_FALSE(sim.get(inst)["config"].contains("limits.cpu"));
}

TEST(SimConfigKeys, CommittedKeyListMatchesTheReference) {
  auto json = kyv_test::reference_dir() / "incus" / "configuration.json";
  // The reference is optional, so a checkout without it skips the comparison.
  if (!std::filesystem::exists(json)) GTEST_SKIP() << "no reference documentation at " << json;
  std::string cmd = kyv_test::python().string() + " " +
                    (kyv_test::source_dir() / "scripts/extract-incus-config-keys").string() + " " + json.string() + " -";
  auto run = kyv_test::run_command(cmd);
  // Stops here on a failed run, whose output would otherwise be compared as if it were the list.
  ASSERT_EQ(run.status, 0);
  const std::string& fresh = run.out;
  // If the file can't be opened, committed stays empty and differs from any list the script
  // printed.
  std::ifstream in(kyv_test::source_dir() / "tools/incusd-sim/incus_config_keys.inc");
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(fresh, committed.str()) << "run scripts/extract-incus-config-keys to refresh the list";
}

}  // namespace
