// Published ports of stack services; the UDP allowance read from the
// simulated incusd.
#include "kyv_core/stack/ports.h"

#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/stack/def.h"
#include "support/errors.h"
#include "support/sim.h"

namespace kyv_core::stack::ports {
namespace {

using kyv_test::message_of;
using nlohmann::json;

// Keys in extra are added to the service, or replace image and ports if they have the same name.
spec::SandboxSpec service(const json& ports, const json& extra = json::object()) {
  json s = {{"image", "nginx"}, {"ports", ports}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return record::from_json_value<spec::SandboxSpec>(s);
}

// The base_dir and deployed_at are fixed, so the cases differ in org, name and services alone.
StackDef stack(const std::string& org, const std::string& name, const json& services) {
  return StackDef::from_json_value(
      {{"name", name}, {"org", org}, {"file", {{"services", services}}}, {"base_dir", "/"}, {"deployed_at", 1}});
}

TEST(StackPorts, PublishedAndDisplayed) {
  // A port without a host is published on loopback, and an IPv6 host needs its brackets both in
  // the input and in the displayed form.
  auto p = published(service(json::array({"8080:80", "203.0.113.7:5353:53/udp", "[2001:db8::1]:8443:443"})));
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].display(), "127.0.0.1:8080");
  EXPECT_EQ(p[0].target, 80);
  EXPECT_FALSE(p[0].udp);
  EXPECT_EQ(p[1].display(), "203.0.113.7:5353/udp");
  EXPECT_EQ(p[2].display(), "[2001:db8::1]:8443");
  // With bind set to guest the listener is inside the instance, so nothing is published on the
  // host, but the instance still needs the port.
  auto guest =
      service(json::array({{{"listen", "tcp:127.0.0.1:1"}, {"connect", "tcp:127.0.0.1:2"}, {"bind", "guest"}}}));
  EXPECT_TRUE(published(guest).empty());
  // Starts as true so that the check below proves instance_ports writes the flag even when there
  // is no UDP.
  bool udp = true;
  EXPECT_EQ(instance_ports(guest, &udp).size(), 1u);
  EXPECT_FALSE(udp);
  // Two ports go in and one comes out: the published TCP port is left out of the instance's own
  // ports, while the UDP one stays as a NAT port.
  auto ports = instance_ports(service(json::array({"8080:80", "203.0.113.7:5353:53/udp"})), &udp);
  EXPECT_TRUE(udp);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].listen, "udp:203.0.113.7:5353");
  EXPECT_EQ(ports[0].connect, "udp:0.0.0.0:53");
  EXPECT_EQ(ports[0].options.at("nat"), "true");
}

TEST(StackPorts, Refusals) {
  const std::string wildcard =
      ": a stack publishes UDP on a host address of its own, not {} (a wildcard would take the port on every host "
      "address, the tailnet's included, and loopback sees nothing from outside)";
  // Builds the expected refusal from the listen address as it is shown in the message and the bare
  // IP that takes the place of the braces.
  auto udp_msg = [&](const std::string& addr, const std::string& ip) {
    std::string m = "port " + addr + wildcard;
    return m.replace(m.find("{}"), 2, ip);
  };
  struct Case {
    json ports;
    std::string message;
  };
  // The address rule differs by protocol: loopback is refused for UDP, while a TCP port without a
  // host lands there by default. Each row expects the complete message, so rewording one in the
  // library means changing it here too.
  const std::vector<Case> cases = {
      {json::array({"0.0.0.0:53:53/udp"}), udp_msg("udp:0.0.0.0:53", "0.0.0.0")},
      {json::array({"127.0.0.1:5353:53/udp"}), udp_msg("udp:127.0.0.1:5353", "127.0.0.1")},
      {json::array({{{"listen", "tcp:127.0.0.1:8000-8010"}, {"connect", "tcp:127.0.0.1:80"}}}),
       "port tcp:127.0.0.1:8000-8010: a stack publishes single ports (no ranges)"},
      {json::array({{{"listen", "tcp:127.0.0.1:80"}, {"connect", "udp:127.0.0.1:80"}}}),
       "port tcp:127.0.0.1:80: published as tcp but connects over udp"},
      // The short form of a range reads as a searched port.
      {json::array({"8000-8010:80"}), "a stack's published ports are fixed; port search is for kyv up"},
      {json::array({{{"listen", "tcp:localhost:80"}, {"connect", "tcp:127.0.0.1:80"}}}),
       "port tcp:localhost:80: the host must be an IP address"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { published(service(c.ports)); }), c.message) << c.ports.dump();
  // A searched port is refused even with good addresses, after the protocol check.
  spec::SandboxSpec searched = service(json::array({"8080:80"}));
  // Set on the parsed spec, because "8080:80" by itself gives a fixed port; the address and
  // protocol stay valid, which leaves the search as the one reason to refuse.
  searched.ports[0].search = 3;
  EXPECT_EQ(message_of([&] { published(searched); }), "a stack's published ports are fixed; port search is for kyv up");
  searched.ports[0].connect = "udp:127.0.0.1:80";
  EXPECT_EQ(message_of([&] { published(searched); }),
            "port tcp:127.0.0.1:8080: published as tcp but connects over udp");
  EXPECT_EQ(message_of([&] {
              check_replicas("dns", service(json::array({"203.0.113.7:53:53/udp"}), {{"deploy", {{"replicas", 2}}}}));
            }),
            "service dns: a service that publishes UDP runs at most one replica (it has 2)");
  // Zero replicas must pass as well, so that a service publishing UDP can be scaled down to
  // nothing.
  for (int n : {0, 1}) {
    EXPECT_NO_THROW(
        check_replicas("dns", service(json::array({"203.0.113.7:53:53/udp"}), {{"deploy", {{"replicas", n}}}})));
  }
}

