/*
 * Checks how instances become the replica records a worker uses: labels are written into a
 * specification, read back from a listing, and joined with a guest's process id and address. The
 * listing tests feed JSON text to RecordEvents both directly and through a parsed tree, and demand
 * equal results. The simulator tests then run the same reading through real requests and count
 * them. Malformed values are expected to give a zero, an absent value or a skipped item rather
 * than an error.
 */
#include "kyv_core/stack/controller/instances.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/json_parse.h"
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
  // The controller's labels win over the user's: the service asks for slot 99, but the replica is
  // slot 12 and must be found as such. Other labels, such as team, pass through. The names have no
  // "user." prefix here, while the instance configuration read by the listing tests does.
  EXPECT_EQ(spec.labels, (std::map<std::string, std::string>{{"kyv.rev", "r1"},
                                                             {"kyv.service", "app"},
                                                             {"kyv.slot", "12"},
                                                             {"kyv.stack", "web"},
                                                             {"team", "a"}}));
  // The service's own "restart": "no" does not reach the instance specification.
  EXPECT_EQ(spec.restart, spec::RestartMode::Always);
  EXPECT_TRUE(spec.domains.empty());
  // The definition binds no secrets, so there are no versions to record.
  EXPECT_TRUE(live_versions(def, "app").empty());
}

// A listing's text read as its events come and, as an answer the client
// reads as a tree is handed on, from the tree: both give the same.
std::vector<Inst> listing_of(const std::string& text, const std::optional<std::string>& service, bool with_state) {
  // The reader is given the address of the service filter, so the filter has to outlive it. Both
  // readers here share the one passed in.
  RecordEvents from_text(RecordEvents::Root::Listing, "web", &service, with_state);
  EXPECT_TRUE(json_parse::read_events(text, from_text)) << text;
  RecordEvents from_tree(RecordEvents::Root::Listing, "web", &service, with_state);
  json_parse::replay(json_parse::parse(text), from_tree);
  auto got = from_text.replicas();
  // Comparing inside the helper puts each listing case through both ways of reading, without the
  // callers doing anything for it.
  EXPECT_EQ(got, from_tree.replicas()) << text;
  return got;
}

// The defaults match the usual listing item: running, with no revision and no secret versions.
// Cases that differ change the fields afterwards.
Inst replica(std::string name, std::uint32_t slot, std::string rev = "") {
  Inst i;
  i.name = std::move(name);
  i.slot = slot;
  i.rev = std::move(rev);
  i.status = "Running";
  return i;
}

