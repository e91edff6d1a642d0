// Readiness of build instances: commands and an address, within a ceiling
// and the build's deadline, against real guests.
#include "kyv_apps/build/ready.h"

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::build::ready {
namespace {

using namespace std::chrono_literals;
using kyv_core::sandbox::Sandbox;
using nlohmann::json;

TEST(BuildReady, FirstGlobalIpv4InInterfaceNameOrder) {
  const json v4 = {{"family", "inet"}, {"scope", "global"}, {"address", "10.0.0.2"}};
  const json br = {{"family", "inet"}, {"scope", "global"}, {"address", "10.9.0.1"}};
  struct Case {
    const char* name;
    json network;
    std::optional<json> want;
  };
  const Case cases[] = {
      {"only the loopback", {{"lo", {{"addresses", {{{"family", "inet"}, {"scope", "global"}, {"address", "127.0.0.1"}}}}}}},
       std::nullopt},
      {"IPv6 and link scope", {{"eth0", {{"addresses", {{{"family", "inet6"}, {"scope", "global"}}, {{"family", "inet"}, {"scope", "link"}}}}}}},
       std::nullopt},
      {"one address", {{"eth0", {{"addresses", {v4}}}}}, v4},
      {"br0 before eth0", {{"eth0", {{"addresses", {v4}}}}, {"br0", {{"addresses", {br}}}}}, br},
      {"wrong types", {{"eth0", {{"addresses", "x"}}}, {"eth1", 3}}, std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4_of(c.network), c.want) << c.name;
}

class BuildReadyGuest : public ::testing::Test {
 protected:
  BuildReadyGuest() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
  }
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  kyv_core::client::Client client;
  kyv_core::clock::FakeClock fake;
};

TEST_F(BuildReadyGuest, CommandsAcceptedAfterFailedTries) {
  sim.add_instance("b", "default", "Running");
  auto sb = Sandbox::get(client, "b");
  sim.clear_log();
  EXPECT_EQ(kyv_test::error_of([&] { exec(sb, fake.now()); }).message(), "build sandbox b did not accept commands: ");
  EXPECT_TRUE(sim.requests("POST", "/1.0/instances/b/exec").empty());

  sim.add_fault({{"kind", "error"}, {"path", "/1.0/instances/b/exec"}, {"status", 500}, {"message", "agent away"}, {"times", 2}});
  exec(sb, fake.now() + 1h, fake);
  EXPECT_EQ(sim.requests("POST", "/1.0/instances/b/exec").size(), 3u);
  EXPECT_EQ(fake.slept(), 1s);

  sim.add_fault({{"kind", "error"}, {"path", "/1.0/instances/b/exec"}, {"status", 500}, {"message", "agent away"}});
  const auto e = kyv_test::error_of([&] { exec(sb, fake.now() + 10s, fake); });
  EXPECT_TRUE(e.message().starts_with("build sandbox b did not accept commands: ")) << e.message();
  EXPECT_NE(e.message().find("agent away"), std::string::npos) << e.message();
}

TEST_F(BuildReadyGuest, NetworkWaitEndsWithAnAddressOrTheCeiling) {
  sim.add_instance("bare", "default", "Running", "container", json{{"profiles", json::array()}});
  sim.clear_log();
  const auto past = kyv_test::error_of([&] { network(client, "bare", "incusbr0", fake.now(), sink(), fake); });
  EXPECT_TRUE(past.message().starts_with("the build container got no IPv4 address on incusbr0 within 0s, so nothing "
                                         "it runs can reach the network. A default-deny host firewall (ufw) is the "
                                         "usual cause: run `sudo kyv host setup`, which lets incusbr0 through"))
      << past.message();
  EXPECT_NE(past.message().find("check that `incus network show incusbr0` has an ipv4.address"), std::string::npos);
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/bare/state").size(), 1u);

  const auto start = fake.now();
  const auto far = kyv_test::error_of([&] { network(client, "bare", "incusbr0", fake.now() + 1h, sink(), fake); });
  EXPECT_NE(far.message().find("within 90s"), std::string::npos) << far.message();
  EXPECT_GE(fake.now() - start, 90s);
  EXPECT_LE(fake.now() - start, 92s);

  sim.add_instance("b", "default", "Running", "container",
                   json{{"devices", {{"eth0", {{"type", "nic"}, {"network", "incusbr0"}, {"name", "eth0"}}}}}});
  network(client, "b", "incusbr0", std::chrono::steady_clock::now() + 60s, sink());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("b has 10.122.0.")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" on incusbr0")) << lines[0];
}

}  // namespace
}  // namespace kyv_apps::build::ready