// Gives each test its own simulated daemon and a client joined to its socket. The simulator is
// declared before the client and exists by the time the constructor body asks it for the socket.
class UdpTest : public ::testing::Test {
 protected:
  UdpTest() { client.socket = sim.socket(); }
  kyv_test::Sim sim;
  client::Client client;
};

TEST_F(UdpTest, AllowanceOwnersAndTheRules) {
  // The allowance is a list in the project's configuration, split at blanks and newlines alike.
  // The word "junk" is passed over without an error, so three of the four words count.
  sim.create_project("kyv-acme", {{"user.kyv.udp", "203.0.113.7:53 junk [2001:db8::5]:53\n203.0.113.8:53"}});
  sim.create_project("kyv-beta", {{"user.kyv.udp", "203.0.113.8:53"}});
  auto allowed = org::udp::allowed_udp(client, org::OrgId::parse("acme"));
  ASSERT_EQ(allowed.size(), 3u);
  EXPECT_EQ(allowed[1].text(), "[2001:db8::5]:53");
  // An org without a project has an empty allowance; it is not an error.
  EXPECT_TRUE(org::udp::allowed_udp(client, org::OrgId::parse("nobody")).empty());

  json dns = {{"image", "x"}, {"ports", json::array({"203.0.113.7:53:53/udp"})}};
  StackDef mine = stack("acme", "shop", {{"dns", dns}});
  StackDef other =
      stack("beta", "edge", {{"relay", {{"image", "x"}, {"ports", json::array({"203.0.113.8:53:53/udp"})}}}});
  // The stack under validation is itself in the list of deployed stacks and must not count as a
  // rival for its own port, or no stack could be deployed again.
  EXPECT_NO_THROW(validate_udp(client, mine, {&mine, &other}));

  struct Case {
    const char* what;
    StackDef def;
    std::string message;
  };
  // Both services publish the same address; the message names b, the second in key order.
  json twice = {{"a", dns}, {"b", dns}};
  json start_first = dns;
  // Starting first would run the old and the new replica side by side, and both would need the
  // same port.
  start_first["deploy"] = {{"update_config", {{"order", "start-first"}}}};
  json egress = dns;
  egress["egress"] = "none";
  // This address is in acme's allowance too, so the allowance lets it through and the refusal
  // comes from beta's stack holding it.
  json taken = {{"dns", {{"image", "x"}, {"ports", json::array({"203.0.113.8:53:53/udp"})}}}};
  json not_allowed = {{"dns", {{"image", "x"}, {"ports", json::array({"203.0.113.9:53:53/udp"})}}}};
  const std::vector<Case> cases = {
      {"twice", stack("acme", "shop", twice), "service b: UDP 203.0.113.7:53 is published twice in this stack"},
      {"start-first", stack("acme", "shop", {{"dns", start_first}}),
       "service dns: a service that publishes UDP updates stop-first (two replicas cannot hold one port)"},
      {"egress", stack("acme", "shop", {{"dns", egress}}), "service dns: a service with egress cannot publish UDP"},
      {"taken", stack("acme", "shop", taken), "service dns: UDP 203.0.113.8:53 is published by beta/edge/relay"},
      {"not allowed", stack("acme", "shop", not_allowed),
       "service dns: org acme may not publish UDP 203.0.113.9:53; a platform admin allows it (`kyv org create acme "
       "--allow-udp 203.0.113.9:53`, or the org_update tool's udp)"},
      {"no project", stack("gamma", "shop", {{"dns", dns}}),
       "service dns: org gamma may not publish UDP 203.0.113.7:53; a platform admin allows it (`kyv org create gamma "
       "--allow-udp 203.0.113.7:53`, or the org_update tool's udp)"},
  };
  // The gamma row asks for an address that acme/shop in the list already holds, yet it expects the
  // allowance message: the allowance is checked before the owners.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { validate_udp(client, c.def, {&mine, &other}); }), c.message) << c.what;
  }
  // Without UDP nothing is asked of incusd.
  sim.clear_log();
  StackDef tcp = stack("acme", "web", {{"web", {{"image", "x"}, {"ports", json::array({"8080:80"})}}}});
  validate_udp(client, tcp, {&mine});
  EXPECT_TRUE(sim.log().empty());
}

}  // namespace
}  // namespace kyv_core::stack::ports