TEST(ControllerInstances, ListingReadsWhatAWorkerKeeps) {
  const std::string labels = R"("user.kyv.stack":"web","user.kyv.service":"app")";
  // The extra text is placed inside the config object right after the two labels, so it must be
  // empty or start with a comma.
  auto item = [&](const std::string& name, const std::string& more) {
    return R"({"name":")" + name + R"(","status":"Running","config":{)" + labels + more + "}}";
  };
  std::vector<Inst> none;
  Inst versioned = replica("v", 2, "r2");
  versioned.versions = std::map<std::string, std::uint64_t>{{"db", 3}};
  // The slot label in this case is the JSON value true. Its text is no number, so the slot is 0
  // while the revision 5 becomes the text "5". The nested case works alike: the slot [4] also
  // reads as 0, and the revision keeps its compact JSON text.
  Inst numbered = replica("n", 0, "5");
  Inst nested = replica("c", 0, R"({"a":[1,2.5,null]})");
  // Expected from an item with two names, two statuses, two configs and two slots. The second
  // config replaces the first, which belonged to another stack, and its later slot 4 replaces 9.
  Inst renamed = replica("later", 4);
  renamed.status = "Stopped";
  struct Case {
    std::string text;
    std::vector<Inst> want;
  };
  // The first case arrives as b, a, z and leaves as z, a, b: by slot first, then by name, with
  // "+1" equal to "1" and a missing slot equal to 0. In the last case a config of 5 replaces the
  // labelled one, so the item no longer belongs to the stack and is dropped.
  const Case cases[] = {
      {"[" + item("b", R"(,"user.kyv.slot":"1")") + "," + item("a", R"(,"user.kyv.slot":"+1","user.kyv.rev":"r1")") +
           "," + item("z", "") + "]",
       {replica("z", 0), replica("a", 1, "r1"), replica("b", 1)}},
      // Other stacks, other services, no labels, and items that are no record.
      {R"([{"name":"o","config":{"user.kyv.stack":"web2","user.kyv.service":"app"}},)"
       R"({"name":"d","config":{"user.kyv.stack":"web","user.kyv.service":"db"}},)"
       R"({"name":"p","config":{}},{"name":"q","config":"web"},{"name":"r"},5,"x",[{"name":"s"}]])",
       none},
      {R"({"name":"w"})", none},
      {"null", none},
      {"[" + item("v", R"(,"user.kyv.slot":"2","user.kyv.rev":"r2","user.kyv.secrets":"{\"db\":3}","other":{"x":[1]})") +
           "]",
       {versioned}},
      // A label that is no text reads as its JSON text.
      {"[" + item("n", R"(,"user.kyv.rev":5,"user.kyv.slot":true)") + "]", {numbered}},
      {"[" + item("c", R"(,"user.kyv.rev":{"a":[1,2.5,null]},"user.kyv.slot":[4])") + "]", {nested}},
      // A member written twice counts with its last value.
      {R"([{"name":"first","name":"later","status":"Running","status":"Stopped",)"
       R"("config":{"user.kyv.stack":"db"},"config":{)" +
           labels + R"(,"user.kyv.slot":"9","user.kyv.slot":"4"}}])",
       {renamed}},
      {R"([{"name":"gone","config":{)" + labels + R"(},"config":5}])", none},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_of(c.text, std::string("app"), false), c.want) << c.text;
  // Without a service every service of the stack is a replica.
  EXPECT_EQ(listing_of(R"([{"name":"d","config":{"user.kyv.stack":"web","user.kyv.service":"db"}},)"
                       R"({"name":"u","config":{"user.kyv.stack":"web"}}])",
                       std::nullopt, false)
                .size(),
            2u);
}

TEST(ControllerInstances, ListingReadsNicsAndState) {
  // The item is left open on purpose: each case adds its members, and the loop closes the object
  // and the list.
  const std::string head = R"([{"name":"w","status":"Running","config":{"user.kyv.stack":"web"},)";
  struct Case {
    std::string members;
    // No value means that the devices could not be read as an object, as with the empty array
    // among the cases. That is kept apart from a list with no entries.
    std::optional<std::vector<Nic>> nics;
    std::optional<GuestState> state;
  };
  using Ifaces = std::vector<GuestIface>;
  // Nics come in the order of their device keys, not of the text. The guest's interface name is
  // the device's name when that is a non-empty text, otherwise the key: eth1 gives in1, while eth4
  // with "" and eth6 with 7 keep their keys. Devices without a network are skipped. Interfaces are
  // sorted too, and only global text addresses count; lo is left out even though its address is
  // marked global, and so are interfaces left with no address.
  const Case cases[] = {
      {R"("expanded_devices":{"root":{"type":"disk","path":"/"},"eth1":{"type":"nic","network":"b","name":"in1"},)"
       R"("eth0":{"type":"nic","network":"a"},"eth2":{"type":"nic","network":""},"eth3":{"type":"nic"},)"
       R"("eth4":{"type":"nic","network":"c","name":""},"eth5":"nic","eth6":{"type":"nic","network":"d","name":7}})",
       std::vector<Nic>{{"eth0", "a"}, {"in1", "b"}, {"eth4", "c"}, {"eth6", "d"}}, std::nullopt},
      {R"("expanded_devices":[])", std::nullopt, std::nullopt},
      // A device written twice: its last value, in the place of its name.
      {R"("expanded_devices":{"z":{"type":"nic","network":"a"},"b":{"type":"nic","network":"x"},"b":"gone",)"
       R"("a":{"type":"disk","type":"nic","network":"y"}})",
       std::vector<Nic>{{"a", "y"}, {"z", "a"}}, std::nullopt},
      {R"("state":{"pid":42,"network":{"lo":{"addresses":[{"scope":"global","address":"127.0.0.1"}]},)"
       R"("eth1":{"addresses":[{"scope":"global","address":"10.0.0.2"}]},)"
       R"("eth0":{"addresses":[{"scope":"link","address":"fe80::1"},{"address":"10.0.0.1","scope":"global"},)"
       R"({"scope":"global","address":5},{"scope":"global"},"x",{"scope":"global","address":"fd00::1"}],"mtu":1500},)"
       R"("eth2":{"addresses":{}},"eth3":[],"eth4":{"addresses":[]}}})",
       std::nullopt, GuestState{42, Ifaces{{"eth0", {"10.0.0.1", "fd00::1"}}, {"eth1", {"10.0.0.2"}}}}},
      // Pids that do not fit, and interfaces written twice.
      {R"("state":{"pid":-7})", std::nullopt, GuestState{-7, {}}},
      {R"("state":{"pid":18446744073709551615,"network":5})", std::nullopt, GuestState{0, {}}},
      // The state's network as text, as a device's is: no interfaces (and
      // no device written to).
      {R"("state":{"pid":9,"network":"eth0"})", std::nullopt, GuestState{9, {}}},
      {R"("state":{"pid":1.5,"pid":3,"network":{"eth0":{"addresses":[{"scope":"global","address":"10.0.0.1"}]},)"
       R"("eth0":{"addresses":[{"scope":"global","address":"10.0.0.9"}]},"eth1":{"addresses":[)"
       R"({"scope":"global","address":"10.0.0.3"}]},"eth1":{}}})",
       std::nullopt, GuestState{3, Ifaces{{"eth0", {"10.0.0.9"}}}}},
      {R"("state":null)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = head + c.members + "}]";
    auto got = listing_of(text, std::nullopt, true);
    ASSERT_EQ(got.size(), 1u) << text;
    // The nics are checked against the same text as the state, so a case also shows that one part
    // does not disturb the other: a network inside the state must not end up in a device.
    EXPECT_EQ(got[0].nics, c.nics) << text;
    EXPECT_EQ(got[0].state, c.state) << text;
    // Without the state asked for, none is read.
    EXPECT_EQ(listing_of(text, std::nullopt, false).at(0).state, std::nullopt) << text;
  }
}

