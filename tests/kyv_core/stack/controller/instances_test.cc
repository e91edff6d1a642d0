#include "kyv_core/stack/controller/instances.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/stack/def.h"
#include "support/sim.h"

namespace kyv_core::stack::controller::instances {
namespace {

using nlohmann::json;

TEST(ControllerInstances, SubnetMembership) {
  struct Case {
    const char* address;
    const char* cidr;
    bool inside;
  };
  const Case cases[] = {
      {"10.45.0.7", "10.45.0.1/24", true},    {"10.45.1.7", "10.45.0.1/24", false},
      {"10.45.0.7", "10.45.0.1/32", false},   {"10.45.0.1", "10.45.0.1/32", true},
      {"1.2.3.4", "0.0.0.0/0", true},         {"fd00::5", "fd00::1/64", true},
      {"fd01::5", "fd00::1/64", false},       {"10.45.0.7", "fd00::1/64", false},
      {"10.45.0.7", "10.45.0.1", false},      {"10.45.0.7", "10.45.0.1/33", false},
      {"nonsense", "10.45.0.1/24", false},    {"10.45.0.7", "10.45.0.1/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_subnet(c.address, c.cidr), c.inside) << c.address << " " << c.cidr;
}

TEST(ControllerInstances, ReplicaSpecificationCarriesTheLabels) {
  auto def = StackDef::from_json_value(
      {{"name", "web"},
       {"file",
        {{"services",
          {{"app",
            {{"image", "nginx"},
             {"restart", "no"},
             {"deploy", {{"labels", {{"kyv.slot", "99"}, {"team", "a"}}}}}}}}}}},
       {"base_dir", "/srv"},
       {"deployed_at", 1}});
  auto spec = instance_spec(def, "app", def.service("app"), 12, "r1");
  EXPECT_EQ(spec.labels, (std::map<std::string, std::string>{{"kyv.rev", "r1"},
                                                             {"kyv.service", "app"},
                                                             {"kyv.slot", "12"},
                                                             {"kyv.stack", "web"},
                                                             {"team", "a"}}));
  EXPECT_EQ(spec.restart, spec::RestartMode::Always);
  EXPECT_TRUE(spec.domains.empty());
  EXPECT_TRUE(live_versions(def, "app").empty());
}

class ControllerInstancesSim : public ::testing::Test {
 protected:
  void SetUp() override { client.socket = sim.socket(); }
  void labelled(const std::string& name, const json& config) const {
    sim.add_instance(name, "default", "Stopped", "container", {{"config", config}});
  }
  kyv_test::Sim sim;
  kyv_core::client::Client client;
};

TEST_F(ControllerInstancesSim, ListingRechecksTheLabelsAndSortsBySlot) {
  labelled("w-b", {{"user.kyv.stack", "web"}, {"user.kyv.service", "db"}, {"user.kyv.slot", "1"}});
  labelled("w-a", {{"user.kyv.stack", "web"}, {"user.kyv.service", "app"}, {"user.kyv.slot", "1"},
                   {"user.kyv.rev", "r1"}});
  labelled("w2-a", {{"user.kyv.stack", "web2"}, {"user.kyv.service", "app"}, {"user.kyv.slot", "1"}});
  labelled("plain", json::object());
  // Slot texts: what reads as a slot and what reads as 0.
  const std::pair<const char*, std::uint32_t> slots[] = {
      {"3", 3}, {"+3", 3}, {"", 0}, {"-1", 0}, {"4294967296", 0}, {"abc", 0}, {"4294967295", 4294967295u}};
  int n = 0;
  for (const auto& [text, _] : slots) {
    labelled(fmt::format("s{}", n++), {{"user.kyv.stack", "web"}, {"user.kyv.service", "app"}, {"user.kyv.slot", text}});
  }
  sim.clear_log();
  auto all = list_instances(client, "web", std::nullopt);
  auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/1.0/instances?recursion=1&filter=" +
                                kyv_core::client::encode_query("config.user.kyv.stack eq web"));
  std::map<std::string, std::uint32_t> got;
  for (const auto& i : all) got[i.name] = i.slot;
  n = 0;
  for (const auto& [_, want] : slots) EXPECT_EQ(got.at(fmt::format("s{}", n++)), want);
  EXPECT_EQ(got.count("w2-a"), 0u);
  EXPECT_EQ(got.count("plain"), 0u);
  ASSERT_EQ(all.size(), 9u);
  // Slot 0 first; two replicas of slot 1 by name.
  EXPECT_EQ(all[0].slot, 0u);
  std::vector<std::string> slot1;
  for (const auto& i : all) {
    if (i.slot == 1) slot1.push_back(i.name);
  }
  EXPECT_EQ(slot1, (std::vector<std::string>{"w-a", "w-b"}));

  auto apps = list_instances(client, "web", std::string("app"));
  for (const auto& i : apps) EXPECT_NE(i.name, "w-b");
  EXPECT_EQ(apps.size(), 8u);
}

TEST_F(ControllerInstancesSim, StateOfAStoppedInstanceHasNoAddress) {
  sim.add_instance("web", "default", "Stopped");
  sim.clear_log();
  auto s = instance_state(client, "web");
  EXPECT_EQ(s.pid, 0);
  EXPECT_FALSE(s.address);
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/web/state").size(), 1u);
}

TEST_F(ControllerInstancesSim, AnAddressOutsideTheNicsSubnetIsNoAddress) {
  sim.request("POST", "/1.0/networks", json{{"name", "onet"}, {"config", {{"ipv4.address", "10.45.0.1/24"}}}}.dump());
  sim.add_instance("web", "default", "Running", "container",
                   {{"devices", {{"eth0", {{"type", "nic"}, {"network", "onet"}}}}}});
  // Wait for the guest's lease (the state shows eth0's address).
  std::optional<std::string> eth0;
  for (int i = 0; i < 600 && !eth0; ++i) {
    auto st = sim.get("/1.0/instances/web/state");
    for (const auto& a : st["network"]["eth0"].value("addresses", json::array())) {
      if (a.value("family", "") == "inet" && a.value("scope", "") == "global") eth0 = a["address"];
    }
    if (!eth0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!eth0) GTEST_SKIP() << "the simulator's guests have no addresses here";
  auto before = instance_state(client, "web");
  EXPECT_EQ(before.address, eth0);
  EXPECT_GT(before.pid, 0);

  // The guest names a dummy a0 with a global address that sorts first.
  kyv_core::exec::Request base;
  auto out = kyv_core::exec::run_captured(
      client, "web",
      {"sh", "-c", "ip link add a0 type veth peer name a1 && ip addr add 192.0.2.5/24 dev a0 && ip link set a0 up"}, base,
      kyv_core::exec::ExecStdin::null(), std::chrono::seconds(60));
  ASSERT_EQ(out.exit_code, 0) << out.stderr;
  auto st = sim.get("/1.0/instances/web/state");
  ASSERT_TRUE(st["network"].contains("a0"));
  EXPECT_EQ(instance_state(client, "web").address, eth0);

  // As a pass reads it: the devices from its listing, each network once for
  // all its replicas; the same rule holds.
  sim.clear_log();
  Subnets subnets;
  const json devices = {{"eth0", {{"type", "nic"}, {"network", "onet"}}}};
  EXPECT_EQ(instance_state(client, "web", devices, subnets).address, eth0);
  EXPECT_EQ(instance_state(client, "web", devices, subnets).address, eth0);
  std::size_t records = 0;
  for (const auto& r : sim.requests("GET", "/1.0/instances/web")) records += r["path"] == "/1.0/instances/web";
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(sim.requests("GET", "/1.0/networks/onet").size(), 1u);
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/web/state").size(), 2u);
  // A dummy interface named like no nic is passed over in that form too.
  EXPECT_FALSE(instance_state(client, "web", json{{"a0", {{"type", "nic"}, {"network", "elsewhere"}}}}, subnets)
                   .address);

  // The same address on eth0, outside the subnet, is passed over too.
  out = kyv_core::exec::run_captured(
      client, "web", {"sh", "-c", "ip addr flush dev eth0 && ip addr add 192.0.2.9/24 dev eth0"}, base,
      kyv_core::exec::ExecStdin::null(), std::chrono::seconds(60));
  ASSERT_EQ(out.exit_code, 0) << out.stderr;
  EXPECT_FALSE(instance_state(client, "web").address);
}

}  // namespace
}  // namespace kyv_core::stack::controller::instances