// A simulator and a client without a controller, so the requests in its log come from the function
// being tested or from the test itself.
class ControllerInstancesSim : public ::testing::Test {
 protected:
  void SetUp() override { client.socket = sim.socket(); }
  // The instances stay stopped because a listing needs only their configuration, which saves
  // starting a guest for each one.
  void labelled(const std::string& name, const json& config) const {
    sim.add_instance(name, "default", "Stopped", "container", {{"config", config}});
  }
  kyv_test::Sim sim;
  kyv_core::client::Client client;
};

// The requested filter names only the stack, and the labels are compared again on the answer. The
// instances include a stack whose name merely starts with "web" and one without labels, and both
// must be absent from the result.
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
  // Creating the instances filled the log. Clearing it here leaves only what the listing sends,
  // which must be a single request however many replicas there are.
  sim.clear_log();
  auto all = list_instances(client, "web", std::nullopt);
  auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/1.0/instances?recursion=1&filter=" +
                                kyv_core::client::encode_query("config.user.kyv.stack eq web"));
  std::map<std::string, std::uint32_t> got;
  for (const auto& i : all) got[i.name] = i.slot;
  // Starts the numbering again, so each instance name meets the slot text it was created with.
  n = 0;
  for (const auto& [_, want] : slots) EXPECT_EQ(got.at(fmt::format("s{}", n++)), want);
  EXPECT_EQ(got.count("w2-a"), 0u);
  EXPECT_EQ(got.count("plain"), 0u);
  // Seven instances from the slot table plus w-a and w-b.
  ASSERT_EQ(all.size(), 9u);
  // Slot 0 first; two replicas of slot 1 by name.
  EXPECT_EQ(all[0].slot, 0u);
  std::vector<std::string> slot1;
  for (const auto& i : all) {
    if (i.slot == 1) slot1.push_back(i.name);
  }
  // w-b was created first, so this order can only come from sorting by name within the slot.
  EXPECT_EQ(slot1, (std::vector<std::string>{"w-a", "w-b"}));

  auto apps = list_instances(client, "web", std::string("app"));
  for (const auto& i : apps) EXPECT_NE(i.name, "w-b");
  // One fewer than before, as w-b belongs to the db service.
  EXPECT_EQ(apps.size(), 8u);
}

TEST_F(ControllerInstancesSim, StateOfAStoppedInstanceHasNoAddress) {
  sim.add_instance("web", "default", "Stopped");
  sim.clear_log();
  auto s = instance_state(client, "web");
  EXPECT_EQ(s.pid, 0);
  EXPECT_FALSE(s.address);
  // One request is enough to learn both the process id and the absence of an address.
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/web/state").size(), 1u);
}

TEST_F(ControllerInstancesSim, AnAddressOutsideTheNicsSubnetIsNoAddress) {
  sim.request("POST", "/1.0/networks", json{{"name", "onet"}, {"config", {{"ipv4.address", "10.45.0.1/24"}}}}.dump());
  sim.add_instance("web", "default", "Running", "container",
                   {{"devices", {{"eth0", {{"type", "nic"}, {"network", "onet"}}}}}});
  // Wait for the guest's lease (the state shows eth0's address).
  std::optional<std::string> eth0;
  // At most 600 rounds of 50 ms, about 30 seconds. The loop reads the raw state instead of calling
  // instance_state, so the expected address does not come from the function being tested.
  for (int i = 0; i < 600 && !eth0; ++i) {
    auto st = sim.get("/1.0/instances/web/state");
    for (const auto& a : st["network"]["eth0"].value("addresses", json::array())) {
      if (a.value("family", "") == "inet" && a.value("scope", "") == "global") eth0 = a["address"];
    }
    if (!eth0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Leases depend on the machine the simulator runs on, so a missing address skips the test
  // instead of failing it.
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
  // Without a0 in the state, the next check would pass without having tested anything.
  ASSERT_TRUE(st["network"].contains("a0"));
  EXPECT_EQ(instance_state(client, "web").address, eth0);

  // As a pass reads it: the devices from its listing, each network once for
  // all its replicas; the same rule holds.
  sim.clear_log();
  // Shared by the calls below, so the network's subnet is fetched by the first and reused by the
  // second. That is why one network request is expected against two state requests.
  Subnets subnets;
  const std::optional<std::vector<Nic>> nics = std::vector<Nic>{{"eth0", "onet"}};
  EXPECT_EQ(instance_state(client, "web", nics, subnets).address, eth0);
  EXPECT_EQ(instance_state(client, "web", nics, subnets).address, eth0);
  std::size_t records = 0;
  // A request for the state also matches this path, so only the exact path is counted. None may
  // appear, since the devices were passed in and the instance record need not be read.
  for (const auto& r : sim.requests("GET", "/1.0/instances/web")) records += r["path"] == "/1.0/instances/web";
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(sim.requests("GET", "/1.0/networks/onet").size(), 1u);
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/web/state").size(), 2u);
  // A dummy interface named like no nic is passed over in that form too.
  EXPECT_FALSE(instance_state(client, "web", std::vector<Nic>{{"a0", "elsewhere"}}, subnets).address);

  // The same address on eth0, outside the subnet, is passed over too.
  out = kyv_core::exec::run_captured(
      client, "web", {"sh", "-c", "ip addr flush dev eth0 && ip addr add 192.0.2.9/24 dev eth0"}, base,
      kyv_core::exec::ExecStdin::null(), std::chrono::seconds(60));
  ASSERT_EQ(out.exit_code, 0) << out.stderr;
  // Here eth0 is a real nic on a known network, so only the subnet comparison can refuse
  // 192.0.2.9.
  EXPECT_FALSE(instance_state(client, "web").address);
}

}  // namespace
}  // namespace kyv_core::stack::controller::instances
